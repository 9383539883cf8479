#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "file_name.h"
#include "output_names.h"
#include "system/files.h"
#include "system/process.h"

// An image is saved in two steps. `stage_image` writes it whole into a staged file
// (system/files.h), which has no name, and knows no name itself: the workers call it.
// `write_file`, which only the loop calls, in the images' order, looks at the image's
// name, asks the input's protection about what it holds, and gives the staged file the
// name, puts it in the place of the file there, or writes a device or FIFO in place.

/// How saving one image ended.
enum class WriteOutcome { written, name_changed, cannot_open, cannot_write, would_write_input, given_up };

/// The folder of the output names, held open by the run while the names stay in it.
struct NamesFolder {
    OutputFolder folder;
    char path[file_name_capacity] = ""; ///< The folder part of the names that `folder` is open for.
    /// The last name looked at held nothing, as in a fresh folder: the next one is linked
    /// before it is looked at, since the link fails where the name holds a file.
    bool last_name_free = false;
};

/// Open in `folder` the folder of the output name `name`, unless it is open there
/// already, and learn how it makes new files unless it lies on the storage of the input
/// of `names`. Returns false when the folder cannot be opened.
bool open_names_folder(const char* name, OutputNames& names, NamesFolder& folder);

/// Whether workers can stage the images for `name` and the names after it: the folder of
/// `names` is open for them and makes unnamed files, the names stay in it, and `name` is
/// no symbolic link, which would lead elsewhere.
bool can_stage_ahead(const char* name, const OutputNames& sequence, const NamesFolder& names);

/// Write the `length` bytes at `data` into `staged`, made anew, unnamed, in `folder`,
/// which makes unnamed files: the workers call it, and see no name. A large image is
/// written in chunks, and the stage gives up between two of them once `give_up` says so
/// (an interrupt has arrived, the workers are stopped): `staged` then holds nothing, as
/// after a failure.
WriteOutcome stage_image(const OutputFolder& folder, const unsigned char* data, std::int32_t length,
    const std::function<bool()>& give_up, StagedFile& staged);

/// What saving one image works with beside its name and its bytes: the run's names, the
/// folder of the current name, held open, the interrupts it gives up for, and the file
/// staged for it, or nothing. Once the save has failed, `error_line` is the line printed,
/// or nullptr for an interrupt.
struct ImageSave {
    OutputNames& names;
    NamesFolder& folder;
    const HeldInterrupts& held;
    StagedFile& staged;
    const char* error_line = nullptr;
};

/// Save the `length` bytes at `data` as the file `name`, so that a file appears under the
/// name only whole: the file staged in `save`, in the names' folder or nothing, gets the
/// name when it leads there, and otherwise the image is staged here. A new file and a
/// replacement get mode 0600; an existing regular file stays as it was on failure; a
/// symbolic link is followed to the file it points to; a device or a FIFO is written in
/// place; a name that changes meanwhile is looked at again. Returns 0 when every byte
/// was written and the image counted in the names of `save`, and -1 otherwise, after
/// printing why (nothing for an interrupt). Throws std::bad_alloc, before anything is
/// named, when there is no memory to learn the files of the earlier images.
std::int32_t write_file(const char* name, const unsigned char* data, std::int32_t length, ImageSave& save);

// A file that is written in pieces before it is named (the report) is staged where its
// name leads, and saved by `write_file`'s route at the end.

/// Where `stage_for_name` staged the file: nowhere, as the name was refused; in the
/// name's folder, to take the name; aside, in the folder of the images' names, to be
/// copied into the device or FIFO that the name leads to; or nowhere, as the name leads
/// into another folder or no file could be staged aside, so that the caller keeps the bytes.
enum class StagedAt { refused, name, aside, nowhere };

/// Look at `name` and judge what it holds as `write_file` does, with `folder` opened for
/// the folder part of `name`, and make `staged` where the name leads (nothing, or a
/// regular file in that folder), to be written into and then named with
/// `save_staged_file`; or aside, with `folder` opened for it, where the name leads to a
/// device or a FIFO, for `copy_staged_in_place`. Called before the first image is saved,
/// it remembers the regular file that the name holds as one that holds no image of this
/// run, so that saving over it at the end needs no look at the images' files. Prints why
/// a name is refused.
StagedAt stage_for_name(const char* name, OutputNames& names, NamesFolder& folder, StagedFile& staged);

/// Write the whole of `staged`, made aside by `stage_for_name`, into the device or FIFO
/// that `name` leads to, looked at and judged again: a name that has come to lead to a
/// file or to nothing is refused as one that cannot be opened. Returns 0, or -1 after
/// printing why.
std::int32_t copy_staged_in_place(const char* name, OutputNames& names, NamesFolder& folder, const StagedFile& staged);

/// Keep every image of the run out of the file that `staged` holds, one of the run's own
/// that gets its name at the end: a name that reaches it is refused as one that cannot be
/// opened.
void keep_off_images(const StagedFile& staged, OutputNames& names);

/// Save under `name` the file that `stage_for_name` made in `staged`, now whole, or,
/// where it made none, `text`, as `write_file` saves an image, without giving up for an
/// interrupt: the name is looked at and judged again, and the file there stays as it was
/// on failure. A name that has come to lead elsewhere than the staged file meanwhile is
/// refused as one that cannot be opened. An unnamed file stays open for `staged.close()`.
/// Returns 0, or -1 after printing why.
std::int32_t save_staged_file(
    const char* name, const std::string& text, OutputNames& names, NamesFolder& folder, StagedFile& staged);
