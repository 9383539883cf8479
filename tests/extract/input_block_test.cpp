#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "input_block.h"

namespace {

TEST(InputBlock, HoldsItsWholeSizeAndLargeBlocksStartOnAHugePage)
{
    constexpr std::int32_t huge_page_size = 2 << 20;
    for (const std::int32_t size : { 0, 1, 4096, huge_page_size - 1, huge_page_size, 3 * huge_page_size + 1 }) {
        SCOPED_TRACE(size);
        unsigned char* block = allocate_input_block(size);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xA5, static_cast<std::size_t>(size));
        if (size > 0) {
            EXPECT_EQ(block[size - 1], 0xA5);
        }
#if defined(__linux__)
        // The alignment is what lets the kernel back the block with huge pages.
        if (size >= huge_page_size) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % huge_page_size, 0u);
        }
#endif
        release_input_block(block);
    }
}

// The largest input there is must be loadable on a 32-bit system too, where half the
// address space is all that one block can have.
TEST(InputBlock, HoldsTheLargestInput)
{
    constexpr std::int32_t largest_input_size = INT32_MAX;
    unsigned char* block = allocate_input_block(largest_input_size);
    ASSERT_NE(block, nullptr);
    block[0] = 0xA5;
    block[largest_input_size - 1] = 0x5A;
    EXPECT_EQ(block[0], 0xA5);
    EXPECT_EQ(block[largest_input_size - 1], 0x5A);
    release_input_block(block);
}

} // namespace
