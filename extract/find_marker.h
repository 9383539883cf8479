#pragma once

#include <cstdint>

/// The first position at or after `from` where an FF byte is followed by D8 or D9 inside
/// the `size` bytes at `data`, or `size` when there is none. Only such positions can
/// hold the start or the end of an image. Picks the fastest of its implementations
/// (find_marker_scalar.h, find_marker_x86.h) that the processor can run.
std::int32_t find_marker(const unsigned char* data, std::int32_t size, std::int32_t from);
