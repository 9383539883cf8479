#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "file_name.h"
#include "next_file_name.h"
#include "protected_input.h"
#include "system/files.h"

/// The images that this run has saved, in their order, and the numbers of their files
/// in their file systems, 8 bytes an image in blocks that never move, with a filter of
/// fixed size that spares nearly every file that is none of them a search. The numbers
/// are read only once a name may reach an earlier image's file by another path than its
/// own name: until a name leads through a symbolic link or out of the names' folder, a
/// regular file with one name, reached at the name being written, holds no earlier image.
struct RunImages {
    std::size_t known = 0; ///< The images whose files' numbers have been read.
    bool names_alias = false; ///< A name has led through a link or out of the names' folder.
    /// An image has been saved where a file's numbers may not tell it, so that only bytes do.
    bool numbers_may_mislead = false;
    std::vector<std::unique_ptr<std::uint64_t[]>> blocks = {};
    std::unique_ptr<std::uint64_t[]> filter = {};
    /// The files of the run's own that are no image and take a name of their own at the
    /// end (the report's, staged beside its name): no image may go into one of them.
    std::vector<FileIdentity> kept_files = {};
    /// Files that were there before the run's first image, so that they hold none: the
    /// one the report's name held when the report was staged.
    std::vector<FileIdentity> older_files = {};
};

/// The folder of the output names, held open by the run while the names stay in it.
struct NamesFolder {
    OutputFolder folder;
    char path[file_name_capacity] = ""; ///< The folder part of the names that `folder` is open for.
    /// The last name looked at held nothing, as in a fresh folder: the next one is linked
    /// before it is looked at, since the link fails where the name holds a file.
    bool last_name_free = false;
};

/// The names a run writes its images under: the current name, where the sequence
/// started, whether it has run out, the input that no name may ever write to, the folder
/// of the names, held open, and the files of the images saved so far, as many as the
/// run's image count says.
struct OutputNames {
    FileName& current; ///< The name that the next image gets: the caller's `foc`, moved on by `save_frame`.
    const std::int32_t& image_count; ///< The caller's count of the images saved, which only `save_frame` adds to.
    FileName reference_name;
    NameSequence sequence;
    bool stay_in_one_folder; ///< As `names_stay_in_folder` says of `reference_name`.
    ProtectedInput input;
    NamesFolder folder = {};
    RunImages images = {};
};
