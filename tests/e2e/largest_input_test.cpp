// The largest input the tool takes, 2147483647 bytes, is read and searched to its last byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "run_karvel.h"

namespace {

// The largest input there is, 2147483647 bytes, with one image at its very end: on a
// 32-bit system the whole of it must still fit in memory and be searched to the last byte.
TEST(LargestInput, IsReadAndCarvedToTheLastByte)
{
    const std::string image = bytes("FF D8 FF 01 FF D9");
    constexpr std::int64_t largest_input_size = INT32_MAX;
    const ScratchFolder folder;
    {
        // Seeking past the end leaves a hole, so the file takes almost no disk space.
        std::ofstream input(folder.path("in.bin"), std::ios::binary);
        input.seekp(largest_input_size - static_cast<std::int64_t>(image.size()));
        input << image;
        ASSERT_TRUE(input.flush());
    }

    const RunResult result = folder.run({ "-fic", "in.bin" });

    EXPECT_EQ(result.standard_output,
        extraction_header("in.bin", "out000.jpg") + "Velikost souboru: 2147483647 bytu\n" + summary(1));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(folder.path("out000.jpg")), image);
}

} // namespace
