#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "staging_ring.h"

namespace {

// The descriptors the process holds now.
std::size_t open_descriptors()
{
    std::size_t count = 0;
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr)
        return 0;
    while (const dirent* entry = readdir(listing))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(listing);
    return count - 1; // The listing's own.
}

// A folder on tmpfs, which makes unnamed files, held open for the staged files.
struct UnnamedFilesFolder {
    UnnamedFilesFolder()
    {
        char pattern[] = "/dev/shm/karvel-ring-XXXXXX";
        path = mkdtemp(pattern);
        open_output_folder(nullptr, path.c_str(), folder);
        learn_new_files(folder);
    }
    ~UnnamedFilesFolder() { rmdir(path.c_str()); }
    std::string path;
    OutputFolder folder;
};

// The bytes that the fill writes for the image `index`: its number, as text.
std::string bytes_of_image(std::size_t index) { return "image " + std::to_string(index); }

// What a staged file holds, read back whole.
std::string contents_of(const StagedFile& file)
{
    std::string contents;
    unsigned char buffer[64];
    for (std::int64_t read = 0;
         (read = file.read(buffer, sizeof buffer, static_cast<std::int64_t>(contents.size()))) > 0;)
        contents.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(read));
    return contents;
}

// A fill that the test controls: each image's file holds `bytes_of_image`, the image
// `failing` (if any) fails its stage, and each fill notes the descriptors open meanwhile.
struct TestFill {
    explicit TestFill(const OutputFolder& output_folder)
        : folder(output_folder)
    {
    }
    const OutputFolder& folder;
    std::size_t failing = static_cast<std::size_t>(-1);
    std::mutex lock;
    std::vector<std::size_t> filled = {};
    std::size_t most_descriptors = 0;

    StagingFill function()
    {
        return [this](std::size_t index, const std::atomic<bool>&, StagedImage& staged) {
            if (index == failing)
                return;
            const std::string bytes = bytes_of_image(index);
            staged.file.create(folder, "");
            staged.file.write(
                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::int32_t>(bytes.size()));
            const std::lock_guard<std::mutex> held(lock);
            filled.push_back(index);
            most_descriptors = std::max(most_descriptors, open_descriptors());
        };
    }
};

// The soft limit of open files, lowered for the life of the object.
struct OpenFilesLimit {
    explicit OpenFilesLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &before);
        struct rlimit lowered = before;
        lowered.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~OpenFilesLimit() { setrlimit(RLIMIT_NOFILE, &before); }
    struct rlimit before;
};

struct RingCase {
    const char* title;
    unsigned most_workers;
    std::size_t image_count;
};

class StagingRingImages : public ::testing::TestWithParam<RingCase> { };

// The loop gets each image's own bytes in the images' order, whichever thread wrote
// them, and never more files are open than a quarter of the open files that the
// process could still open: with 32 more allowed, the ring holds 8, named ones among them.
TEST_P(StagingRingImages, HandsEachImageInOrderWithinTheOpenFilesBudget)
{
    UnnamedFilesFolder output;
    const std::size_t held_before = open_descriptors();
    TestFill fill(output.folder);
    {
        const OpenFilesLimit limit(held_before + 32);
        StagingRing ring(
            { fill.function(), GetParam().image_count, 100 * GetParam().image_count, GetParam().most_workers, true });
        for (std::size_t index = 0; index < GetParam().image_count; ++index) {
            StagedImage staged = ring.take(index);
            if (!staged.file.holds_file())
                fill.function()(index, std::atomic<bool> { false }, staged);
            ASSERT_EQ(contents_of(staged.file), bytes_of_image(index)) << "image " << index;
            ASSERT_TRUE(ring.hand_back(index, true, std::move(staged.file)));
        }
        EXPECT_TRUE(ring.finish());
    }
    EXPECT_EQ(fill.filled.size(), GetParam().image_count);
    EXPECT_LE(fill.most_descriptors, held_before + 8);
    EXPECT_EQ(open_descriptors(), held_before);
}

INSTANTIATE_TEST_SUITE_P(Workers, StagingRingImages,
    ::testing::Values(RingCase { "OneThread", 1, 40 }, RingCase { "FourThreads", 4, 300 },
        RingCase { "MoreThreadsThanImages", 16, 3 }),
    [](const ::testing::TestParamInfo<RingCase>& row) { return row.param.title; });

// A stage that fails stops the workers: the loop gets nothing for that image and for
// every later one, writes them itself, and no file written ahead of it stays open.
TEST(StagingRing, AFailedStageStopsTheWorkersAndDiscardsWhatTheyWroteAhead)
{
    UnnamedFilesFolder output;
    const std::size_t held_before = open_descriptors();
    TestFill fill(output.folder);
    fill.failing = 10;
    StagingRing ring({ fill.function(), 100, 10000, 4, true });
    for (std::size_t index = 0; index < 10; ++index) {
        StagedImage staged = ring.take(index);
        ASSERT_TRUE(staged.file.holds_file());
        ring.hand_back(index, true, std::move(staged.file));
    }
    for (std::size_t index = 10; index < 100; ++index) {
        EXPECT_FALSE(ring.take(index).file.holds_file()) << "image " << index;
        EXPECT_TRUE(ring.hand_back(index, index != 10, StagedFile()));
        if (index == 10) {
            EXPECT_LE(open_descriptors(), held_before + 10) << "only the ten named files handed back stay open";
        }
    }
    EXPECT_TRUE(ring.finish());
    EXPECT_EQ(open_descriptors(), held_before);
}

// A failure on the loop's thread leaves the ring without `finish`: its workers are
// stopped and joined, and what they wrote is closed, rather than ending the process.
TEST(StagingRing, AFailureOnTheLoopStopsAndJoinsTheWorkers)
{
    UnnamedFilesFolder output;
    const std::size_t held_before = open_descriptors();
    TestFill fill(output.folder);
    EXPECT_THROW(
        {
            StagingRing ring({ fill.function(), 1000, 100000, 8, true });
            StagedImage first = ring.take(0);
            EXPECT_TRUE(first.file.holds_file());
            throw std::runtime_error("the loop fails");
        },
        std::runtime_error);
    EXPECT_EQ(open_descriptors(), held_before);
}

} // namespace
