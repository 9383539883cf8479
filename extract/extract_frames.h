#pragma once

#include <cstdint>

#include "file_name.h"
#include "report.h"

/// Load the file named by `fic`, save every complete JPEG image in it under the names
/// that start at `foc` (which is advanced in place), warn about images cut short by a
/// new start, write the report that `report` asks for, if any, and print how many images
/// were saved. Returns 0, or -1 when any error line was printed. An interrupt signal
/// that arrives meanwhile ends the process between two whole images, once the report is
/// written and the console lines so far are flushed.
std::int32_t extract_frames(const FileName& fic, FileName& foc, const ReportRequest& report);
