#include "find_marker.h"

std::int32_t find_marker(const unsigned char* data, std::int32_t size, std::int32_t from)
{
#if defined(KARVEL_SCAN_X86)
    // The choice is made per call rather than once: the test is a load and a bit test,
    // and a call is made only once per marker, so it does not show in a measurement.
    if (processor_has_avx2())
        return find_marker_avx2(data, size, from);
    return find_marker_sse2(data, size, from);
#else
    return find_marker_scalar(data, size, from);
#endif
}

std::int32_t find_marker_scalar(const unsigned char* data, std::int32_t size, std::int32_t from)
{
    for (std::int32_t position = from; position + 1 < size; ++position) {
        if (data[position] == 0xFF && (data[position + 1] == 0xD8 || data[position + 1] == 0xD9))
            return position;
    }
    return size;
}
