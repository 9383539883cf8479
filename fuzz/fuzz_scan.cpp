// Differential check of the scanner: every input is walked by `scan_frames` and by a plain
// reference walk that tests each position in turn, start pattern first, then end pattern,
// never skipping a byte. Both must report the same images and fragments in the same order,
// and `find_marker` must stop at every FF D8 and FF D9 and nowhere else. Only the public
// headers are used, so the check holds whatever search `find_marker` uses inside.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "find_marker.h"
#include "scan_frames.h"

namespace {

// Each reported event is stored as three numbers: its kind, its start and its length.
constexpr std::int32_t frame_event = 0;
constexpr std::int32_t fragment_event = 1;

void record(std::vector<std::int32_t>& events, std::int32_t kind, std::int32_t start, std::int32_t length)
{
    events.push_back(kind);
    events.push_back(start);
    events.push_back(length);
}

bool starts_image_at(const unsigned char* data, std::int32_t size, std::int32_t position)
{
    return position + 2 < size && data[position] == 0xFF && data[position + 1] == 0xD8 && data[position + 2] == 0xFF;
}

bool ends_image_at(const unsigned char* data, std::int32_t size, std::int32_t position)
{
    return position + 1 < size && data[position] == 0xFF && data[position + 1] == 0xD9;
}

void reference_scan(const unsigned char* data, std::int32_t size, std::vector<std::int32_t>& events)
{
    std::int32_t open_start = -1;
    for (std::int32_t position = 0; position < size; ++position) {
        if (starts_image_at(data, size, position)) {
            if (open_start >= 0)
                record(events, fragment_event, open_start, position - open_start);
            open_start = position;
        }
        if (ends_image_at(data, size, position)) {
            if (open_start >= 0)
                record(events, frame_event, open_start, position - open_start + 2);
            open_start = -1;
        }
    }
}

// Both walks over the markers list every position of FF D8 or FF D9, in order, and end
// with `size`, which is what `find_marker` returns when nothing is left.
void reference_markers(const unsigned char* data, std::int32_t size, std::vector<std::int32_t>& markers)
{
    for (std::int32_t position = 0; position + 1 < size; ++position) {
        if (data[position] == 0xFF && (data[position + 1] == 0xD8 || data[position + 1] == 0xD9))
            markers.push_back(position);
    }
    markers.push_back(size);
}

void found_markers(const unsigned char* data, std::int32_t size, std::vector<std::int32_t>& markers)
{
    std::int32_t position = find_marker(data, size, 0);
    for (; position < size; position = find_marker(data, size, position + 1))
        markers.push_back(position);
    markers.push_back(position);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > INT32_MAX)
        return 0;
    const std::int32_t input_size = static_cast<std::int32_t>(size);

    std::vector<std::int32_t> expected_events;
    reference_scan(data, input_size, expected_events);
    std::vector<std::int32_t> reported_events;
    scan_frames(
        data, input_size,
        [&](std::int32_t start, std::int32_t length) { record(reported_events, frame_event, start, length); },
        [&](std::int32_t start, std::int32_t length) { record(reported_events, fragment_event, start, length); });
    if (reported_events != expected_events)
        std::abort();

    std::vector<std::int32_t> expected_markers;
    reference_markers(data, input_size, expected_markers);
    std::vector<std::int32_t> markers;
    found_markers(data, input_size, markers);
    if (markers != expected_markers)
        std::abort();
    return 0;
}
