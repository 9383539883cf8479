#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "output_names.h"
#include "system/digest.h"
#include "system/process.h"
#include "write_file.h"

// The report of a run, asked for with -frc: a Digital Forensics XML document that tells
// where in the input each saved image came from, with its SHA-256 digest, what was found
// and not saved, and how the run ended. The document's saved images are written as the
// run goes, into a file staged for the report's name as an image is; what was not saved
// follows them at the end, where the format allows elements of the tool's own, and the
// file gets the name when the run ends, so that it appears whole or not at all. The
// `append_` functions make the text alone; the others keep the file.

/// What the command line asks of the report: the name of its file (nullptr: no report),
/// and the words that started the run.
struct ReportRequest {
    const char* name;
    std::int32_t word_count;
    const char* const* words;
};

/// The run that a report describes, as its opening tells it.
struct ReportedRun {
    const ReportRequest& request;
    const char* input_name;
    std::int32_t input_size;
    std::time_t start_time;
    RunEnvironment environment;
};

/// How a run ended, as the report's closing record tells it.
struct RunEnd {
    bool went_to_end; ///< Every image of the input was saved or told; else the run stopped early.
    const char* interrupt; ///< The interrupt that stopped it ("SIGINT"), or nullptr.
    std::int64_t searched_to; ///< Everything found before this offset of the input is told.
    int exit_status;
};

// --- The text --------------------------------------------------------------------------

/// Append the `length` bytes at `text` to `xml` as XML character data that can go in an
/// element or an attribute. Valid UTF-8 is kept as it is, with '<', '>', '&' and '"' as
/// entities; each byte that is no part of a character XML allows (a control character, a
/// byte that is not valid UTF-8), and each '\', is written as \xNN, two upper-case hex
/// digits, so that any name reads back byte for byte.
void append_xml_text(std::string& xml, const char* text, std::size_t length);

/// Append the opening of the document: the declaration, the root element, the metadata
/// (with the folder the names are relative to and the input's size), the creator
/// (program, version, how it was built, the system, user and command line it runs with,
/// the start time in UTC, the digests' library) and the source (the input's name).
void append_report_start(std::string& xml, const ReportedRun& run);

/// Append a `fileobject` for the image of `length` bytes at `start` in the input, saved
/// as `name`, whose bytes have the SHA-256 `digest`.
void append_saved_image(
    std::string& xml, const char* name, std::int32_t start, std::int32_t length, const ImageDigest& digest);

/// Append the start at `start` that a later start abandoned.
void append_abandoned_start(std::string& xml, std::int32_t start);

/// Append the image of `length` bytes at `start` that was not saved under `name` (nullptr:
/// no name was left for it), with the error line the console showed for it.
void append_unsaved_image(
    std::string& xml, const char* name, std::int32_t start, std::int32_t length, const char* error_line);

/// Append the image that starts at `start` and is still open where the input ends,
/// `length` bytes later.
void append_unfinished_image(std::string& xml, std::int32_t start, std::int32_t length);

/// Append what the run used of the machine: `usage`, and `clock_seconds` since it started.
void append_usage(std::string& xml, const ResourceUsage& usage, double clock_seconds);

/// Append how the run ended, and the end of the document.
void append_run_end(std::string& xml, const RunEnd& end);

// --- The file --------------------------------------------------------------------------

/// A report being written: the folder of its name, the file staged there for it, the
/// text of the saved images not yet in that file, and the records of what was not saved,
/// which wait for the end in a second staged file beside it (`spool`), so that neither
/// grows in memory. Where the name leads to a device or a FIFO, both are staged aside,
/// in the folder of the images' names, and copied into it at the end; where it leads into
/// another folder, or nothing could be staged aside, the whole text is kept and saved at
/// the end as an image is.
struct Report {
    const char* name = nullptr;
    NamesFolder folder;
    StagedFile file;
    StagedAt staged_at = StagedAt::nowhere;
    StagedFile spool;
    std::string pending;
    std::string not_saved; ///< The records of what was not saved, not yet in `spool`.
    std::int64_t told_to = 0; ///< The end of the last image or start told.
    std::chrono::steady_clock::time_point opened = {};
    bool failed = false; ///< A write failed and was reported: the report gets no name.
};

/// Stage `report` for `run.request.name`, judged as an image's name against `names`, and
/// write the document's opening. Returns 0, or -1 after printing why not.
std::int32_t open_report(Report& report, const ReportedRun& run, OutputNames& names);

/// Add to `report` one image that was saved under `name`, with the `digest` of its bytes.
void report_saved_image(
    Report& report, const char* name, std::int32_t start, std::int32_t length, const ImageDigest& digest);

/// Add to `report` one image that was not saved under `name`, with the `error_line` the
/// console showed for it.
void report_unsaved_image(
    Report& report, const char* name, std::int32_t start, std::int32_t length, const char* error_line);

/// Add to `report` one start that a later start abandoned.
void report_abandoned_start(Report& report, std::int32_t start);

/// Add to `report` the image at `start` still open `length` bytes later, where the input ends.
void report_unfinished_image(Report& report, std::int32_t start, std::int32_t length);

/// Finish the document of `report` with how the run ended (`end`; its `searched_to`
/// is taken from what was told when the run stopped early) and give it its name,
/// looking at the name again as an image's naming does, against `names`. Returns 0, or
/// -1 after printing why not (nothing then takes the name, and a file it held stays as
/// it was).
std::int32_t close_report(Report& report, RunEnd end, OutputNames& names);
