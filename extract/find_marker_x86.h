#pragma once

#include <cstdint>

// The vector implementations of find_marker (find_marker.h) for x86-64, with its
// contract, and which of them the processor can run. They are declared so that the
// tests and the benchmark can hold each against the plain loop.

#if defined(__x86_64__) && defined(__GNUC__) && !defined(KARVEL_PORTABLE_SCAN)
#define KARVEL_SCAN_X86 1

/// find_marker testing 16 positions at a time with SSE2, which every x86-64 has.
std::int32_t find_marker_sse2(const unsigned char* data, std::int32_t size, std::int32_t from);

/// find_marker testing 32 positions at a time with AVX2; only for a processor that has it.
std::int32_t find_marker_avx2(const unsigned char* data, std::int32_t size, std::int32_t from);

/// Whether this processor can run find_marker_avx2.
bool processor_has_avx2();
#endif
