#include "save_images.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "console.h"
#include "parallel.h"
#include "save_frame.h"

// Images are written in parallel only where nothing can go differently from writing
// them one after the other. Each worker takes the next image together with the name
// that the sequence gives it when every save before it succeeds, and stages it: writes
// it whole into a file that does not have the name yet, in a slot of a ring that holds
// the images staged and not yet committed. Commits go in image order: whichever worker
// finds the next image to commit staged commits it, and every one staged after it,
// giving each file its name (or the place of the old file there) with the name looked
// at once more right before. So a file gets a name only after every image before it,
// no worker ever waits for another to hand over, and no more files are open than the
// ring has slots. At the first image that is not committed (a failed stage or commit,
// a name that changed meanwhile, an interrupt, the end of the names) the workers stop,
// the images staged after it are taken back without ever having had a name, and that
// image and the rest are saved one after the other with the same two steps, which
// print the messages and take the names exactly as a run on one thread does.

namespace {

// Images staged and not yet committed, at most: each holds a file open.
constexpr std::size_t ring_size = 64;

// Every new name waits for its folder's lock, so with small images more workers only
// queue there: 100,000 images of 1.5 KB save fastest with 4 workers on tmpfs and with 2
// to 4 on ext4, and 15 take a seventh longer on tmpfs and half as long again on ext4.
// Larger images spend their time in writing, which spreads: images of 32 KB are fastest
// with 8 workers and more, those of 670 KB with every processor.
constexpr std::size_t workers_for_small_images = 4;
constexpr std::size_t bytes_per_further_worker = 8 * 1024;

struct RingSlot {
    StagedImage staged;
    WriteOutcome outcome; ///< What the stage gave.
    FileName successor; ///< The name after the image's own.
    /// One more than the number of the image staged here, once it is; 0 when the slot is free.
    std::atomic<std::size_t> holds { 0 };
};

// What the workers of one batch share.
struct Turns {
    Turns(const PendingImage* batch_images, std::size_t count, SavingRun& saving_run, const NamesFolder& names_folder)
        : images(batch_images)
        , run(saving_run)
        , names(names_folder)
        , look(look_suited_to(saving_run.foc, names_folder))
        , stop_at(count)
    {
        std::strcpy(first_name, saving_run.foc);
    }
    const PendingImage* images;
    SavingRun& run;
    const NamesFolder& names;
    NameLook look; ///< How the stages look at the names, by what the batch's first one holds.
    FileName first_name; ///< The name of the batch's first image.
    std::atomic<std::size_t> next_image { 0 }; ///< The next image to be taken.
    std::atomic<std::size_t> committed { 0 }; ///< Images committed so far, from the first on.
    std::atomic<std::size_t> stop_at; ///< The first image that the workers leave to the saving in turn.
    std::atomic<bool> committing { false }; ///< Whether a worker is committing images now.
    RingSlot ring[ring_size];
};

// Where a worker is in the name sequence: the name of the image `index`.
struct NameCursor {
    std::size_t index;
    FileName name;
};

// How many of the next `wanted` images can take names that the sequence gives them, each
// with a name after it.
std::size_t images_with_names(const SavingRun& run, std::size_t wanted)
{
    FileName name;
    std::strcpy(name, run.foc);
    std::size_t count = 0;
    while (count < wanted && advance_name(name, run.names.reference_name) == NameAdvance::advanced)
        ++count;
    return count;
}

// Takes back the image staged in `slot` as the image `index`, unless another thread has
// taken or committed it first.
void take_back_slot(RingSlot& slot, std::size_t index)
{
    std::size_t holds = index + 1;
    if (slot.holds.compare_exchange_strong(holds, 0))
        take_back(slot.staged);
}

// Stops the workers before the image `index`: the images staged after it are taken back.
void stop_before(Turns& turns, std::size_t index)
{
    std::size_t stop_at = turns.stop_at;
    while (index < stop_at && !turns.stop_at.compare_exchange_weak(stop_at, index)) { }
    for (RingSlot& slot : turns.ring) {
        const std::size_t holds = slot.holds;
        if (holds > index + 1)
            take_back_slot(slot, holds - 1);
    }
}

// Moves `cursor` on to the name of the image `index`, and puts the name after it in
// `successor`. Returns false when the sequence ends before that: the image would be the
// last one that the names allow, whose save must print that they have run out.
bool advance_cursor(NameCursor& cursor, std::size_t index, const FileName& reference_name, FileName& successor)
{
    for (; cursor.index < index; ++cursor.index) {
        if (advance_name(cursor.name, reference_name) != NameAdvance::advanced)
            return false;
    }
    std::strcpy(successor, cursor.name);
    return advance_name(successor, reference_name) == NameAdvance::advanced;
}

// Gives a worker the next image, its `index`, with its name in `cursor` and the
// `successor` name that follows it. Returns false when the workers are to take no more:
// every image is taken, one has failed, an interrupt has arrived, or the names run out.
bool take_image(Turns& turns, const SavingRun& run, std::size_t& index, NameCursor& cursor, FileName& successor)
{
    const bool interrupted = interrupt_arrived(run.held);
    index = turns.next_image++;
    if (index >= turns.stop_at)
        return false;
    if (interrupted || !advance_cursor(cursor, index, run.names.reference_name, successor)) {
        stop_before(turns, index);
        return false;
    }
    return true;
}

// Waits until the slot of the image `index` is free. Returns false when the workers stop
// before that image instead. The ring fills when commits, which go one at a time, are
// what the images wait for: a commit of a small image takes a few microseconds, and a
// sleep would take far longer than that (the timer's slack alone is 50), so the worker
// only yields its processor.
bool wait_for_room(const Turns& turns, std::size_t index)
{
    while (turns.committed + ring_size <= index && turns.stop_at > index)
        std::this_thread::yield();
    return turns.stop_at > index;
}

// Commits the image staged in `slot` as the next one, its stage's outcome permitting, and
// moves the run's name past it. Returns whether it was committed.
bool commit_slot(RingSlot& slot, SavingRun& run)
{
    if (slot.outcome == WriteOutcome::written)
        slot.outcome = commit(slot.staged, run.names.input);
    if (slot.outcome != WriteOutcome::written)
        return false;
    std::strcpy(run.foc, slot.successor);
    return true;
}

// Commits the images staged in order from the next one to commit on, for as long as the
// next one is staged, unless another worker does it already. A worker that finds the
// committing taken can leave its image to that one: the committer looks for the next
// image once more after it has let go, so none is left behind.
void commit_in_order(Turns& turns, SavingRun& run)
{
    while (!turns.committing.exchange(true)) {
        for (;;) {
            const std::size_t next = turns.committed;
            RingSlot& slot = turns.ring[next % ring_size];
            if (next >= turns.stop_at || slot.holds != next + 1)
                break;
            const bool committed = commit_slot(slot, run);
            slot.holds = 0;
            if (!committed) {
                stop_before(turns, next);
                break;
            }
            turns.committed = next + 1;
        }
        turns.committing = false;
        const std::size_t next = turns.committed;
        if (next >= turns.stop_at || turns.ring[next % ring_size].holds != next + 1)
            return;
    }
}

// One worker: stages the images it takes, each in its ring slot, and commits what is
// ready to be committed. Nothing here allocates memory, so that no shortage of it can
// end a worker.
void work(Turns& turns)
{
    SavingRun& run = turns.run;
    std::size_t index = 0;
    NameCursor cursor { 0, {} };
    std::strcpy(cursor.name, turns.first_name);
    FileName successor;
    while (take_image(turns, run, index, cursor, successor) && wait_for_room(turns, index)) {
        RingSlot& slot = turns.ring[index % ring_size];
        std::strcpy(slot.successor, successor);
        const PendingImage& image = turns.images[index];
        slot.outcome = stage(cursor.name, run.input_data + image.start, image.length, run.names.input, turns.names,
            turns.look, slot.staged);
        slot.holds = index + 1;
        // Staged after the workers stopped before it, the image is not to be committed.
        if (turns.stop_at <= index) {
            take_back_slot(slot, index);
            break;
        }
        commit_in_order(turns, run);
    }
}

// How many workers the `count` images at `images` keep busy, from the average length of
// an image.
std::size_t workers_for(const PendingImage* images, std::size_t count)
{
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < count; ++index)
        bytes += static_cast<std::size_t>(images[index].length);
    return workers_for_small_images + bytes / count / bytes_per_further_worker;
}

// Saves the first of the `count` images at `images` in parallel, as far as that is sure
// to end as saving them in turn would, in the folder of `names`. Returns how many were
// saved.
std::size_t save_in_parallel(const PendingImage* images, std::size_t count, SavingRun& run, NamesFolder& names)
{
    if (run.worker_count < 2 || count < 2 || run.names.sequence == NameSequence::exhausted || run.interrupted)
        return 0;
    const std::size_t wanted = std::min({ std::size_t { run.worker_count }, count, workers_for(images, count) });
    const std::size_t worker_count = images_with_names(run, wanted);
    if (worker_count < 2 || !open_names_folder(run.foc, run.names.input, names))
        return 0;
    Turns turns(images, count, run, names);
    // One reference is all the work needs, so that handing it to the threads takes no memory.
    run_in_parallel(worker_count, [&turns](std::size_t) { work(turns); });
    for (RingSlot& slot : turns.ring)
        let_go(slot.staged);
    for (std::size_t index = 0; index < turns.committed; ++index) {
        print_warnings(images[index].warnings_before, run);
        ++run.image_count;
    }
    return turns.committed;
}

// Saves one image under the current name and moves the name on, printing what went wrong.
void save_in_turn(const PendingImage& image, SavingRun& run, NamesFolder& names)
{
    print_warnings(image.warnings_before, run);
    run.interrupted = run.interrupted || interrupt_arrived(run.held);
    if (run.interrupted)
        return;
    if (save_frame(run.image_count, run.foc, run.input_data + image.start, image.length, run.names, names) < 0)
        run.status = -1;
}

} // namespace

void save_images(const PendingImage* images, std::size_t count, SavingRun& run)
{
    NamesFolder names;
    for (std::size_t index = save_in_parallel(images, count, run, names); index < count; ++index)
        save_in_turn(images[index], run, names);
    close_names_folder(names);
    // A run that dies from here on loses at most the console lines of the next batch.
    std::fflush(stdout);
}

void print_warnings(std::int32_t count, const SavingRun& run)
{
    if (run.interrupted)
        return;
    for (std::int32_t warning = 0; warning < count; ++warning)
        write_line("Varovani: nalezen fragment JPEG bez paticky");
}
