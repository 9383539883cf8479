#pragma once

#include <cstdint>

#include "file_name.h"
#include "protected_input.h"
#include "system/files.h"

// An image is saved in two steps, so that it appears under its name only whole and only
// when its turn comes: `stage` writes it whole into a file that does not have the name
// yet, and learns what the name holds; `commit` gives it the name, looking at the name
// once more right before. An image staged and not committed is taken back. Neither step
// prints anything; `write_file` does both and reports the outcome.

/// How writing one image to a file ended.
enum class WriteOutcome { written, name_taken, cannot_open, cannot_write, would_write_input };

/// The folder of the output names, held open while the names stay in it, and how it
/// makes new files already learnt, so that several threads can stage images in it at once.
struct NamesFolder {
    OutputFolder folder;
    char path[file_name_capacity] = ""; ///< The folder part of the names that `folder` is open for.
};

/// Open in `names` the folder of the output name `name`, unless it is open there
/// already, and learn how it makes new files unless it lies on the storage of `input`.
/// Returns false when the folder cannot be opened.
bool open_names_folder(const char* name, const ProtectedInput& input, NamesFolder& names);

/// Close the folder of `names`, if it is open.
void close_names_folder(NamesFolder& names);

/// When the stage looks at what a name holds: `before_writing`, or `when_taken`: an image
/// for a name in the folder of the names, where that makes unnamed files, is written
/// first, and the commit looks at the name only when the link finds it taken. In a fresh
/// folder nearly every name is free, and a look at a free name waits for the folder's
/// lock as every link does.
enum class NameLook : std::uint8_t { before_writing, when_taken };

/// How to look at the names that follow `name` in the folder of `names`: `when_taken`
/// while `name` is free, as in a fresh folder, and `before_writing` when it holds a file
/// already, as in a folder that an earlier run filled, where a look first saves a link
/// that fails.
NameLook look_suited_to(const char* name, const NamesFolder& names);

/// How a staged image gets its name, by what the name held when it was staged; `unseen`:
/// the name was not looked at, and the commit learns what it holds.
enum class Staging : std::uint8_t { nothing, new_file, unseen, replacement, in_place };

/// An image staged for a name: written whole into a file that does not have the name
/// yet, or, for a device or a FIFO, only looked at.
struct StagedImage {
    Staging staging = Staging::nothing;
    const unsigned char* data;
    std::int32_t length;
    OutputFolder folder; ///< The folder that holds the name once its links are followed.
    bool owns_folder = false; ///< Whether `folder` was opened for this image alone, or is that of the names.
    char leaf[leaf_capacity]; ///< The name inside that folder.
    FileIdentity replaced; ///< For a replacement: the file that the name held.
    OutputFile file; ///< For a new file or a replacement: the image's file.
};

/// Stage the `length` bytes at `data` for the output name `name`, in the folder of
/// `names` when the name lies there (another folder is opened for the image alone):
/// follow its symbolic links, learn what the name holds, and write the image into a file
/// of its own (an absent name, or a regular file that it is to replace); a device or a
/// FIFO is only looked at; `look` tells whether the name is looked at first. A name that
/// would write `input`, or a folder on one of its devices, is refused before anything is
/// written. Returns `written` with `staged` ready for `commit`, or why not, with nothing
/// staged. Safe to call from several threads at once.
WriteOutcome stage(const char* name, const unsigned char* data, std::int32_t length, const ProtectedInput& input,
    const NamesFolder& names, NameLook look, StagedImage& staged);

/// Give the image of `staged` its name: link its new file under the name, put it in the
/// place of the regular file the name held, or write the device or FIFO in place; right
/// before, the name is looked at once more (or for the first time: a regular file there is
/// then replaced). Returns `written`, `name_taken` when the name no longer holds what the
/// stage found there (or holds what only a stage that looks first can write to), or the
/// failure; nothing stays staged.
WriteOutcome commit(StagedImage& staged, const ProtectedInput& input);

/// Close the file of the image that `staged` last committed, if the commit left it open:
/// where a close reports nothing it waits, so that the commits, which go one at a time,
/// are quicker. A stage lets go of the last image first.
void let_go(StagedImage& staged);

/// Take back the image of `staged`, which is not to be committed: its file is removed,
/// and a name is removed only while it still holds that file.
void take_back(StagedImage& staged);

/// Write the `length` bytes at `data` to the file `name`, so that a file appears under
/// the name only whole: the image is staged and committed, again, looking first, when the
/// name changes meanwhile. A new file and a replacement get mode 0600; an existing regular file stays
/// as it was on failure; a symbolic link is followed to the file it points to; a device
/// or a FIFO is written in place. `names` is opened for the name's folder as needed.
/// Returns 0 when every byte was written and -1 otherwise, after printing why.
std::int32_t write_file(
    const char* name, const unsigned char* data, std::int32_t length, const ProtectedInput& input, NamesFolder& names);
