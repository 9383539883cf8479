#include "find_marker.h"
#include "find_marker_scalar.h"
#include "find_marker_x86.h"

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
