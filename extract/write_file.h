#pragma once

#include <cstdint>
#include <string>

#include "protected_input.h"

/// Write the `length` bytes at `data` to the file `name`, so that a file appears under
/// the name only whole: an absent name is created (mode 0600) and removed again if the
/// write fails; an existing regular file is replaced whole by a new one, and stays as it
/// was on failure; a symbolic link is followed to the file it points to; a device or a
/// FIFO is written in place. A name that would write `input`, or a device that holds it,
/// is refused before anything is written. Returns 0 when every byte was written and -1
/// otherwise, after printing why.
std::int32_t write_file(const char* name, const unsigned char* data, std::int32_t length, const ProtectedInput& input);

/// How writing one image to a file ended.
enum class WriteOutcome { written, name_taken, cannot_open, cannot_write, would_write_input };

/// Write the `length` bytes at `data` to `path` as a new file created for them alone
/// (mode 0600), as `write_file` does when the name is free, without printing anything.
/// A name that is taken is left alone (`name_taken`); after a failed write the new file
/// is removed again. Safe to call from several threads at once.
WriteOutcome write_new_file(
    const char* path, const unsigned char* data, std::int32_t length, const ProtectedInput& input);

/// An image written whole into a temporary file, waiting to take the place of the
/// existing regular file `target`.
struct StagedReplacement {
    std::string temporary;
    std::string target;
};

/// Write the `length` bytes at `data` into a temporary file beside the existing regular
/// file that `name` refers to (its links followed), as `write_file` does before it
/// replaces that file, without printing anything. Returns `written` with `staged` filled
/// in; `name_taken` when the name refers to no regular file that may be replaced (left to
/// `write_file`); or the failure, with no temporary file left. Safe to call from several
/// threads at once.
WriteOutcome stage_replacement(const char* name, const unsigned char* data, std::int32_t length,
    const ProtectedInput& input, StagedReplacement& staged);

/// Put the image of `staged` in the place of its target, unless the target has come to
/// name `input`. On failure the temporary file is removed and the target is as it was.
WriteOutcome complete_replacement(const StagedReplacement& staged, const ProtectedInput& input);
