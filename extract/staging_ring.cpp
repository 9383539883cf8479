#include "staging_ring.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Images written ahead and not yet named, at most: each holds a file open.
constexpr std::size_t ring_size = 64;

// Every name waits for the loop, so with small images more threads only queue there;
// larger images spend their time in writing, which spreads.
constexpr std::size_t workers_for_small_images = 4;
constexpr std::size_t bytes_per_further_worker = 8 * 1024;

// Of the files that the process may still open, a quarter at most are images written
// ahead: the loop's own files and folders must still find room.
std::size_t files_ahead_for(std::size_t open_files) { return std::min(ring_size, open_files / 4); }

// The threads that `work` keeps busy beside the loop, from the average length of an image.
std::size_t workers_for(const StagingWork& work)
{
    if (work.image_count == 0)
        return 0;
    const std::size_t busy = workers_for_small_images + work.image_bytes / work.image_count / bytes_per_further_worker;
    return std::min({ std::size_t { work.most_workers }, work.image_count, busy }) - 1;
}

} // namespace

// What the loop shares with the workers. `next_to_stage` and the waits are guarded by
// `lock`, under which no file system call is made; a slot belongs to the thread that took
// its image until it is handed in (`ready`, set under the lock), then to the loop, and
// once that image is named, the slot holds its file, handed back to be closed by the
// thread that takes the slot next. The loop takes a ready image and hands back a named
// one without the lock: a wait for the lock costs it a sleep and a wake-up, and it waits
// for nobody else. It publishes `next_to_save` only after the slot holds the named file,
// so a worker that sees the slot free also sees that file. `stopped` is set under the
// lock and read without it between the chunks of a large image.
struct StagingRing::Shared {
    explicit Shared(StagingWork staging_work)
        : work(std::move(staging_work))
        , files_ahead(files_ahead_for(files_that_may_still_open()))
    {
    }
    const StagingWork work;
    const std::size_t files_ahead; ///< Images written ahead at most, by the open files the process may hold.

    std::mutex lock;
    std::condition_variable handed_in; ///< The loop waits here for the image it is at.
    std::condition_variable room; ///< The workers wait here for a free slot.
    std::size_t next_to_stage = 0; ///< The first image that nobody has taken.
    std::atomic<std::size_t> next_to_save { 0 }; ///< The first image whose slot the loop has not freed.
    std::atomic<bool> stopped { false }; ///< The workers take no more images and give up the one they write.
    std::atomic<bool> close_failed { false }; ///< A worker's close of a named image reported a failure.
    std::atomic<bool> ready[ring_size] = {}; ///< Whether the thread that took the slot's image has handed it in.
    StagedImage ring[ring_size];
    std::vector<std::thread> workers;
};

namespace {

using Shared = StagingRing::Shared;

// The slot of the image `index`: a slot holds one file at a time, staged for its image
// or, once that image is named, handed back to be closed, so that the files of the ring
// never outnumber the budget of open files.
std::size_t slot_of(const Shared& shared, std::size_t index) { return index % shared.files_ahead; }

// Whether an image can be taken now: one is left, its slot is free, and the workers have
// not been stopped. Called with the lock held.
bool can_take_image(const Shared& shared)
{
    return !shared.stopped && shared.next_to_stage < shared.work.image_count
        && shared.next_to_stage < shared.next_to_save + shared.files_ahead;
}

// Writes the image `index` into a file without a name, with the lock in `held` let go
// meanwhile, and hands the file into its slot, after closing the named file that the
// slot held; a failed stage hands in nothing.
void stage_and_hand_in(Shared& shared, std::size_t index, std::unique_lock<std::mutex>& held)
{
    StagedFile named = std::move(shared.ring[slot_of(shared, index)].file);
    held.unlock();
    const bool closed = named.close();
    StagedImage staged;
    shared.work.fill(index, shared.stopped, staged);
    held.lock();
    if (!closed)
        shared.close_failed = true;
    shared.ring[slot_of(shared, index)] = std::move(staged);
    shared.ready[slot_of(shared, index)].store(true, std::memory_order_release);
}

// One worker: takes the next image whenever its slot is free, writes it and hands it in,
// until the batch is done or the workers are stopped.
void stage_ahead(Shared& shared)
{
    std::unique_lock<std::mutex> held(shared.lock);
    for (;;) {
        shared.room.wait(held, [&shared] {
            return can_take_image(shared) || shared.stopped || shared.next_to_stage >= shared.work.image_count;
        });
        if (!can_take_image(shared))
            return;
        stage_and_hand_in(shared, shared.next_to_stage++, held);
        shared.handed_in.notify_one();
    }
}

// Stops the workers and, once they have handed in what they took, discards every file
// written after the image `index`, outside the lock in `held`, which it lets go: the
// loop saves the rest of the batch as a run on one thread does, with no file written
// ahead holding room on the disk. The images after it count as not taken.
void stop_ahead_of(Shared& shared, std::unique_lock<std::mutex>& held, std::size_t index)
{
    StagedImage discarded[ring_size];
    shared.stopped = true;
    shared.room.notify_all();
    for (std::size_t later = index + 1; later < shared.next_to_stage; ++later) {
        const std::size_t slot = slot_of(shared, later);
        shared.handed_in.wait(held, [&shared, slot] { return shared.ready[slot].load(); });
        shared.ready[slot] = false;
        discarded[later - index - 1] = std::move(shared.ring[slot]);
    }
    shared.next_to_stage = std::min(shared.next_to_stage, index + 1);
    held.unlock();
}

// Starts up to `count` workers; a thread that the system cannot give is no failure, the
// loop stages that share itself.
void start_workers(Shared& shared, std::size_t count)
{
    try {
        while (shared.workers.size() < count)
            shared.workers.emplace_back(stage_ahead, std::ref(shared));
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
}

// Stops the workers and waits for them.
void stop_workers(Shared& shared)
{
    {
        const std::lock_guard<std::mutex> held(shared.lock);
        shared.stopped = true;
    }
    shared.room.notify_all();
    for (std::thread& worker : shared.workers)
        worker.join();
    shared.workers.clear();
}

// Wakes the workers that wait for room, after the loop has freed slots without the lock.
// The lock is taken and let go first: a worker that found no room before the slots came
// free holds it until it waits, so the wake-up cannot come between its look and its
// wait. It is let go before the wake-up, so that a woken worker does not wait for it.
void wake_workers_for_room(Shared& shared)
{
    shared.lock.lock();
    shared.lock.unlock();
    shared.room.notify_all();
}

// Makes the image `index` ready in its slot while it is not: the loop writes the next
// free image itself rather than wait, and waits only when every image up to `index` is
// being written. Returns false, with the image counted as taken, when the workers have
// stopped before taking it.
bool stage_or_wait_for(Shared& shared, std::size_t index)
{
    std::unique_lock<std::mutex> held(shared.lock);
    const std::size_t slot = slot_of(shared, index);
    while (!shared.ready[slot]) {
        if (shared.next_to_stage <= index && shared.stopped) {
            shared.next_to_stage = index + 1;
            return false;
        }
        if (shared.next_to_stage <= index || can_take_image(shared))
            stage_and_hand_in(shared, shared.next_to_stage++, held);
        else
            shared.handed_in.wait(held);
    }
    return true;
}

} // namespace

StagingRing::StagingRing(StagingWork work)
{
    const std::size_t worker_count = workers_for(work);
    shared_ = std::make_unique<Shared>(std::move(work));
    if (shared_->files_ahead >= 2)
        start_workers(*shared_, worker_count);
}

StagingRing::~StagingRing() { stop_workers(*shared_); }

StagedImage StagingRing::take(std::size_t index)
{
    Shared& shared = *shared_;
    if (shared.workers.empty())
        return StagedImage();
    const std::size_t slot = slot_of(shared, index);
    if (!shared.ready[slot].load(std::memory_order_acquire) && !stage_or_wait_for(shared, index))
        return StagedImage();
    shared.ready[slot].store(false, std::memory_order_relaxed);
    StagedImage staged = std::move(shared.ring[slot]);
    if (!staged.file.holds_file() && !shared.stopped) {
        std::unique_lock<std::mutex> held(shared.lock);
        stop_ahead_of(shared, held, index);
    }
    return staged;
}

bool StagingRing::hand_back(std::size_t index, bool saved, StagedFile&& named)
{
    Shared& shared = *shared_;
    // What an image that was not saved leaves is a file of its own, never named, which is
    // discarded as it goes.
    const StagedFile discarded = saved ? StagedFile() : std::move(named);
    StagedFile file = saved ? std::move(named) : StagedFile();
    // Without workers, or where a close may report a failed write, the loop closes the
    // named file now, so that a failure is told right after its image.
    const bool close_now = shared.workers.empty() || !shared.work.closes_report_nothing;
    const bool closed_now = !close_now || file.close();
    if (shared.workers.empty())
        return closed_now;
    const bool close_failed = shared.close_failed.exchange(false) || !closed_now;
    if (shared.stopped) {
        shared.next_to_save = index + 1;
        return file.close() && !close_failed;
    }
    if (!saved) {
        std::unique_lock<std::mutex> held(shared.lock);
        shared.next_to_save = index + 1;
        stop_ahead_of(shared, held, index);
        return !close_failed;
    }
    shared.ring[slot_of(shared, index)].file = std::move(file);
    shared.next_to_save.store(index + 1, std::memory_order_release);
    // A wake-up costs the loop more than a naming: the workers that wait for room are
    // woken together, each time half the images ahead have come free.
    if ((index + 1) % std::max(std::size_t { 1 }, shared.files_ahead / 2) == 0)
        wake_workers_for_room(shared);
    return !close_failed;
}

bool StagingRing::finish()
{
    Shared& shared = *shared_;
    stop_workers(shared);
    bool closed = !shared.close_failed.exchange(false);
    for (std::size_t slot = 0; slot < ring_size; ++slot) {
        StagedImage left = std::move(shared.ring[slot]);
        // A slot that is not ready holds a named file handed back; a ready one, an image
        // staged and never taken, which is discarded.
        if (!shared.ready[slot])
            closed = left.file.close() && closed;
        shared.ready[slot] = false;
    }
    return closed;
}
