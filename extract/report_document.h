#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "system/process.h"

// The opening and the closing of a report's Digital Forensics XML document, which hold
// its entries (report_entries.h) between them: what the run was, what it used of the
// machine and how it ended.

/// The run that a report describes, as its opening tells it: the words that started it,
/// its input, when it started and what it runs on.
struct ReportedRun {
    std::int32_t word_count;
    const char* const* words;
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

/// Append the opening of the document: the declaration, the root element, the metadata
/// (with the folder the names are relative to and the input's size), the creator
/// (program, version, how it was built, the system, user and command line it runs with,
/// the start time in UTC, the digests' library) and the source (the input's name).
void append_report_start(std::string& xml, const ReportedRun& run);

/// Append what the run used of the machine: `usage`, and `clock_seconds` since it started.
void append_usage(std::string& xml, const ResourceUsage& usage, double clock_seconds);

/// Append how the run ended, and the end of the document.
void append_run_end(std::string& xml, const RunEnd& end);
