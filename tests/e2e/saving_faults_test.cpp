// Faults of the saving that a user meets at the edges of a run: standard files that the
// run starts without, a shortage of memory, a file that the run saved and another
// program deleted, a name changed under a replacement, names in many folders under a
// small limit of open files, and a FUSE file system that is interrupted, fills up or
// fails a flush. Each is made real: a closed descriptor, an address-space limit, a
// rename held back by strace, a FUSE file system.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "run_karvel.h"

namespace {

// `count` images of different lengths and fillings, each after `fragments` starts that
// a new start cuts short, so that the run prints that many warnings before each image.
std::string images_after_fragments(int count, int fragments, std::vector<std::string>& images)
{
    std::string input;
    for (int index = 0; index < count; ++index) {
        for (int fragment = 0; fragment < fragments; ++fragment)
            input += bytes("FF D8 FF 00");
        images.push_back(image_of(100 + static_cast<std::size_t>(index % 50), static_cast<char>(1 + index % 200)));
        input += images.back();
    }
    return input;
}

// The name of image `index` under out0000.jpg and on.
std::string name_of_image(std::size_t index)
{
    char name[32];
    std::snprintf(name, sizeof name, "out%04zu.jpg", index);
    return name;
}

// `folder` holds each of `images` whole under its name, and nothing else but `kept`.
void expect_every_image_whole(
    const std::string& folder, const std::vector<std::string>& images, const std::vector<std::string>& kept)
{
    std::vector<std::string> expected_names = kept;
    for (std::size_t index = 0; index < images.size(); ++index)
        expected_names.push_back(name_of_image(index));
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(list_folder(folder), expected_names);
    int not_whole = 0;
    for (std::size_t index = 0; index < images.size(); ++index)
        not_whole += read_file(folder + "/" + name_of_image(index)) == images[index] ? 0 : 1;
    EXPECT_EQ(not_whole, 0) << "images that are not their image alone";
}

// A console that the run starts without: the shell closes the standard files named in
// `closing` ("<&- >&-") before it runs the program. No file that the run opens may take
// their numbers, or the warning lines would be written into an image.
TEST(SavingFaults, StandardFilesClosedAtStartGetNoImageBytes)
{
    std::vector<std::string> images;
    // More warning lines in one batch than the console's buffer of 1 MiB holds, so that
    // the console writes while the images' files are open.
    const std::string input = images_after_fragments(8192, 6, images);
    for (const std::string closing : { ">&-", "<&- >&-", "<&- >&- 2>&-" }) {
        SCOPED_TRACE(closing);
        const ScratchFolder folder;
        write_bytes(folder.path("in.bin"), input);
        RunOptions options;
        options.wrapper = { "/bin/sh", "-c", "exec \"$0\" \"$@\" " + closing };

        const RunResult result = folder.run({ "-fic", "in.bin", "-foc", "out0000.jpg" }, options);

        EXPECT_EQ(result.exit_status, 0) << "the console's lines go nowhere, and fail nothing";
        expect_every_image_whole(folder.work(), images, { "in.bin" });
    }
}

} // namespace
