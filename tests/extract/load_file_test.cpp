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

TEST(LoadFile, ReadsTheWholeFileAndRecordsItsIdentity)
{
    for (const std::string& content : { std::string(), std::string("\xff\xd8\xff\0\r\n\x1a", 7) }) {
        const TemporaryFile file(content);
        unsigned char* data = nullptr;
        std::int32_t size = -1;
        FileIdentity identity;

        ::testing::internal::CaptureStdout();
        const std::int32_t result = load_file(file.path, &data, &size, &identity);
        const std::string output = ::testing::internal::GetCapturedStdout();

        ASSERT_EQ(result, static_cast<std::int32_t>(content.size()));
        EXPECT_EQ(size, result);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), content.size()), content);
        EXPECT_EQ(output, "Velikost souboru: " + std::to_string(content.size()) + " bytu\n");
        const int descriptor = open(file.path, O_RDONLY);
        FileIdentity expected;
        ASSERT_EQ(read_file_identity(descriptor, &expected), 0);
        close(descriptor);
        EXPECT_TRUE(is_same_file(identity, expected));
        release_input_block(data);
    }
}

} // namespace
