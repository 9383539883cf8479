#pragma once

#include <cstdint>

#include "file_name.h"
#include "protected_input.h"
#include "system/files.h"

// An image is saved as a file that is written whole before it has its name: `stage`
// looks at the name, follows its links, and writes the image into a file of its own
// that has no name yet; `commit` gives it the name, looking at the name once more right
// before. A staged image that is destroyed uncommitted is discarded. Neither step prints
// anything; `write_file` commits and reports.

/// How writing one image to a file ended.
enum class WriteOutcome { written, name_taken, cannot_open, cannot_write, would_write_input };

/// The folder of the output names, held open while the names stay in it, with how it
/// makes new files already learnt, so that several threads can stage images in it at once.
struct NamesFolder {
    OutputFolder folder;
    char path[file_name_capacity] = ""; ///< The folder part of the names that `folder` is open for.
};

/// Open in `names` the folder of the output name `name`, unless it is open there
/// already, and learn how it makes new files unless it lies on the storage of `input`.
/// Returns false when the folder cannot be opened.
bool open_names_folder(const char* name, const ProtectedInput& input, NamesFolder& names);

/// How a staged image gets its name, by what the name held when it was staged: none yet,
/// a new file linked under a free name, a new file put in the place of a regular file,
/// or a device or FIFO that the commit writes in place.
enum class Staging : std::uint8_t { nothing, new_file, replacement, in_place };

/// An image staged for an output name, holding its folder and its file until it is
/// committed. It is never copied; one staged anew or destroyed uncommitted is discarded:
/// its file is removed, and a name only while it still holds that file.
struct StagedImage {
    StagedImage() = default;
    StagedImage(const StagedImage&) = delete;
    StagedImage& operator=(const StagedImage&) = delete;
    ~StagedImage();

    Staging staging = Staging::nothing;
    FileName name = ""; ///< The output name that it was staged for.
    const unsigned char* data = nullptr;
    std::int32_t length = 0;
    /// The folder that holds the name once its links are followed: that of the names, or
    /// `own_folder`.
    const OutputFolder* folder = nullptr;
    OutputFolder own_folder; ///< A folder opened for this image alone.
    char leaf[leaf_capacity] = ""; ///< The name inside that folder.
    FileIdentity replaced = {}; ///< For a replacement: the file that the name held.
    OutputFile file; ///< For a new file or a replacement: the image's file.
};

/// When a stage looks at what the name holds: `first`, before anything is written, or
/// `when_taken`: for a name in the folder of the names, where that makes unnamed files,
/// the image is written first, and a name that the commit then finds taken is staged
/// again, looking first. In a fresh folder nearly every name is free, and a look at a
/// free name waits for the folder's lock as every link does.
enum class NameLook : std::uint8_t { first, when_taken };

/// How to stage the images for the names that follow `name` in the folder of `names`:
/// `when_taken` while `name` is free, as in a fresh folder, and `first` when it holds a
/// file already, as in a folder that an earlier run filled.
NameLook look_suited_to(const char* name, const NamesFolder& names);

/// Stage the `length` bytes at `data` for the output name `name`, in the folder of
/// `names` when the name lies there: follow its symbolic links, learn what the name
/// holds, and write the image into a file of its own (an absent name, or a regular file
/// that it is to replace); a device or a FIFO is only looked at; `look` tells whether the
/// name is looked at before the image is written. A name that would write
/// `input`, or a folder on its storage, is refused before anything is written. Returns
/// `written` with `staged` ready for `commit`, or why not, with nothing staged; what
/// `staged` held before is discarded first. Safe to call from several threads at once,
/// each with a `staged` of its own.
WriteOutcome stage(const char* name, const unsigned char* data, std::int32_t length, const ProtectedInput& input,
    const NamesFolder& names, NameLook look, StagedImage& staged);

/// Give back what `staged` holds: the file of an image that was not committed is
/// removed, and `staged` is left empty; its folder stays open for the next stage.
void discard(StagedImage& staged);

/// Give the image of `staged` its name: link its new file under the name, put it in the
/// place of the regular file the name held, or write the device or FIFO in place; right
/// before, the name is looked at once more. Returns `written`, `name_taken` when the name
/// no longer holds what the stage found there, or the failure; nothing stays staged.
/// Only one commit runs at a time.
WriteOutcome commit(StagedImage& staged, const ProtectedInput& input);

/// Write the `length` bytes at `data` to the file `name`, so that a file appears under
/// the name only whole: `staged`, when it was staged for this name, is committed, and
/// otherwise the image is staged here first, looking at the name first; a name that
/// changes before the commit is staged again. A new file and a replacement get mode 0600; an existing regular file
/// stays as it was on failure; a symbolic link is followed to the file it points to; a
/// device or a FIFO is written in place. Returns 0 when every byte was written and -1
/// otherwise, after printing why; `error_line` is set to the line printed, or nullptr.
std::int32_t write_file(const char* name, const unsigned char* data, std::int32_t length, const ProtectedInput& input,
    const NamesFolder& names, StagedImage& staged, const char*& error_line);

/// The error line that tells `outcome`, or nullptr for `written`.
const char* message_of(WriteOutcome outcome);
