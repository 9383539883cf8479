#include "save_images.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "console.h"
#include "messages.h"
#include "parallel.h"
#include "save_frame.h"

// One loop, on the calling thread, saves the images in their order: it prints each
// image's warnings and saves it with `save_frame`, which prints what went wrong, counts
// it and moves the name on, exactly as saving them one after the other. Meanwhile the
// other threads stage the images after it, each into the image's slot of a ring, for the
// name that it gets when every save before it succeeds. The loop commits the image in
// its slot when it was staged for the current name, and stages it itself otherwise: when
// no thread has taken it, or its stage failed (the loop's own stage then meets the
// failure and reports it). Once an image is not saved, or its stage failed ahead, the
// threads stop and every image staged after it is discarded: the names ahead may have
// moved by one, and the files ahead hold room on the disk that saving one after the other
// would not. The loop then stages every later image of the batch itself. An image staged
// and never committed is discarded when its slot is staged anew or destroyed.

namespace {

// Images staged ahead and not yet committed, at most: each holds a file open.
constexpr std::size_t ring_size = 64;

// Every new name waits for its folder's lock, so with small images more threads only
// queue there; larger images spend their time in writing, which spreads.
constexpr std::size_t workers_for_small_images = 4;
constexpr std::size_t bytes_per_further_worker = 8 * 1024;

// What the loop that saves a batch shares with the threads that stage ahead of it. The
// counts and flags are guarded by `lock`; a slot belongs to the thread that took its
// image until it is handed in, then to the loop.
struct StagingAhead {
    StagingAhead(const PendingImage* batch_images, std::size_t batch_count, const SavingRun& saving_run)
        : images(batch_images)
        , count(batch_count)
        , run(saving_run)
        , look(look_suited_to(saving_run.name, saving_run.folder))
    {
        std::strcpy(first_name, saving_run.name);
    }
    const PendingImage* const images;
    const std::size_t count;
    const SavingRun& run;
    const NameLook look; ///< How the threads stage, by what the batch's first name holds.
    FileName first_name; ///< The name of the batch's first image.

    std::mutex lock;
    std::condition_variable handed_in; ///< The loop waits here for the image it is at.
    std::condition_variable room; ///< The threads wait here for a free slot.
    std::size_t next_to_stage = 0; ///< The first image that nobody has taken.
    std::size_t next_to_save = 0; ///< The first image whose slot the loop has not freed.
    bool stopped = false; ///< The threads take no more images.
    bool ready[ring_size] = {}; ///< Whether the thread that took the slot's image has handed it in.
    StagedImage ring[ring_size];
};

// Where a thread is in the name sequence: at the name of the image `index`, counted on
// from the batch's first name; `names_left` until the sequence can go no further.
struct NameCursor {
    explicit NameCursor(const FileName& first_name) { std::strcpy(name, first_name); }
    std::size_t index = 0;
    FileName name;
    bool names_left = true;
};

// Stages the image `index` into its slot, for the name that it gets when every save
// before it succeeds. Where the names run out before it, nothing is staged: the loop's
// own save of the image says so.
void stage_image(StagingAhead& ahead, std::size_t index, NameCursor& cursor)
{
    const SavingRun& run = ahead.run;
    for (; cursor.names_left && cursor.index < index; ++cursor.index)
        cursor.names_left = advance_name(cursor.name, run.names.reference_name) == NameAdvance::advanced;
    if (!cursor.names_left)
        return;
    const PendingImage& image = ahead.images[index];
    stage(cursor.name, run.input_data + image.start, image.length, run.names.input, run.folder, ahead.look,
        ahead.ring[index % ring_size]);
}

// Whether an image can be taken to stage now: one is left, its slot is free, and the
// threads have not been stopped. Called with the lock held.
bool can_take_image(const StagingAhead& ahead)
{
    return !ahead.stopped && ahead.next_to_stage < ahead.count && ahead.next_to_stage < ahead.next_to_save + ring_size;
}

// One thread that stages ahead: takes the next image whenever its slot is free, stages
// it and hands it in, until the batch is done or the threads are stopped.
void stage_ahead(StagingAhead& ahead)
{
    NameCursor cursor(ahead.first_name);
    std::unique_lock<std::mutex> held(ahead.lock);
    for (;;) {
        ahead.room.wait(
            held, [&ahead] { return can_take_image(ahead) || ahead.stopped || ahead.next_to_stage >= ahead.count; });
        if (!can_take_image(ahead))
            return;
        const std::size_t index = ahead.next_to_stage++;
        held.unlock();
        stage_image(ahead, index, cursor);
        held.lock();
        ahead.ready[index % ring_size] = true;
        ahead.handed_in.notify_one();
    }
}

// Stops the threads and, once they have handed in what they took, discards every image
// staged after the image `index`: the loop saves the rest of the batch as a run on one
// thread does, with no file of an image ahead holding room on the disk. Called with the
// lock held in `held`.
void stop_ahead_of(StagingAhead& ahead, std::unique_lock<std::mutex>& held, std::size_t index)
{
    ahead.stopped = true;
    ahead.room.notify_all();
    for (std::size_t later = index + 1; later < ahead.next_to_stage; ++later) {
        const std::size_t slot = later % ring_size;
        ahead.handed_in.wait(held, [&ahead, slot] { return ahead.ready[slot]; });
        discard(ahead.ring[slot]);
    }
}

// The slot of the image `index`, staged. While the thread that took the image stages it,
// the loop stages the next free image itself rather than wait; an image that nobody has
// taken it stages for itself, unless the threads are stopped: the names ahead are then
// wrong, and `write_file` stages the image for the current name. An image whose stage
// failed ahead stops the threads, so that its second stage meets the disk as one after
// the other would.
StagedImage& slot_of(StagingAhead& ahead, std::size_t index, NameCursor& cursor)
{
    std::unique_lock<std::mutex> held(ahead.lock);
    const std::size_t slot = index % ring_size;
    while (!ahead.ready[slot]) {
        const std::size_t free_image = ahead.next_to_stage;
        if (free_image <= index && ahead.stopped) {
            ahead.next_to_stage = index + 1;
            break;
        }
        if (free_image <= index || can_take_image(ahead)) {
            ahead.next_to_stage = free_image + 1;
            held.unlock();
            stage_image(ahead, free_image, cursor);
            held.lock();
            ahead.ready[free_image % ring_size] = true;
        } else {
            ahead.handed_in.wait(held);
        }
    }
    ahead.ready[slot] = false;
    if (ahead.ring[slot].staging == Staging::nothing && !ahead.stopped)
        stop_ahead_of(ahead, held, index);
    return ahead.ring[slot];
}

// Frees the slot of the image `index` for the image that comes `ring_size` later; an
// image that was not saved stops the threads.
void free_slot(StagingAhead& ahead, std::size_t index, bool saved)
{
    std::unique_lock<std::mutex> held(ahead.lock);
    ahead.next_to_save = index + 1;
    if (!saved && !ahead.stopped)
        stop_ahead_of(ahead, held, index);
    // A wake-up costs the loop more than a commit: the threads that wait for room are
    // woken together, each time half the ring has come free.
    else if ((index + 1) % (ring_size / 2) == 0)
        ahead.room.notify_all();
}

// The loop: saves each image of the batch in its order, until an interrupt arrives.
void save_in_order(StagingAhead& ahead, SavingRun& run)
{
    NameCursor cursor(ahead.first_name);
    std::size_t index = 0;
    for (; index < ahead.count; ++index) {
        const PendingImage& image = ahead.images[index];
        print_warnings(image.warnings_before, run);
        run.interrupted = run.interrupted || interrupt_arrived(run.held);
        if (run.interrupted)
            break;
        const std::int32_t saved_before = run.image_count;
        // The report names the image by the name it was saved under, which the save moves on.
        FileName report_name = "";
        if (run.report != nullptr)
            std::strcpy(report_name, run.name);
        const char* error_line = nullptr;
        if (save_frame(run.image_count, run.name, run.input_data + image.start, image.length, run.names, run.folder,
                slot_of(ahead, index, cursor), error_line)
            < 0)
            run.status = -1;
        if (run.report != nullptr)
            report_image(*run.report, report_name, image.start, image.length, error_line);
        free_slot(ahead, index, run.image_count > saved_before);
    }
    free_slot(ahead, index, false);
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
    if (count > 0 && !run.interrupted) {
        // A folder that cannot be opened is left to each image's stage, which reports it.
        open_names_folder(run.name, run.names.input, run.folder);
        StagingAhead ahead(images, count, run);
        const std::size_t worker_count
            = std::min({ std::size_t { run.worker_count }, count, workers_for(images, count) });
        // One reference is all the work needs, so that handing it to the threads takes no memory.
        run_in_parallel(worker_count, [&ahead, &run](std::size_t share) {
            if (share == 0)
                save_in_order(ahead, run);
            else
                stage_ahead(ahead);
        });
    }
    // A run that dies from here on loses at most the console lines of the next batch.
    std::fflush(stdout);
}

void print_warnings(std::int32_t count, SavingRun& run)
{
    if (run.interrupted)
        return;
    for (std::int32_t warning = 0; warning < count; ++warning) {
        write_line(message_fragment);
        if (run.report != nullptr)
            report_abandoned_start(*run.report, run.abandoned_starts[warning]);
    }
    run.abandoned_starts += count;
}
