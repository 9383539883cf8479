#include "extract_frames.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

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
// With a report, a batch is saved early when the starts of its warnings fill their room.
constexpr std::size_t images_per_batch = 4096;
constexpr std::size_t abandoned_starts_per_batch = 4096;

// Scans the loaded input and saves every complete image in it, with the warnings in
// their places. The batch lives on the stack, so that no shortage of memory can stop
// the saving once the input is loaded. Returns where an image still open at the end of
// the input starts, or -1.
std::int32_t save_all_frames(std::int32_t input_size, SavingRun& run)
{
    PendingImage batch[images_per_batch];
    std::int32_t abandoned_starts[abandoned_starts_per_batch];
    std::size_t batch_size = 0;
    std::size_t abandoned_count = 0;
    std::int32_t warnings = 0; // Those after the batch's last image.
    const auto save_batch = [&] {
        run.abandoned_starts = abandoned_starts;
        save_images(batch, batch_size, run);
        print_warnings(warnings, run);
        batch_size = 0;
        abandoned_count = 0;
        warnings = 0;
    };
    const std::int32_t unfinished_start = scan_frames(
        run.input_data, input_size,
        [&](std::int32_t start, std::int32_t length) {
            batch[batch_size++] = { start, length, warnings };
            warnings = 0;
            if (batch_size == images_per_batch)
                save_batch();
        },
        [&](std::int32_t start, std::int32_t) {
            ++warnings;
            // Only a report needs the starts; a run without one saves its batches as before.
            if (run.report == nullptr)
                return;
            abandoned_starts[abandoned_count++] = start;
            if (abandoned_count == abandoned_starts_per_batch)
                save_batch();
        });
    save_batch();
    return unfinished_start;
}

// Finishes the report of `run` once its images are saved, also after an interrupt, with
// the image still open at the end of the input (`unfinished_start`, or -1) where the run
// got there. Returns the report's status.
std::int32_t finish_report(Report& report, SavingRun& run, std::int32_t input_size, std::int32_t unfinished_start)
{
    const char* interrupt = interrupt_name(run.held);
    if (!run.ended && unfinished_start >= 0)
        report.unfinished_image(unfinished_start, input_size - unfinished_start);
    const RunEnd end { !run.ended, interrupt, input_size,
        interrupt != nullptr ? interrupted_status(run.held)
            : run.status < 0 ? 1
                             : 0 };
    return report.close(end, run.names);
}

} // namespace

std::int32_t extract_frames(const FileName& fic, FileName& foc, const ReportRequest& report_request)
{
    HeldInterrupts held;
    hold_interrupts(held);
    const std::time_t start_time = std::time(nullptr);
    unsigned char* input_data = nullptr;
    std::int32_t input_size = 0;
    FileFacts input_file;
    std::int32_t image_count = 0;
    std::int32_t status = -1;

    if (load_file(fic, &input_data, &input_size, &input_file) >= 0) {
        // The saving itself reports a failed allocation for an image; this one is for
        // what the run needs before the first image.
        try {
            SavingRun run { input_data,
                { foc, image_count, "", NameSequence::open, names_stay_in_folder(foc),
                    protect_input(input_file, fic, input_data, input_size) },
                held, usable_cpu_count(), image_count };
            std::strcpy(run.names.reference_name, foc);
            Report report;
            std::int32_t report_status = 0;
            if (report_request.name != nullptr) {
                ReportedRun reported_run { report_request.word_count, report_request.words, fic, input_size, start_time,
                    {} };
                describe_environment(reported_run.environment);
                report_status = report.open(report_request.name, reported_run, run.names);
                run.report = report_status < 0 ? nullptr : &report;
            }
            const std::int32_t unfinished_start = save_all_frames(input_size, run);
            if (run.report != nullptr)
                report_status = finish_report(report, run, input_size, unfinished_start);
            status = report_status < 0 ? -1 : run.status;
        } catch (const std::bad_alloc&) {
            write_line(message_no_memory);
        }
        release_input_block(input_data);
    }

    // An interrupt, whenever it came, ends the run without its summary.
    if (!interrupt_arrived(held))
        std::printf(format_image_count, static_cast<long>(image_count));
    release_interrupts(held);
    return status;
}
