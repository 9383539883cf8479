#include "save_images.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "console.h"
#include "messages.h"
#include "save_frame.h"
#include "staging_ring.h"

// One loop, on the calling thread, saves the images in their order: it prints each
// image's warnings and saves it with `save_frame`, which looks at its name, prints what
// went wrong, counts it and moves the name on, exactly as saving them one after the
// other. Where the folder of the names makes unnamed files and the names stay in it, the
// other threads (workers) write the images after it meanwhile, each into an unnamed file
// in the image's slot of a ring; a worker never sees a name. The loop takes the file in
// its slot, or, while the image is being written, writes the next free image itself
// rather than wait. Once an image is not saved, the workers stop and every file written
// after it is discarded, so that the rest of the batch meets the disk (its free room
// above all) as saving one after the other would; the loop then writes each later image
// itself. Without unnamed files, or with names that move from folder to folder, there are
// no workers at all.

namespace {

// Writes the image `index` of `images` for `run` into a file without a name, in the
// names' folder, which makes unnamed files: no name of the loop's is needed for them.
// For a report, the digest of its bytes is computed beside the writing rather than on
// the loop.
void stage_ahead_of_loop(
    const SavingRun& run, const PendingImage& image, const std::atomic<bool>& stopped, StagedImage& staged)
{
    const unsigned char* bytes = run.input_data + image.start;
    const HeldInterrupts& held = run.held;
    const bool whole = stage_image(
        run.names.folder.folder, bytes, image.length,
        [&held, &stopped] { return stopped.load(std::memory_order_relaxed) || interrupt_arrived(held); }, staged.file);
    if (run.report != nullptr && whole) {
        digest_image(bytes, image.length, staged.digest);
        staged.digested = true;
    }
}

// The loop: saves each image of the batch in its order, with what the workers of `ring`
// wrote, until an interrupt arrives or memory runs out.
void save_in_order(const PendingImage* images, std::size_t count, StagingRing& ring, SavingRun& run)
{
    for (std::size_t index = 0; index < count; ++index) {
        const PendingImage& image = images[index];
        print_warnings(image.warnings_before, run);
        run.ended = run.ended || interrupt_arrived(run.held);
        if (run.ended)
            break;
        StagedImage staged = ring.take(index);
        const std::int32_t saved_before = run.image_count;
        // The report names the image by the name it was saved under, which the save moves
        // on; an image that meets names run out was offered none.
        FileName report_name = "";
        if (run.report != nullptr && run.names.sequence != NameSequence::exhausted)
            std::strcpy(report_name, run.names.current);
        const HeldInterrupts& held = run.held;
        ImageSave save { run.names, run.names.folder, [&held] { return interrupt_arrived(held); }, staged.file };
        try {
            if (save_frame(run.image_count, run.names.current, run.input_data + image.start, image.length, save) < 0)
                run.status = -1;
        } catch (const std::bad_alloc&) {
            save.error_line = message_no_memory;
            write_line(save.error_line);
            run.status = -1;
            run.ended = true;
        }
        const char* error_line = save.error_line;
        const bool saved = run.image_count > saved_before;
        // A worker computed the digest beside the writing; where the loop saved the image
        // itself, the loop computes it.
        if (run.report != nullptr && saved && !staged.digested)
            digest_image(run.input_data + image.start, image.length, staged.digest);
        if (run.report != nullptr && saved) {
            run.report->saved_image(report_name, image.start, image.length, staged.digest);
        } else if (run.report != nullptr && error_line != nullptr) {
            // An image given up for an interrupt printed nothing, and is not told.
            run.report->unsaved_image(report_name, image.start, image.length, error_line);
        }
        // A close that fails once the image is counted is reported after it.
        if (!ring.hand_back(index, saved, std::move(staged.file))) {
            write_line(message_cannot_write);
            run.status = -1;
        }
    }
    if (!ring.finish()) {
        write_line(message_cannot_write);
        run.status = -1;
    }
}

// The bytes of the `count` images at `images` in all.
std::size_t bytes_of(const PendingImage* images, std::size_t count)
{
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < count; ++index)
        bytes += static_cast<std::size_t>(images[index].length);
    return bytes;
}

} // namespace

void save_images(const PendingImage* images, std::size_t count, SavingRun& run)
{
    if (count > 0 && !run.ended) {
        const bool ahead = prepare_names_folder(run.names.current, run.names);
        StagingRing ring({ [images, &run](std::size_t index, const std::atomic<bool>& stopped, StagedImage& staged) {
                              stage_ahead_of_loop(run, images[index], stopped, staged);
                          },
            count, bytes_of(images, count), ahead ? run.worker_count : 1,
            run.names.folder.folder.closes_report_nothing });
        save_in_order(images, count, ring, run);
    }
    // A run that dies from here on loses at most the console lines of the next batch.
    std::fflush(stdout);
}

void print_warnings(std::int32_t count, SavingRun& run)
{
    if (run.ended)
        return;
    for (std::int32_t warning = 0; warning < count; ++warning) {
        write_line(message_fragment);
        if (run.report != nullptr)
            run.report->abandoned_start(run.abandoned_starts[warning]);
    }
    if (run.report != nullptr)
        run.abandoned_starts += count;
}
