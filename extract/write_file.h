#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "output_names.h"
#include "system/files.h"

// An image is saved in two steps. `stage_image` writes it whole into a staged file
// (system/files.h), which has no name, and knows no name itself: the workers call it.
// `write_file`, which only the loop calls, in the images' order, looks at the image's
// name, asks the input's protection about what it holds, and gives the staged file the
// name, puts it in the place of the file there, or writes a device or FIFO in place.

/// Open the folder of the output name `name` for `names`, unless it is open already, and
/// learn how it makes new files unless it lies on the input's storage. Returns whether
/// workers can stage the images for `name` and the names after it there: the folder
/// makes unnamed files, the names stay in it, and `name` is no symbolic link, which would
/// lead elsewhere. A folder that cannot be opened is left to each image's save to report.
bool prepare_names_folder(const char* name, OutputNames& names);

/// Write the `length` bytes at `data` into `staged`, made anew, unnamed, in `folder`,
/// which makes unnamed files: the workers call it, and see no name. A large image is
/// written in chunks, and the stage gives up between two of them once `give_up` says so
/// (an interrupt has arrived, the workers are stopped). Returns false when `staged` holds
/// nothing: after a failure or giving up.
bool stage_image(const OutputFolder& folder, const unsigned char* data, std::int32_t length,
    const std::function<bool()>& give_up, StagedFile& staged);

/// What saving one image works with beside its name and its bytes: the run's names, the
/// folder of the name, held open, what the save gives up for between two chunks of a
/// large image (an interrupt), and the file staged for it, or nothing. Once the save has
/// failed, `error_line` is the line printed, or nullptr when it gave up.
struct ImageSave {
    OutputNames& names;
    NamesFolder& folder;
    std::function<bool()> give_up;
    StagedFile& staged;
    const char* error_line = nullptr;
};

/// Save the `length` bytes at `data` as the file `name`, so that a file appears under the
/// name only whole: the file staged in `save`, in the names' folder or nothing, gets the
/// name when it leads there, and otherwise the image is staged here. A new file and a
/// replacement get mode 0600; an existing regular file stays as it was on failure; a
/// symbolic link is followed to the file it points to; a device or a FIFO is written in
/// place; a name that changes meanwhile is looked at again. Returns 0 when every byte
/// was written, and -1 otherwise, after printing why (nothing when it gave up). Throws
/// std::bad_alloc, before anything is named, when there is no memory to learn the files
/// of the earlier images.
std::int32_t write_file(const char* name, const unsigned char* data, std::int32_t length, ImageSave& save);

/// A file of the run's own that is written in pieces before it takes its name at the
/// end (the report), so that it appears whole or not at all. It is staged where its name
/// leads: in the name's folder, to take the name; aside, in the folder of the images'
/// names, where the name leads to a device or a FIFO, to be copied into it; or nowhere,
/// where the name leads into another folder or nothing could be staged aside, so that
/// the caller keeps its text. No image of the run may go into a file it stages.
class FileNamedAtEnd {
public:
    /// Look at `name` and judge what it holds as `write_file` does, and stage the file
    /// where it leads. Called before the first image is saved, it remembers the regular
    /// file that the name holds as one that holds no image of this run, so that saving
    /// over it at the end needs no look at the images' files. Returns false, after
    /// printing why, when the name is refused.
    bool stage(const char* name, OutputNames& names);

    /// Make `beside` in the folder of the staged file, unnamed, to hold what waits for
    /// the end; it stays empty where nothing is staged or it cannot be made.
    void stage_beside(StagedFile& beside, OutputNames& names) const;

    /// The staged file to write into: it holds no file where nothing is staged.
    StagedFile& file() { return file_; }

    /// Give the file its name, now that it is whole, or, where nothing was staged, save
    /// `text` under the name as `write_file` saves an image, never giving up for an
    /// interrupt: the name is looked at and judged again, and the file there stays as it
    /// was on failure. A name that has come to lead elsewhere than the staged file, or
    /// to nothing or a file where it led to a device or a FIFO, is refused as one that
    /// cannot be opened. Returns 0, or -1 after printing why.
    std::int32_t save(const std::string& text, OutputNames& names);

private:
    enum class StagedAt { name, aside, nowhere };
    const char* name_ = nullptr;
    NamesFolder folder_;
    StagedFile file_;
    StagedAt at_ = StagedAt::nowhere;
};
