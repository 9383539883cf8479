#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "file_name.h"
#include "next_file_name.h"
#include "protected_input.h"

/// The images that this run has saved, in their order, and the numbers of their files
/// in their file systems, 8 bytes an image in blocks that never move, with a filter of
/// fixed size that spares nearly every file that is none of them a search. The numbers
/// are read only once a name may reach an earlier image's file by another path than its
/// own name: until a name leads through a symbolic link or out of the names' folder, a
/// regular file with one name, reached at the name being written, holds no earlier image.
struct RunImages {
    std::size_t count = 0;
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

/// What a run knows about the names it writes its images under, beside the current
/// name itself (the caller's `foc`): where the sequence started, whether it has run out,
/// the input that no name may ever write to, and the files of the images saved so far.
struct OutputNames {
    FileName reference_name;
    NameSequence sequence;
    bool stay_in_one_folder; ///< As `names_stay_in_folder` says of `reference_name`.
    ProtectedInput input;
    RunImages images = {};
};
