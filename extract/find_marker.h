#pragma once

#include <cstdint>

/// The first position at or after `from` where an FF byte is followed by D8 or D9 inside
/// the `size` bytes at `data`, or `size` when there is none. Only such positions can
/// hold the start or the end of an image. Picks the fastest of the implementations
/// below that the processor can run.
std::int32_t find_marker(const unsigned char* data, std::int32_t size, std::int32_t from);

// The implementations behind find_marker, each with the same contract (the vector ones
// in find_marker_x86.h). They are declared so that the tests and the benchmark can hold
// every one the processor can run against the plain loop.

/// find_marker as a plain loop over every position: the reference for the vector paths,
/// which also hand it the last positions of the data, and the search of the portable build.
std::int32_t find_marker_scalar(const unsigned char* data, std::int32_t size, std::int32_t from);
