// What the process does about the signals and the console around the images: a
// file-size limit fails the images over it and no other; a console pipe that does not
// block gets every line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "run_karvel.h"

namespace {

// An image of `length` bytes whose filling is `tag`, so that images of one test differ.
std::string image_of(std::size_t length, char tag)
{
    std::string image = bytes("FF D8 FF");
    image.append(length - 5, tag);
    return image + bytes("FF D9");
}

std::string concatenated(const std::vector<std::string>& images)
{
    std::string all;
    for (const std::string& image : images)
        all += image;
    return all;
}

TEST(Console, APipeThatDoesNotBlockAndIsReadSlowlyGetsEveryLine)
{
    // More lines than the console's buffer holds, so that it is written out mid-run as
    // well as at the end, each time into a pipe that is full long before.
    const int warning_count = 30000;
    std::string input;
    for (int warning = 0; warning < warning_count; ++warning)
        input += bytes("FF D8 FF 00");
    input += image_of(1000, 'a');
    std::string whole_console = extraction_header("in.mov", "out000.jpg") + size_line(input.size());
    for (int warning = 0; warning < warning_count; ++warning)
        whole_console += fragment_warning;
    whole_console += summary(1);
    const ScratchFolder folder;
    write_bytes(folder.path("in.mov"), input);
    int console[2];
    ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(console[1], F_SETFL, O_NONBLOCK), 0);
    RunOptions options;
    options.standard_output_descriptor = console[1];

    const StartedRun started = folder.start({ "-fic", "in.mov" }, options);
    close(console[1]);
    std::string arrived;
    char chunk[4096];
    ssize_t received;
    while ((received = read(console[0], chunk, sizeof chunk)) > 0) {
        arrived.append(chunk, static_cast<std::size_t>(received));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(console[0]);
    const RunResult result = ScratchFolder::finish(started);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(arrived.size(), whole_console.size());
    EXPECT_TRUE(arrived == whole_console);
    EXPECT_EQ(read_file(folder.path("out000.jpg")), image_of(1000, 'a'));
}

TEST(FileSizeLimit, TheImagesOverItFailAndTheRestAreSavedUnderTheirNames)
{
    // 64 KiB allowed: the second and fourth images are over it, the others and the
    // console are not.
    const std::vector<std::string> images = { image_of(1000, 'a'), image_of(200000, 'b'), image_of(2000, 'c'),
        image_of(300000, 'd'), image_of(3000, 'e') };
    for (const bool earlier_files : { false, true }) {
        SCOPED_TRACE(earlier_files ? "every name holds an earlier file" : "a fresh folder");
        const ScratchFolder folder;
        write_bytes(folder.path("in.mov"), concatenated(images));
        std::vector<std::string> expected_files = { "in.mov", "out000.jpg", "out001.jpg", "out002.jpg" };
        if (earlier_files) {
            for (int index = 0; index < 5; ++index)
                write_bytes(folder.path("out00" + std::to_string(index) + ".jpg"), "earlier " + std::to_string(index));
            expected_files.insert(expected_files.end(), { "out003.jpg", "out004.jpg" });
        }
        RunOptions options;
        options.file_size_limit = 64 << 10;

        const RunResult result = folder.run({ "-fic", "in.mov" }, options);

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.standard_output,
            extraction_header("in.mov", "out000.jpg") + size_line(concatenated(images).size()) + cannot_write
                + cannot_write + summary(3));
        EXPECT_EQ(list_folder(folder.work()), expected_files) << "no partial image, no temporary file";
        EXPECT_TRUE(read_file(folder.path("out000.jpg")) == images[0]);
        EXPECT_TRUE(read_file(folder.path("out001.jpg")) == images[2]);
        EXPECT_TRUE(read_file(folder.path("out002.jpg")) == images[4]);
        if (earlier_files) {
            EXPECT_EQ(read_file(folder.path("out003.jpg")), "earlier 3");
            EXPECT_EQ(read_file(folder.path("out004.jpg")), "earlier 4");
        }
    }
}

} // namespace
