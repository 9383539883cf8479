#include "find_marker_x86.h"

#include "find_marker_scalar.h"

// Compiled everywhere, empty where the vector paths do not apply.
#if defined(KARVEL_SCAN_X86)

#include <immintrin.h>

// Both paths test a whole block of positions with a few vector instructions: one load
// of the bytes at the positions, one load of the bytes after them, and a mask of the
// positions where the first is FF and the second D8 or D9. Setting the lowest bit maps
// D8 and D9, and no other value, onto D9, so one compare tests for both. A block reads
// one byte past its last position, so the vector loop stops while that byte is still
// inside the data and the plain loop takes the last positions.

std::int32_t find_marker_sse2(const unsigned char* data, std::int32_t size, std::int32_t from)
{
    const __m128i all_ff = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i lowest_bit = _mm_set1_epi8(1);
    const __m128i end_marker = _mm_set1_epi8(static_cast<char>(0xD9));
    std::int32_t position = from;
    for (; position < size - 16; position += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + position));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + position + 1));
        const __m128i hits
            = _mm_and_si128(_mm_cmpeq_epi8(here, all_ff), _mm_cmpeq_epi8(_mm_or_si128(next, lowest_bit), end_marker));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0)
            return position + __builtin_ctz(static_cast<unsigned>(mask));
    }
    return find_marker_scalar(data, size, position);
}

__attribute__((target("avx2"))) std::int32_t find_marker_avx2(
    const unsigned char* data, std::int32_t size, std::int32_t from)
{
    const __m256i all_ff = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i lowest_bit = _mm256_set1_epi8(1);
    const __m256i end_marker = _mm256_set1_epi8(static_cast<char>(0xD9));
    std::int32_t position = from;
    for (; position < size - 32; position += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + position));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + position + 1));
        const __m256i hits = _mm256_and_si256(
            _mm256_cmpeq_epi8(here, all_ff), _mm256_cmpeq_epi8(_mm256_or_si256(next, lowest_bit), end_marker));
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hits));
        if (mask != 0)
            return position + __builtin_ctz(mask);
    }
    return find_marker_scalar(data, size, position);
}

bool processor_has_avx2() { return __builtin_cpu_supports("avx2"); }

#endif
