#pragma once

#include <cstddef>
#include <cstdint>

#include "file_name.h"
#include "output_names.h"
#include "report.h"
#include "system/process.h"
#include "write_file.h"

/// An image that the scan has found and that is not saved yet, with the number of
/// fragment warnings that came before it (their starts are the run's next `abandoned_starts`).
struct PendingImage {
    std::int32_t start;
    std::int32_t length;
    std::int32_t warnings_before;
};

/// What saving the images of one run works on and keeps up to date.
struct SavingRun {
    const unsigned char* input_data;
    OutputNames names;
    const HeldInterrupts& held;
    unsigned worker_count; ///< Threads that may save images at once.
    /// The images saved, which the caller keeps, so that its summary counts them however the run ends.
    std::int32_t& image_count;
    std::int32_t status = 0; ///< -1 once any error line was printed.
    /// An interrupt has arrived, or an allocation failed and said so: nothing more is
    /// saved or warned of.
    bool ended = false;
    Report* report = nullptr; ///< Where each image's outcome and each warning is reported; nullptr: nowhere.
    const std::int32_t* abandoned_starts = nullptr; ///< With a report, the start of each warning not printed yet.
};

/// Save the `count` images at `images` in their order, each after its warnings, with
/// `save_frame`, while up to `run.worker_count - 1` threads write the images after it
/// into files without names; then flush standard output.
void save_images(const PendingImage* images, std::size_t count, SavingRun& run);

/// Print `count` fragment warnings, unless the run has ended, and report their starts,
/// the next `count` of `run.abandoned_starts`.
void print_warnings(std::int32_t count, SavingRun& run);
