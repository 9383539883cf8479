// Ctrl-C on Windows ends a run between whole images: the console lines so far are
// written, no partial image is left, and the exit status is 130.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run_karvel.h"

namespace {

std::string name_of(int number)
{
    char name[16];
    std::snprintf(name, sizeof name, "out%04d.jpg", number);
    return name;
}

// An image of `length` bytes filled with its own name, so that every image differs.
std::string numbered_image(std::size_t length, int number)
{
    std::string image = bytes("FF D8 FF");
    while (image.size() + 2 < length)
        image += name_of(number);
    image.resize(length - 2);
    return image + bytes("FF D9");
}

// Ctrl-C is pressed once the first image has its name. A trial in which the run had
// saved every image by then tells nothing: the trials go on until Ctrl-C comes while
// the run saves, at most five.
TEST(Interrupts, CtrlCEndsTheRunBetweenWholeImagesWithStatus130)
{
    const int image_count = 5000;
    std::vector<std::string> images;
    std::string input;
    for (int number = 0; number < image_count; ++number) {
        images.push_back(numbered_image(4096, number));
        input += images.back();
    }
    const int most_trials = 5;
    int trial = 0;
    bool landed = false;
    for (; !landed && trial < most_trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const ScratchFolder folder;
        write_bytes(folder.path("in.mov"), input);

        const StartedRun started = folder.start({ "-fic", "in.mov", "-foc", "out0000.jpg" });
        while (GetFileAttributesA(folder.path("out0000.jpg").c_str()) == INVALID_FILE_ATTRIBUTES)
            Sleep(1);
        press_ctrl_c();
        const RunResult result = ScratchFolder::finish(started);

        landed = result.exit_status != 0;
        if (!landed) {
            EXPECT_EQ(list_folder(folder.work()).size(), static_cast<std::size_t>(image_count + 1))
                << "a run that ended before Ctrl-C saved everything";
            continue;
        }
        EXPECT_EQ(result.exit_status, 130);
        EXPECT_EQ(result.standard_output, extraction_header("in.mov", "out0000.jpg") + size_line(input.size()))
            << "the console lines so far, and no summary";
        const std::vector<std::string> left = list_folder(folder.work());
        ASSERT_GE(left.size(), 2U);
        EXPECT_LT(left.size(), static_cast<std::size_t>(image_count + 1)) << "the run stopped";
        EXPECT_EQ(left.front(), "in.mov");
        for (std::size_t index = 1; index < left.size(); ++index) {
            const int number = static_cast<int>(index - 1);
            ASSERT_EQ(left[index], name_of(number)) << "no temporary file, no gap";
            EXPECT_TRUE(read_file(folder.path(left[index])) == images[index - 1]) << left[index] << " is whole";
        }
    }
    EXPECT_TRUE(landed) << "in " << most_trials << " trials the run had always saved every image before Ctrl-C";
    std::printf("%d trial(s) until Ctrl-C came while the run saved\n", trial);
}

} // namespace
