#include "save_images.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "console.h"
#include "messages.h"
#include "parallel.h"
#include "save_frame.h"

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

// Images written ahead and not yet named, at most: each holds a file open.
constexpr std::size_t ring_size = 64;

// Every name waits for the loop, so with small images more threads only queue there;
// larger images spend their time in writing, which spreads.
constexpr std::size_t workers_for_small_images = 4;
constexpr std::size_t bytes_per_further_worker = 8 * 1024;

// What a worker hands in for an image: its file, and, for a report, the digest of its
// bytes, computed beside the writing rather than on the loop.
struct StagedImage {
    StagedFile file;
    ImageDigest digest;
    bool digested = false;
};

// Of the files that the process may still open, a quarter at most are images written
// ahead: the loop's own files and folders must still find room.
std::size_t files_ahead_for(std::size_t open_files) { return std::min(ring_size, open_files / 4); }

// What the loop shares with the workers. The indexes, `ready` and the slots are guarded
// by `lock`, under which no file system call is made; a slot belongs to the thread that
// took its image until it is handed in, then to the loop. `stopped` is set under the
// lock and read without it between the chunks of a large image.
struct StagingAhead {
    StagingAhead(
        const PendingImage* batch_images, std::size_t batch_count, const SavingRun& saving_run, std::size_t most_ahead)
        : images(batch_images)
        , count(batch_count)
        , run(saving_run)
        , files_ahead(most_ahead)
    {
    }
    const PendingImage* const images;
    const std::size_t count;
    const SavingRun& run;
    const std::size_t files_ahead; ///< Images written ahead at most, by the open files the process may hold.

    std::mutex lock;
    std::condition_variable handed_in; ///< The loop waits here for the image it is at.
    std::condition_variable room; ///< The workers wait here for a free slot.
    std::size_t next_to_stage = 0; ///< The first image that nobody has taken.
    std::size_t next_to_save = 0; ///< The first image whose slot the loop has not freed.
    std::atomic<bool> stopped { false }; ///< The workers take no more images and give up the one they write.
    bool close_failed = false; ///< A worker's close of a named image reported a failure.
    bool ready[ring_size] = {}; ///< Whether the thread that took the slot's image has handed it in.
    StagedImage ring[ring_size];
};

// The slot of the image `index`. The ring is as long as the images written ahead may be
// many: a slot holds one file at a time, staged for its image or, once that image is
// named, handed back to be closed, so that the files of the ring never outnumber the
// budget of open files.
std::size_t slot_of(const StagingAhead& ahead, std::size_t index) { return index % ahead.files_ahead; }

// Whether an image can be taken now: one is left, its slot is free, and the workers have
// not been stopped. Called with the lock held.
bool can_take_image(const StagingAhead& ahead)
{
    return !ahead.stopped && ahead.next_to_stage < ahead.count
        && ahead.next_to_stage < ahead.next_to_save + ahead.files_ahead;
}

// Writes the image `index` into a file without a name, with the lock in `held` let go
// meanwhile, and hands the file into its slot; a failed stage hands in nothing, and the
// loop's own stage of the image meets the failure and reports it.
void stage_and_hand_in(StagingAhead& ahead, std::size_t index, std::unique_lock<std::mutex>& held)
{
    // The slot may hold the file of the image `files_ahead` before, named and handed back
    // to be closed here, off the loop.
    StagedFile named = std::move(ahead.ring[slot_of(ahead, index)].file);
    held.unlock();
    const bool closed = named.close();
    const SavingRun& run = ahead.run;
    const PendingImage& image = ahead.images[index];
    StagedImage staged;
    // The names' folder makes unnamed files, which no name of the loop's is needed for.
    stage_image(run.folder.folder, run.names.reference_name, run.input_data + image.start, image.length, run.held,
        ahead.stopped, staged.file);
    if (run.report != nullptr && staged.file.holds_file()) {
        digest_image(run.input_data + image.start, image.length, staged.digest);
        staged.digested = true;
    }
    held.lock();
    ahead.close_failed = ahead.close_failed || !closed;
    ahead.ring[slot_of(ahead, index)] = std::move(staged);
    ahead.ready[slot_of(ahead, index)] = true;
}

// One worker: takes the next image whenever its slot is free, writes it and hands it in,
// until the batch is done or the workers are stopped.
void stage_ahead(StagingAhead& ahead)
{
    std::unique_lock<std::mutex> held(ahead.lock);
    for (;;) {
        ahead.room.wait(
            held, [&ahead] { return can_take_image(ahead) || ahead.stopped || ahead.next_to_stage >= ahead.count; });
        if (!can_take_image(ahead))
            return;
        stage_and_hand_in(ahead, ahead.next_to_stage++, held);
        ahead.handed_in.notify_one();
    }
}

// Stops the workers and, once they have handed in what they took, discards every file
// written after the image `index`, outside the lock in `held`, which it lets go: the
// loop saves the rest of the batch as a run on one thread does, with no file written
// ahead holding room on the disk. The images after it count as not taken.
void stop_ahead_of(StagingAhead& ahead, std::unique_lock<std::mutex>& held, std::size_t index)
{
    StagedImage discarded[ring_size];
    ahead.stopped = true;
    ahead.room.notify_all();
    for (std::size_t later = index + 1; later < ahead.next_to_stage; ++later) {
        const std::size_t slot = slot_of(ahead, later);
        ahead.handed_in.wait(held, [&ahead, slot] { return ahead.ready[slot]; });
        ahead.ready[slot] = false;
        discarded[later - index - 1] = std::move(ahead.ring[slot]);
    }
    ahead.next_to_stage = std::min(ahead.next_to_stage, index + 1);
    held.unlock();
}

// The file written for the image `index`, or nothing once the workers are stopped: the
// loop's save then writes the image itself. While the image is being written, the loop
// writes the next free image itself rather than wait. An image whose stage failed ahead
// stops the workers, so that its second stage meets the disk as one after the other
// would.
StagedImage take_staged(StagingAhead& ahead, std::size_t index)
{
    std::unique_lock<std::mutex> held(ahead.lock);
    const std::size_t slot = slot_of(ahead, index);
    while (!ahead.ready[slot]) {
        if (ahead.next_to_stage <= index && ahead.stopped) {
            ahead.next_to_stage = index + 1;
            return StagedImage();
        }
        if (ahead.next_to_stage <= index || can_take_image(ahead))
            stage_and_hand_in(ahead, ahead.next_to_stage++, held);
        else
            ahead.handed_in.wait(held);
    }
    ahead.ready[slot] = false;
    StagedImage staged = std::move(ahead.ring[slot]);
    if (!staged.file.holds_file() && !ahead.stopped)
        stop_ahead_of(ahead, held, index);
    return staged;
}

// Frees the slot of the image `index`, which was `saved` or not, handing its file back
// (from `named`) to be closed by the worker that takes the slot next. An image that was
// not saved stops the workers. Returns whether a worker's close has failed since the
// last call.
bool image_done(StagingAhead& ahead, std::size_t index, bool saved, StagedFile& named)
{
    std::unique_lock<std::mutex> held(ahead.lock);
    const bool close_failed = std::exchange(ahead.close_failed, false);
    ahead.next_to_save = index + 1;
    if (ahead.stopped)
        return close_failed;
    if (!saved) {
        stop_ahead_of(ahead, held, index);
        return close_failed;
    }
    ahead.ring[slot_of(ahead, index)].file = std::move(named);
    // A wake-up costs the loop more than a naming: the workers that wait for room are
    // woken together, each time half the images ahead have come free.
    if ((index + 1) % std::max(std::size_t { 1 }, ahead.files_ahead / 2) == 0)
        ahead.room.notify_all();
    return close_failed;
}

// Closes the files that were handed back and that no worker took up, once the workers
// have stopped. Returns false when a close reported a failure.
bool close_handed_back(StagingAhead& ahead)
{
    StagedFile named[ring_size];
    {
        const std::lock_guard<std::mutex> held(ahead.lock);
        for (std::size_t slot = 0; slot < ring_size; ++slot) {
            if (!ahead.ready[slot])
                named[slot] = std::move(ahead.ring[slot].file);
        }
    }
    bool closed = true;
    for (StagedFile& file : named)
        closed = file.close() && closed;
    return closed;
}

// Tells the report of `run` how the image at `image` ended: `saved`, with the digest of
// its bytes from `staged` where a worker computed it, or with the `error_line` printed for it.
void report_outcome(SavingRun& run, const PendingImage& image, const char* name, bool saved, StagedImage& staged,
    const char* error_line)
{
    if (saved) {
        if (!staged.digested)
            digest_image(run.input_data + image.start, image.length, staged.digest);
        report_saved_image(*run.report, name, image.start, image.length, staged.digest);
    } else if (error_line != nullptr) {
        // An image given up for an interrupt printed nothing, and is not told.
        report_unsaved_image(*run.report, name, image.start, image.length, error_line);
    }
}

// A close that fails once the image is counted is reported after it.
void report_failed_close(SavingRun& run)
{
    write_line(message_cannot_write);
    run.status = -1;
}

// The loop: saves each image of the batch in its order, with what the workers wrote
// when there are any (`ahead`), until an interrupt arrives or memory runs out.
void save_in_order(const PendingImage* images, std::size_t count, StagingAhead* ahead, SavingRun& run)
{
    std::size_t index = 0;
    for (; index < count; ++index) {
        const PendingImage& image = images[index];
        print_warnings(image.warnings_before, run);
        run.ended = run.ended || interrupt_arrived(run.held);
        if (run.ended)
            break;
        StagedImage staged = ahead != nullptr ? take_staged(*ahead, index) : StagedImage();
        const std::int32_t saved_before = run.image_count;
        // The report names the image by the name it was saved under, which the save moves on.
        FileName report_name = "";
        if (run.report != nullptr)
            std::strcpy(report_name, run.name);
        const char* error_line = nullptr;
        try {
            if (save_frame(run.image_count, run.name, run.input_data + image.start, image.length, run.names, run.folder,
                    run.held, staged.file, error_line)
                < 0)
                run.status = -1;
        } catch (const std::bad_alloc&) {
            error_line = message_no_memory;
            write_line(error_line);
            run.status = -1;
            run.ended = true;
        }
        const bool saved = run.image_count > saved_before;
        if (run.report != nullptr)
            report_outcome(run, image, report_name, saved, staged, error_line);
        const bool close_failed = ahead != nullptr && image_done(*ahead, index, saved, staged.file);
        // What was not handed back is closed here: a named file's close is checked.
        if (close_failed || (saved && !staged.file.close()))
            report_failed_close(run);
    }
    StagedFile none;
    if (ahead != nullptr && (image_done(*ahead, index, false, none) || !close_handed_back(*ahead)))
        report_failed_close(run);
}

// How many threads the `count` images at `images` keep busy, from the average length of
// an image.
std::size_t workers_for(const PendingImage* images, std::size_t count)
{
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < count; ++index)
        bytes += static_cast<std::size_t>(images[index].length);
    return workers_for_small_images + bytes / count / bytes_per_further_worker;
}

} // namespace

void save_images(const PendingImage* images, std::size_t count, SavingRun& run)
{
    if (count > 0 && !run.ended) {
        // A folder that cannot be opened is left to each image's save, which reports it.
        open_names_folder(run.name, run.names, run.folder);
        const std::size_t files_ahead = files_ahead_for(files_that_may_still_open());
        const std::size_t worker_count = can_stage_ahead(run.name, run.names, run.folder) && files_ahead >= 2
            ? std::min({ std::size_t { run.worker_count }, count, workers_for(images, count) })
            : 1;
        if (worker_count <= 1) {
            save_in_order(images, count, nullptr, run);
        } else {
            StagingAhead ahead(images, count, run, files_ahead);
            // One reference is all the work needs, so that handing it to the threads takes no memory.
            run_in_parallel(worker_count, [&ahead, images, count, &run](std::size_t share) {
                if (share == 0)
                    save_in_order(images, count, &ahead, run);
                else
                    stage_ahead(ahead);
            });
        }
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
            report_abandoned_start(*run.report, run.abandoned_starts[warning]);
    }
    if (run.report != nullptr)
        run.abandoned_starts += count;
}
