#pragma once

#include <cstddef>
#include <cstdint>

#include "file_name.h"
#include "output_names.h"
#include "system/process.h"

/// An image that the scan has found and that is not saved yet, with the number of
/// fragment warnings that came before it.
struct PendingImage {
    std::int32_t start;
    std::int32_t length;
    std::int32_t warnings_before;
};

/// What saving the images of one run works on and keeps up to date.
struct SavingRun {
    const unsigned char* input_data;
    FileName& foc; ///< The current output name.
    OutputNames& names;
    const HeldInterrupts& held;
    unsigned worker_count; ///< Threads that may write images at once.
    std::int32_t image_count;
    std::int32_t status; ///< -1 once any error line was printed.
    bool interrupted; ///< An interrupt has arrived: nothing more is saved or printed.
};

/// Save the `count` images at `images` in their order, each after its warnings, with the
/// console lines, the names, the count and the files exactly as saving them one after
/// the other gives, but written by up to `run.worker_count` threads; then flush standard
/// output.
void save_images(const PendingImage* images, std::size_t count, SavingRun& run);

/// Print `count` fragment warnings, unless the run has been interrupted.
void print_warnings(std::int32_t count, const SavingRun& run);
