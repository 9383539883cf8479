#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "input_block.h"

namespace {

// All the blocks are held at once and each is filled over its whole requested size with
// a byte of its own. A block that is smaller than asked for lets a later one be placed
// inside its range, and the later fill then shows up in it.
TEST(InputBlock, EachBlockHoldsItsWholeSizeApartFromTheOthers)
{
    constexpr std::int32_t huge_page_size = 2 << 20;
    const std::vector<std::int32_t> sizes = { 0, 1, 0, 4096, 24, huge_page_size - 1, huge_page_size,
        2 * huge_page_size - 1, 3 * huge_page_size + 1, 4096 };
    std::vector<unsigned char*> blocks;
    for (const std::int32_t size : sizes) {
        unsigned char* block = allocate_input_block(size);
        ASSERT_NE(block, nullptr) << "a request for " << size << " bytes";
        blocks.push_back(block);
        std::memset(block, static_cast<int>(blocks.size()), static_cast<std::size_t>(size));
    }
    for (std::size_t index = 0; index < blocks.size(); ++index) {
        SCOPED_TRACE("block of " + std::to_string(sizes[index]) + " bytes");
        const unsigned char* block = blocks[index];
        const unsigned char tag = static_cast<unsigned char>(index + 1);
        EXPECT_EQ(std::count(block, block + sizes[index], tag), sizes[index]);
        // Empty requests too get blocks of their own, so that none reads as a failure.
        EXPECT_EQ(std::count(blocks.begin(), blocks.end(), block), 1);
#if defined(__linux__)
        // The alignment is what lets the kernel back the block with huge pages.
        if (sizes[index] >= huge_page_size) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % huge_page_size, 0u);
        }
#endif
    }
    for (unsigned char* block : blocks)
        release_input_block(block);
}

// The largest input there is must be loadable on a 32-bit system too, where half the
// address space is all that one block can have.
TEST(InputBlock, HoldsTheLargestInput)
{
    constexpr std::int32_t largest_input_size = INT32_MAX;
    unsigned char* block = allocate_input_block(largest_input_size);
    ASSERT_NE(block, nullptr);
#if defined(__linux__)
    // Memory that the system promises lazily hides a block that is too small until a
    // write reaches past it: the mapping that holds the block must reach over its whole
    // size, and is looked at before the writes below.
    std::ifstream maps("/proc/self/maps");
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    std::uintptr_t mapping_end = 0;
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t from = 0;
        std::uintptr_t to = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &from, &to) == 2 && from <= start && start < to)
            mapping_end = to;
    }
    EXPECT_GE(mapping_end, start + static_cast<std::uintptr_t>(largest_input_size))
        << "the mapping that holds the block ends before the block's last byte";
#endif
    block[0] = 0xA5;
    block[largest_input_size - 1] = 0x5A;
    EXPECT_EQ(block[0], 0xA5);
    EXPECT_EQ(block[largest_input_size - 1], 0x5A);
    release_input_block(block);
}

} // namespace
