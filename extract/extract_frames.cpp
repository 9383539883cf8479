#include "extract_frames.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "console.h"
#include "input_block.h"
#include "load_file.h"
#include "messages.h"
#include "save_images.h"
#include "scan_frames.h"
#include "system/process.h"

namespace {

// Images are saved in batches as the scan finds them, so that memory stays small
// however many images the input holds, and each batch gives every worker enough to do.
constexpr std::size_t images_per_batch = 4096;

// Scans the loaded input and saves every complete image in it, with the warnings in
// their places. The batch lives on the stack, so that no shortage of memory can stop
// the saving once the input is loaded.
void save_all_frames(std::int32_t input_size, SavingRun& run)
{
    PendingImage batch[images_per_batch];
    std::size_t batch_size = 0;
    std::int32_t warnings = 0;
    scan_frames(
        run.input_data, input_size,
        [&](std::int32_t start, std::int32_t length) {
            batch[batch_size++] = { start, length, warnings };
            warnings = 0;
            if (batch_size == images_per_batch) {
                save_images(batch, batch_size, run);
                batch_size = 0;
            }
        },
        [&](std::int32_t, std::int32_t) { ++warnings; });
    save_images(batch, batch_size, run);
    print_warnings(warnings, run);
}

} // namespace

std::int32_t extract_frames(const FileName& fic, FileName& foc)
{
    HeldInterrupts held;
    hold_interrupts(held);
    unsigned char* input_data = nullptr;
    std::int32_t input_size = 0;
    FileFacts input_file;
    std::int32_t image_count = 0;
    std::int32_t status = -1;
    bool interrupted = false;

    if (load_file(fic, &input_data, &input_size, &input_file) >= 0) {
        // The saving itself reports a failed allocation for an image; this one is for
        // what the run needs before the first image.
        try {
            OutputNames names;
            std::strcpy(names.reference_name, foc);
            names.sequence = NameSequence::open;
            names.input = protect_input(input_file, fic);
            SavingRun run { input_data, foc, std::move(names), held, usable_cpu_count() };
            save_all_frames(input_size, run);
            image_count = run.image_count;
            status = run.status;
            interrupted = run.interrupted;
        } catch (const std::bad_alloc&) {
            write_line(message_no_memory);
        }
        release_input_block(input_data);
    }

    interrupted = interrupted || interrupt_arrived(held);
    if (!interrupted)
        std::printf(format_image_count, static_cast<long>(image_count));
    release_interrupts(held);
    return status;
}
