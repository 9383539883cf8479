#pragma once

#include <cstdint>

#include "file_name.h"

/// Advance `name` in place to the next output name: the rightmost run of decimal digits
/// before the last '.' (the whole name when it has no '.') goes up by one, like an
/// odometer, and an all-digit stem wraps to zeros. The length never changes. Returns 0,
/// also when the stem holds no digit and `name` stays as it is; returns -1 and leaves
/// `name` untouched, after printing why, when a carry runs into a non-digit.
std::int32_t next_file_name(FileName& name);

/// Whether the output name sequence can still offer a name that no image of this run
/// has been written under.
enum class NameSequence { open, exhausted };

/// Advance `name`, under which an image has just been written, with `next_file_name`.
/// When the advance fails, leaves the name as it was or brings it back to
/// `reference_name`, mark `sequence` exhausted: every name from here on would hold an
/// image of this run already. Returns the result of `next_file_name`.
std::int32_t advance_output_name(FileName& name, const FileName& reference_name, NameSequence& sequence);

/// Advance `name` as `advance_output_name` does, without printing anything, to learn
/// the names of images to come. Returns false when the sequence would be exhausted
/// after `name`; `name` may then hold anything.
bool advance_output_name_silently(FileName& name, const FileName& reference_name);
