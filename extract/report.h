#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "output_names.h"
#include "write_file.h"

// The report of a run, asked for with -frc: a Digital Forensics XML document that tells
// where in the input each saved image came from, and what was found and not saved. The
// document is written as the run goes, into a file staged for the report's name as an
// image is, and gets the name when the run ends, so that it appears whole or not at all.
// The `append_` functions make the text alone; the others keep the file.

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
};

// --- The text --------------------------------------------------------------------------

/// Append the `length` bytes at `text` to `xml` as XML character data that can go in an
/// element or an attribute. Valid UTF-8 is kept as it is, with '<', '>', '&' and '"' as
/// entities; each byte that is no part of a character XML allows (a control character, a
/// byte that is not valid UTF-8), and each '\', is written as \xNN, two upper-case hex
/// digits, so that any name reads back byte for byte.
void append_xml_text(std::string& xml, const char* text, std::size_t length);

/// Append the opening of the document: the declaration, the root element, the metadata,
/// the creator (program, version, command line, start time in UTC) and the source (the
/// input's name and size).
void append_report_start(std::string& xml, const ReportedRun& run);

/// Append a `fileobject` for the image of `length` bytes at `start` in the input, saved
/// as `name`.
void append_saved_image(std::string& xml, const char* name, std::int32_t start, std::int32_t length);

/// Append the start at `start` that a later start abandoned.
void append_abandoned_start(std::string& xml, std::int32_t start);

/// Append the image of `length` bytes at `start` that was not saved under `name` (nullptr:
/// no name was left for it), with the error line the console showed for it.
void append_unsaved_image(
    std::string& xml, const char* name, std::int32_t start, std::int32_t length, const char* error_line);

/// Append the end of the document.
void append_report_end(std::string& xml);

// --- The file --------------------------------------------------------------------------

/// A report being written: the folder of its name, the file staged there for it, and the
/// text not yet in that file. Where the name leads to a device, a FIFO or another folder,
/// nothing is staged: the whole text is kept and saved at the end as an image is.
struct Report {
    const char* name = nullptr;
    NamesFolder folder;
    StagedFile file;
    std::string pending;
    bool failed = false; ///< A write failed and was reported: the report gets no name.
};

/// Stage `report` for `run.request.name`, judged as an image's name against `names`, and
/// write the document's opening. Returns 0, or -1 after printing why not.
std::int32_t open_report(Report& report, const ReportedRun& run, OutputNames& names);

/// Add to `report` one image that was saved under `name`, or, when `error_line` is not
/// nullptr, that was not, with that line.
void report_image(Report& report, const char* name, std::int32_t start, std::int32_t length, const char* error_line);

/// Add to `report` one start that a later start abandoned.
void report_abandoned_start(Report& report, std::int32_t start);

/// Finish the document of `report` and give it its name, looking at the name again as an
/// image's naming does, against `names`. Returns 0, or -1 after printing why not (nothing
/// then takes the name, and a file it held stays as it was).
std::int32_t close_report(Report& report, OutputNames& names);
