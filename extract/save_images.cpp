#include "save_images.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "console.h"
#include "parallel.h"
#include "save_frame.h"
#include "system/files.h"
#include "write_file.h"

// Images are written in parallel only where nothing can go differently from writing
// them one after the other. Each worker writes images under the names that the
// sequence gives when every save succeeds: a free name gets a new file, created
// exclusively; a name that holds a regular file gets the image in a temporary file
// beside it, which does not yet replace it. The results are then committed in image
// order, and only there does a temporary file take the place of the old one. At the
// first image that was not written whole (a name that is neither free nor a regular
// file, a failure, an interrupt), the new and temporary files made for the images after
// it are removed again, so that no earlier file was touched for them, and that image
// and the rest are saved one after the other, which prints the messages and takes the
// names exactly as a run on one thread does.

namespace {

struct PredictedName {
    FileName name;
};

enum class Written : std::uint8_t { not_whole, as_new_file, beside_old_file };

// What a worker did with one image.
struct WorkerResult {
    Written written = Written::not_whole;
    StagedReplacement staged; ///< When written beside an old file.
};

// The names under which the next images go when each save succeeds, as far as the
// sequence stays open after each: `names[i]` for the i-th, and one more, the name after
// the last. Returns how many images can be written under these names, at most `wanted`.
std::size_t predict_names(const SavingRun& run, std::size_t wanted, std::vector<PredictedName>& names)
{
    names.reserve(wanted + 1);
    names.resize(1);
    std::strcpy(names[0].name, run.foc);
    while (names.size() <= wanted) {
        PredictedName next;
        std::strcpy(next.name, names.back().name);
        if (!advance_output_name_silently(next.name, run.names.reference_name))
            break;
        names.push_back(next);
    }
    return names.size() - 1;
}

// Writes the image `image` under `name` as a worker may: as a new file, or beside an
// old regular file of that name.
WorkerResult write_as_worker(const PendingImage& image, const char* name, const SavingRun& run)
{
    WorkerResult result;
    const unsigned char* data = run.input_data + image.start;
    WriteOutcome outcome = write_new_file(name, data, image.length, run.names.input);
    if (outcome == WriteOutcome::written) {
        result.written = Written::as_new_file;
    } else if (outcome == WriteOutcome::name_taken) {
        outcome = stage_replacement(name, data, image.length, run.names.input, result.staged);
        if (outcome == WriteOutcome::written)
            result.written = Written::beside_old_file;
    }
    return result;
}

// Writes the first `count` of `images` under `names` on up to `run.worker_count`
// threads, this one among them, with what each did in `results`. Workers stop taking
// images at the first one that was not written whole.
void write_in_parallel(const std::vector<PendingImage>& images, const std::vector<PredictedName>& names,
    std::size_t count, const SavingRun& run, std::vector<WorkerResult>& results)
{
    std::atomic<std::size_t> next_image { 0 };
    std::atomic<bool> stop { false };
    const auto work = [&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t index = next_image.fetch_add(1);
            if (index >= count || interrupt_arrived(run.held)) {
                stop = true;
                return;
            }
            results[index] = write_as_worker(images[index], names[index].name, run);
            if (results[index].written == Written::not_whole)
                stop = true;
        }
    };
    run_in_parallel(std::min<std::size_t>(run.worker_count, count), [&](std::size_t) { work(); });
}

// Whether the image of `result` is now whole under its name: a new file is; a temporary
// file is once it has replaced the old one.
bool commit(const WorkerResult& result, const SavingRun& run)
{
    return result.written == Written::as_new_file
        || (result.written == Written::beside_old_file
            && complete_replacement(result.staged, run.names.input) == WriteOutcome::written);
}

// Takes back what a worker wrote for an image that will not be counted under its name:
// its new file, or its temporary file, so that the old file stays as it was.
void take_back(const WorkerResult& result, const char* name)
{
    if (result.written == Written::as_new_file)
        remove_file(name);
    else if (result.written == Written::beside_old_file)
        remove_file(result.staged.temporary);
}

// Counts the images written whole from the first on, prints their warnings and moves
// the current name past them; takes back what was written for the images after the
// first one that was not, whose names may still go to others. Returns how many were
// counted.
std::size_t commit_written(const std::vector<PendingImage>& images, const std::vector<PredictedName>& names,
    std::size_t count, const std::vector<WorkerResult>& results, SavingRun& run)
{
    std::size_t committed = 0;
    while (committed < count && commit(results[committed], run)) {
        print_warnings(images[committed].warnings_before, run);
        ++run.image_count;
        ++committed;
    }
    std::strcpy(run.foc, names[committed].name);
    for (std::size_t index = committed + 1; index < count; ++index)
        take_back(results[index], names[index].name);
    return committed;
}

// Saves the first images of `images` in parallel, as far as that is sure to end as
// saving them in turn would. Returns how many were saved.
std::size_t save_in_parallel(const std::vector<PendingImage>& images, SavingRun& run)
{
    if (run.worker_count < 2 || images.size() < 2 || run.names.sequence == NameSequence::exhausted || run.interrupted)
        return 0;
    std::vector<PredictedName> names;
    const std::size_t count = predict_names(run, images.size(), names);
    if (count < 2)
        return 0;
    std::vector<WorkerResult> results(count);
    write_in_parallel(images, names, count, run, results);
    return commit_written(images, names, count, results, run);
}

void save_in_turn(const PendingImage& image, SavingRun& run)
{
    print_warnings(image.warnings_before, run);
    run.interrupted = run.interrupted || interrupt_arrived(run.held);
    if (!run.interrupted
        && save_frame(run.image_count, run.foc, run.input_data + image.start, image.length, run.names) < 0)
        run.status = -1;
}

} // namespace

void save_images(const std::vector<PendingImage>& images, SavingRun& run)
{
    for (std::size_t index = save_in_parallel(images, run); index < images.size(); ++index)
        save_in_turn(images[index], run);
}

void print_warnings(std::int32_t count, const SavingRun& run)
{
    if (run.interrupted)
        return;
    for (std::int32_t warning = 0; warning < count; ++warning)
        write_line("Varovani: nalezen fragment JPEG bez paticky");
}
