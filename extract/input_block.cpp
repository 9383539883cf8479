#include "input_block.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

#if defined(__linux__)
// The size of a transparent huge page on x86-64 and on most arm64 kernels. Filling a
// block of this alignment takes one page fault per 2 MiB instead of one per 4 KiB,
// which for a large input is most of the time spent loading it.
constexpr std::size_t huge_page_size = std::size_t { 2 } << 20;

// Larger blocks take ordinary pages. On a 32-bit system a block near 2 GiB, rounded up to
// whole huge pages, would pass PTRDIFF_MAX, which the C library refuses, though the
// block itself fits; on a 64-bit system every input is far below this.
constexpr std::size_t largest_huge_page_block = SIZE_MAX / 4;

unsigned char* allocate_huge_page_block(std::size_t size)
{
    const std::size_t rounded_size = (size + huge_page_size - 1) & ~(huge_page_size - 1);
    void* block = nullptr;
    if (posix_memalign(&block, huge_page_size, rounded_size) != 0)
        return nullptr;
    // Only advice: a kernel without huge pages, or with them switched off, refuses it
    // and the block works with ordinary pages.
    madvise(block, rounded_size, MADV_HUGEPAGE);
    return static_cast<unsigned char*>(block);
}
#endif

} // namespace

unsigned char* allocate_input_block(std::int32_t size)
{
#if defined(__linux__)
    if (static_cast<std::size_t>(size) >= huge_page_size && static_cast<std::size_t>(size) <= largest_huge_page_block)
        return allocate_huge_page_block(static_cast<std::size_t>(size));
#endif
    // malloc(0) may legally return a null pointer, which would read as a failure.
    const std::size_t request = size > 0 ? static_cast<std::size_t>(size) : 1;
    return static_cast<unsigned char*>(std::malloc(request));
}

void release_input_block(unsigned char* block) { std::free(block); }
