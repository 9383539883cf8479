#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "output_names.h"
#include "report_document.h"
#include "system/digest.h"
#include "system/files.h"
#include "write_file.h"

// The report of a run, asked for with -frc: a Digital Forensics XML document that tells
// where in the input each saved image came from, with its SHA-256 digest, what was found
// and not saved, and how the run ended. The document's saved images are written as the
// run goes, into a file staged for the report's name as an image is; what was not saved
// follows them at the end, where the format allows elements of the tool's own, and the
// file gets the name when the run ends, so that it appears whole or not at all.

/// What the command line asks of the report: the name of its file (nullptr: no report),
/// and the words that started the run.
struct ReportRequest {
    const char* name;
    std::int32_t word_count;
    const char* const* words;
};

/// A report being written. Its text goes into the file staged for its name, and the
/// records of what was not saved wait for the end in a second staged file beside it,
/// so that neither grows in memory; where nothing could be staged, the whole text is
/// kept and saved at the end as an image is. A write that fails, or text that finds no
/// memory, gives the report up with its error line, never the run.
class Report {
public:
    /// Stage the report for `name`, judged as an image's name against `names`, and write
    /// the document's opening for `run`. Returns 0, or -1 after printing why not.
    std::int32_t open(const char* name, const ReportedRun& run, OutputNames& names);

    /// Add the image at `start` of `length` bytes that was saved under `name`, with the
    /// `digest` of its bytes.
    void saved_image(const char* name, std::int32_t start, std::int32_t length, const ImageDigest& digest);

    /// Add the image that was not saved under `name` (empty: the names had run out, so
    /// it was offered none), with the `error_line` the console showed for it.
    void unsaved_image(const char* name, std::int32_t start, std::int32_t length, const char* error_line);

    /// Add the start that a later start abandoned.
    void abandoned_start(std::int32_t start);

    /// Add the image at `start` still open `length` bytes later, where the input ends.
    void unfinished_image(std::int32_t start, std::int32_t length);

    /// Finish the document with how the run ended (`end`; its `searched_to` is taken from
    /// what was told when the run stopped early) and give it its name, looking at the name
    /// again as an image's naming does, against `names`. Returns 0, or -1 after printing
    /// why not (nothing then takes the name, and a file it held stays as it was).
    std::int32_t close(RunEnd end, OutputNames& names);

private:
    void fail(const char* error_line);
    void write_pending(std::size_t at_least);
    void spool_not_saved();
    void write_spooled();
    template <typename Append> void tell(std::string& text, std::int64_t told_to, Append&& append);

    FileNamedAtEnd file_;
    StagedFile spool_;
    std::string pending_; ///< The text of the saved images not yet in the file.
    std::string not_saved_; ///< The records of what was not saved, not yet in the spool.
    std::int64_t told_to_ = 0; ///< The end of the last image or start told.
    std::chrono::steady_clock::time_point opened_ = {};
    bool failed_ = false; ///< A write failed and was reported: the report gets no name.
};
