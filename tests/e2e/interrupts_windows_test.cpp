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

// Ctrl-C is pressed while the run is held half-way, waiting on a console that the test
// does not read; then the test reads it. The run stops at the next image, before it has
// saved the rest, whose saving takes far longer than the console's handler takes to come.
TEST(Interrupts, CtrlCEndsTheRunBetweenWholeImagesWithStatus130)
{
    const int image_count = 5000;
    const int held_at = image_count / 2;
    std::vector<std::string> images;
    std::string input;
    for (int number = 0; number < image_count; ++number) {
        images.push_back(numbered_image(4096, number));
        if (number == held_at)
            input += console_filler();
        input += images.back();
    }
    std::string console_so_far = extraction_header("in.mov", "out0000.jpg") + size_line(input.size());
    for (int warning = 0; warning < console_filler_warnings; ++warning)
        console_so_far += fragment_warning;
    const ScratchFolder folder;
    write_bytes(folder.path("in.mov"), input);
    HeldConsole console;

    const StartedRun started = console.start(folder, { "-fic", "in.mov", "-foc", "out0000.jpg" });
    ASSERT_TRUE(console.wait_until_full()) << "the run waits half-way";
    press_ctrl_c();
    const std::string printed = console.let_go();
    const RunResult result = ScratchFolder::finish(started);

    EXPECT_EQ(result.exit_status, 130);
    EXPECT_TRUE(printed == console_so_far)
        << "the console lines so far, and no summary: " << printed.size() << " bytes";
    const std::vector<std::string> left = list_folder(folder.work());
    ASSERT_GE(left.size(), static_cast<std::size_t>(held_at + 1)) << "the images before the hold are saved";
    EXPECT_LT(left.size(), static_cast<std::size_t>(image_count + 1)) << "the run stopped";
    EXPECT_EQ(left.front(), "in.mov");
    for (std::size_t index = 1; index < left.size(); ++index) {
        const int number = static_cast<int>(index - 1);
        ASSERT_EQ(left[index], name_of(number)) << "no temporary file, no gap";
        EXPECT_TRUE(read_file(folder.path(left[index])) == images[index - 1]) << left[index] << " is whole";
    }
}

} // namespace
