#pragma once

#include <cstdint>

#include "find_marker.h"

/// Walk the `size` bytes at `data` once and report what they hold, in order: an image
/// opens at every FF D8 FF and closes at the next FF D9, both bytes included. Calls
/// `on_frame(start, length)` for each closed image and `on_fragment(start, length)` for
/// each open image that a new start cuts short, with the bytes it had up to that
/// start. An end with no open image is ignored. Patterns may overlap: after one is
/// recognised the walk goes on at the very next byte. Returns where the image still open
/// at the end of the data starts, or -1 when none is.
template <typename OnFrame, typename OnFragment>
std::int32_t scan_frames(const unsigned char* data, std::int32_t size, OnFrame&& on_frame, OnFragment&& on_fragment)
{
    std::int32_t open_start = -1;
    for (std::int32_t position = find_marker(data, size, 0); position < size;
         position = find_marker(data, size, position + 1)) {
        if (data[position + 1] == 0xD8) {
            if (position + 2 < size && data[position + 2] == 0xFF) {
                if (open_start >= 0)
                    on_fragment(open_start, position - open_start);
                open_start = position;
            }
        } else {
            if (open_start >= 0)
                on_frame(open_start, position - open_start + 2);
            open_start = -1;
        }
    }
    return open_start;
}
