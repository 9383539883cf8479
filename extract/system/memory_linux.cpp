#include "system/memory.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace {

// The size of a transparent huge page on x86-64 and on most arm64 kernels. Filling a
// block of this alignment takes one page fault per 2 MiB instead of one per 4 KiB,
// which for a large input is most of the time spent loading it.
constexpr std::size_t huge_page_size = std::size_t { 2 } << 20;

// Larger blocks take ordinary pages. On a 32-bit system a block near 2 GiB, rounded up to
// whole huge pages, would pass PTRDIFF_MAX, which the C library refuses, though the
// block itself fits; on a 64-bit system every input is far below this.
constexpr std::size_t largest_huge_page_block = SIZE_MAX / 4;

void* allocate_huge_page_block(std::size_t size)
{
    const std::size_t rounded_size = (size + huge_page_size - 1) & ~(huge_page_size - 1);
    void* block = nullptr;
    if (posix_memalign(&block, huge_page_size, rounded_size) != 0)
        return nullptr;
    // Only advice: a kernel without huge pages, or with them switched off, refuses it
    // and the block works with ordinary pages.
    madvise(block, rounded_size, MADV_HUGEPAGE);
    return block;
}

} // namespace

void* allocate_large_block(std::size_t size)
{
    if (size >= huge_page_size && size <= largest_huge_page_block)
        return allocate_huge_page_block(size);
    return std::malloc(size);
}

void release_large_block(void* block) { std::free(block); }
