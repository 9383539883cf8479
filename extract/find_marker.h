#pragma once

#include <cstdint>

/// The first position at or after `from` where an FF byte is followed by D8 or D9 inside
/// the `size` bytes at `data`, or `size` when there is none. Only such positions can
/// hold the start or the end of an image. Picks the fastest of the implementations
/// below that the processor can run.
std::int32_t find_marker(const unsigned char* data, std::int32_t size, std::int32_t from);

// The implementations behind find_marker, each with the same contract. They are
// declared here so that the tests and the benchmark can hold every one the processor
// can run against the plain loop.

/// find_marker as a plain loop over every position: the reference for the vector paths,
/// which also hand it the last positions of the data, and the search of the portable build.
std::int32_t find_marker_scalar(const unsigned char* data, std::int32_t size, std::int32_t from);

#if defined(__x86_64__) && defined(__GNUC__) && !defined(KARVEL_PORTABLE_SCAN)
#define KARVEL_SCAN_X86 1

/// find_marker testing 16 positions at a time with SSE2, which every x86-64 has.
std::int32_t find_marker_sse2(const unsigned char* data, std::int32_t size, std::int32_t from);

/// find_marker testing 32 positions at a time with AVX2; only for a processor that has it.
std::int32_t find_marker_avx2(const unsigned char* data, std::int32_t size, std::int32_t from);

/// Whether this processor can run find_marker_avx2.
bool processor_has_avx2();
#endif
