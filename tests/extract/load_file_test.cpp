#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "input_block.h"
#include "load_file.h"

namespace {

// A temporary file holding `content`, removed at the end of the test.
struct TemporaryFile {
    explicit TemporaryFile(const std::string& content)
    {
        const int descriptor = mkstemp(path);
        EXPECT_GE(descriptor, 0);
        EXPECT_EQ(write(descriptor, content.data(), static_cast<unsigned>(content.size())),
            static_cast<ssize_t>(content.size()));
        close(descriptor);
    }
    ~TemporaryFile() { unlink(path); }
    char path[32] = "/tmp/karvel-load-XXXXXX";
};

// Bytes that differ with their position, over enough of them that the load splits them
// among threads: a range read into the wrong place, twice or not at all shows.
std::string numbered_bytes(std::size_t size)
{
    std::string content(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        content[index] = static_cast<char>(index ^ index >> 8 ^ index >> 16 ^ index >> 24);
    return content;
}

TEST(LoadFile, ReadsTheWholeFileAndRecordsItsIdentity)
{
    for (const std::string& content :
        { std::string(), std::string("\xff\xd8\xff\0\r\n\x1a", 7), numbered_bytes((48 << 20) + 12345) }) {
        const TemporaryFile file(content);
        unsigned char* data = nullptr;
        std::int32_t size = -1;
        FileFacts facts;

        ::testing::internal::CaptureStdout();
        const std::int32_t result = load_file(file.path, &data, &size, &facts);
        const std::string output = ::testing::internal::GetCapturedStdout();

        ASSERT_EQ(result, static_cast<std::int32_t>(content.size()));
        EXPECT_EQ(size, result);
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(data), content.size()) == content);
        EXPECT_EQ(output, "Velikost souboru: " + std::to_string(content.size()) + " bytu\n");
        FileFacts expected;
        ASSERT_TRUE(examine_path(file.path, expected));
        EXPECT_EQ(facts.kind, FileKind::regular);
        EXPECT_TRUE(facts.identity == expected.identity);
        release_input_block(data);
    }
}

} // namespace
