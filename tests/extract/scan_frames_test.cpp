/*
 * Checks scan_frames against a table of short byte sequences. Each row's input is placed in
 * guarded memory and scanned, and both callbacks append to one string, so a single comparison
 * covers kind, start, length and the order of frames and fragments together. In the expected
 * reports a frame includes its closing FF D9, a fragment stops where the next start begins, and a
 * start still open when the input ends is not reported.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guarded_memory.h"
#include "scan_frames.h"

namespace {

std::vector<unsigned char> bytes(std::initializer_list<int> values)
{
    std::vector<unsigned char> result;
    for (int value : values)
        result.push_back(static_cast<unsigned char>(value));
    return result;
}

// The scan's reports as text, such as "frame 1+7 fragment 9+4". The input ends where
// readable memory ends, so that a look at the byte after it is a fault.
std::string scan_report(const std::vector<unsigned char>& input)
{
    GuardedMemory memory;
    const unsigned char* data = memory.place(input);
    std::string report;
    // The separator goes before each entry but the first, so a scan that calls neither callback
    // gives "", which is what the rows without a report expect.
    const auto note = [&report](const char* kind, std::int32_t start, std::int32_t length) {
        report += (report.empty() ? "" : " ") + std::string(kind) + " " + std::to_string(start) + "+"
            + std::to_string(length);
    };
    scan_frames(
        data, static_cast<std::int32_t>(input.size()),
        [&](std::int32_t start, std::int32_t length) { note("frame", start, length); },
        [&](std::int32_t start, std::int32_t length) { note("fragment", start, length); });
    return report;
}

struct ScanCase {
    const char* what;
    std::vector<unsigned char> input;
    std::string expected_report;
};

TEST(ScanFrames, ReportsImagesAndFragmentsInOrder)
{
    // In the worked example the start at 9 meets another at 13 before any end, hence fragment 9+4;
    // the end at 17 closes the second as 13+6, and the end at 19 finds nothing open. Markers may
    // share an FF: in "shortest image" byte 2 completes the start and begins the end.
    const std::vector<ScanCase> cases = {
        { "worked example",
            bytes({ 0x00, 0xFF, 0xD8, 0xFF, 0xE0, 0x11, 0xFF, 0xD9, 0x22, 0xFF, 0xD8, 0xFF, 0x33, 0xFF, 0xD8, 0xFF,
                0x44, 0xFF, 0xD9, 0xFF, 0xD9, 0xFF, 0xD8, 0xFF, 0x55 }),
            "frame 1+7 fragment 9+4 frame 13+6" },
        { "empty", {}, "" },
        { "one byte", bytes({ 0xFF }), "" },
        { "no start", bytes({ 0x00, 0xFF, 0xD9, 0xFF, 0xD8, 0x00 }), "" },
        { "start without end", bytes({ 0xFF, 0xD8, 0xFF, 0x00 }), "" },
        { "shortest image", bytes({ 0xFF, 0xD8, 0xFF, 0xD9 }), "frame 0+4" },
        { "starts two apart", bytes({ 0xFF, 0xD8, 0xFF, 0xD8, 0xFF }), "fragment 0+2" },
        { "FF FF before the markers", bytes({ 0xFF, 0xFF, 0xD8, 0xFF, 0xFF, 0xD9 }), "frame 1+5" },
        { "start cut off at the end", bytes({ 0x00, 0xFF, 0xD8 }), "" },
        { "end cut off at the end", bytes({ 0xFF, 0xD8, 0xFF, 0x00, 0xFF }), "" },
        { "end with nothing open", bytes({ 0xFF, 0xD9, 0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD9 }), "frame 2+4" },
        { "embedded preview", bytes({ 0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xD8, 0xFF, 0x01, 0xFF, 0xD9, 0xFF, 0xD9 }),
            "fragment 0+4 frame 4+6" },
        { "FF D8 without FF after it opens nothing", bytes({ 0xFF, 0xD8, 0x00, 0xFF, 0xD9 }), "" },
    };
    for (const ScanCase& scan_case : cases) {
        // Names the row in a failure; EXPECT_EQ then lets the remaining rows run.
        SCOPED_TRACE(scan_case.what);
        EXPECT_EQ(scan_report(scan_case.input), scan_case.expected_report);
    }
}

} // namespace
