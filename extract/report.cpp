#include "report.h"

#include <algorithm>
#include <limits>
#include <new>

#include "console.h"
#include "messages.h"
#include "report_entries.h"

namespace {

// The text is written to the report's file in pieces of about this size, so that a
// report of millions of images takes no more memory than one piece.
constexpr std::size_t piece_size = 64 * 1024;

} // namespace

// Gives the report up after a failed write, or when its text finds no memory, with
// `error_line`: its staged files are discarded, a file its name held stays as it was,
// and nothing more is collected.
void Report::fail(const char* error_line)
{
    write_line(error_line);
    file_.file() = StagedFile();
    spool_ = StagedFile();
    failed_ = true;
    std::string().swap(pending_);
    std::string().swap(not_saved_);
}

// Writes the text collected so far to the staged file once there is at least `at_least`
// of it. Without a staged file the whole text is kept for the end, and must fit the size
// of one write.
void Report::write_pending(std::size_t at_least)
{
    if (failed_ || pending_.size() < at_least)
        return;
    StagedFile& file = file_.file();
    if (!file.holds_file()) {
        if (pending_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            fail(message_cannot_write);
        return;
    }
    if (!file.write(
            reinterpret_cast<const unsigned char*>(pending_.data()), static_cast<std::int32_t>(pending_.size()))) {
        fail(message_cannot_write);
        return;
    }
    pending_.clear();
}

// Writes the records of what was not saved, collected so far, to the spool once there is
// a piece of them; without a spool they are kept for the end.
void Report::spool_not_saved()
{
    if (failed_ || !spool_.holds_file() || not_saved_.size() < piece_size)
        return;
    if (!spool_.write(
            reinterpret_cast<const unsigned char*>(not_saved_.data()), static_cast<std::int32_t>(not_saved_.size()))) {
        fail(message_cannot_write);
        return;
    }
    not_saved_.clear();
}

// Copies what the spool holds into the staged file, through `pending_`, which is written
// out and has room for a piece.
void Report::write_spooled()
{
    if (failed_ || !spool_.holds_file())
        return;
    pending_.resize(piece_size);
    auto* piece = reinterpret_cast<unsigned char*>(&pending_[0]);
    std::int64_t offset = 0;
    for (;;) {
        const std::int64_t got = spool_.read(piece, static_cast<std::int32_t>(piece_size), offset);
        if (got <= 0) {
            pending_.clear();
            if (got < 0)
                fail(message_cannot_write);
            return;
        }
        if (!file_.file().write(piece, static_cast<std::int32_t>(got))) {
            fail(message_cannot_write);
            return;
        }
        offset += got;
    }
}

// Adds what `append` makes of `text`, the saved images' (`pending_`) or the records of
// what was not saved, and marks everything before `told_to` told. A shortage of memory
// gives the report up, not the run.
template <typename Append> void Report::tell(std::string& text, std::int64_t told_to, Append&& append)
{
    if (failed_)
        return;
    try {
        append(text);
    } catch (const std::bad_alloc&) {
        fail(message_no_memory);
        return;
    }
    told_to_ = std::max(told_to_, told_to);
    write_pending(piece_size);
    spool_not_saved();
}

std::int32_t Report::open(const char* name, const ReportedRun& run, OutputNames& names)
{
    opened_ = std::chrono::steady_clock::now();
    if (!file_.stage(name, names)) {
        failed_ = true;
        return -1;
    }
    // Room for a piece and the entry that fills it, taken before the first image: the
    // text of a staged report then needs no memory while the images are saved.
    pending_.reserve(2 * piece_size);
    append_report_start(pending_, run);
    // Without a spool the records of what was not saved wait in memory, as the whole text
    // does where nothing is staged.
    file_.stage_beside(spool_, names);
    return 0;
}

void Report::saved_image(const char* name, std::int32_t start, std::int32_t length, const ImageDigest& digest)
{
    tell(pending_, std::int64_t { start } + length,
        [&](std::string& xml) { append_saved_image(xml, name, start, length, digest); });
}

void Report::unsaved_image(const char* name, std::int32_t start, std::int32_t length, const char* error_line)
{
    const char* offered = name[0] == '\0' ? nullptr : name;
    tell(not_saved_, std::int64_t { start } + length,
        [&](std::string& xml) { append_unsaved_image(xml, offered, start, length, error_line); });
}

void Report::abandoned_start(std::int32_t start)
{
    tell(not_saved_, start, [&](std::string& xml) { append_abandoned_start(xml, start); });
}

void Report::unfinished_image(std::int32_t start, std::int32_t length)
{
    tell(not_saved_, std::int64_t { start } + length,
        [&](std::string& xml) { append_unfinished_image(xml, start, length); });
}

std::int32_t Report::close(RunEnd end, OutputNames& names)
{
    if (failed_)
        return -1;
    if (!end.went_to_end)
        end.searched_to = told_to_;
    ResourceUsage usage;
    describe_usage(usage);
    const std::chrono::duration<double> clock_time = std::chrono::steady_clock::now() - opened_;
    try {
        append_usage(pending_, usage, clock_time.count());
        write_pending(0);
        write_spooled();
        if (failed_)
            return -1;
        pending_ += not_saved_;
        append_run_end(pending_, end);
    } catch (const std::bad_alloc&) {
        fail(message_no_memory);
        return -1;
    }
    write_pending(0);
    if (failed_)
        return -1;
    spool_ = StagedFile();
    // The text is all here only where nothing was staged: a device, a FIFO, another folder.
    // A name that has come to lead elsewhere has the images' files looked at, which may
    // find no memory: the report is then given up, and the images stay counted.
    try {
        return file_.save(pending_, names);
    } catch (const std::bad_alloc&) {
        fail(message_no_memory);
        return -1;
    }
}
