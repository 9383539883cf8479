/*
 * Tests adjacent byte pairs one by one.
 */
#include "find_marker_scalar.h"

std::int32_t find_marker_scalar(const unsigned char* data, std::int32_t size, std::int32_t from)
{
    // Stops one short of the end, since an FF in the last byte has no successor.
    for (std::int32_t position = from; position + 1 < size; ++position) {
        if (data[position] == 0xFF && (data[position + 1] == 0xD8 || data[position + 1] == 0xD9))
            return position;
    }
    return size;
}
