// However many workers write the images, a run prints the same lines, leaves the same
// names with the same bytes and ends with the same status as a run on one processor.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "run_karvel.h"

namespace {

// One small image that differs from the others, by its `index`.
std::string numbered_image(int index)
{
    return bytes("FF D8 FF") + std::to_string(index) + std::string(static_cast<std::size_t>(index % 50), 'w')
        + bytes("FF D9");
}

// `count` small images that differ from each other, every seventh one after a start
// that is cut short, so that warnings stand between them; with `console_filler` before
// the image `held_at`, unless that is -1.
std::string numbered_images(int count, int held_at = -1)
{
    std::string input;
    for (int index = 0; index < count; ++index) {
        if (index == held_at)
            input += console_filler();
        if (index % 7 == 3)
            input += bytes("FF D8 FF 00 00");
        input += numbered_image(index);
    }
    return input;
}

struct WorkerCase {
    const char* what;
    int image_count;
    std::string input_name;
    std::string reference_name;
    std::function<void(const ScratchFolder&)> prepare;
    /// The image before which the runs are held, waiting on a console that the test does
    /// not read, until the workers have staged the image `staged_first`; -1: not held.
    int held_at = -1;
    int staged_first = -1;
};

// Everything a run leaves: its console, its status, and every name with what it is: a
// folder, a link, or a file with its bytes.
std::string everything_left(const ScratchFolder& folder, const RunResult& result)
{
    std::string left = result.standard_output + "status " + std::to_string(result.exit_status) + "\n";
    for (const std::string& name : list_folder(folder.work())) {
        struct stat status;
        lstat(folder.path(name).c_str(), &status);
        if (S_ISDIR(status.st_mode))
            left += name + "/\n";
        else if (S_ISLNK(status.st_mode))
            left += name + " (a link)\n";
        else
            left += name + ": " + read_file(folder.path(name)) + "\n";
    }
    return left;
}

TEST(Workers, ManyWorkersLeaveWhatOneLeaves)
{
    const auto nothing = [](const ScratchFolder&) {};
    const std::vector<WorkerCase> cases = {
        { "fresh folder", 300, "in.mov", "out000.jpg", nothing },
        { "earlier files under two names", 300, "in.mov", "out000.jpg",
            [](const ScratchFolder& folder) {
                write_bytes(folder.path("out050.jpg"), "earlier");
                write_bytes(folder.path("out051.jpg"), "earlier too");
            } },
        { "every name taken by an earlier file, a folder under one of them", 300, "in.mov", "out000.jpg",
            [](const ScratchFolder& folder) {
                for (int index = 0; index < 300; ++index) {
                    const std::string number = std::to_string(1000 + index).substr(1);
                    if (index == 120)
                        mkdir(folder.path("out" + number + ".jpg").c_str(), 0700);
                    else
                        write_bytes(folder.path("out" + number + ".jpg"), "earlier " + number);
                }
            } },
        { "every name a link to one file", 300, "in.mov", "out000.jpg",
            [](const ScratchFolder& folder) {
                write_bytes(folder.path("target.jpg"), "earlier");
                for (int index = 0; index < 300; ++index)
                    ASSERT_EQ(symlink("target.jpg",
                                  folder.path("out" + std::to_string(1000 + index).substr(1) + ".jpg").c_str()),
                        0);
            } },
        { "a folder under a name", 300, "in.mov", "out000.jpg",
            [](const ScratchFolder& folder) { mkdir(folder.path("out100.jpg").c_str(), 0700); } },
        // Image 3 goes through the link to out007.jpg, which image 7 may not replace: many
        // workers have staged image 7 by the time that image 3 is saved.
        { "a link to a later name that holds nothing yet", 300, "in.mov", "out000.jpg",
            [](const ScratchFolder& folder) { ASSERT_EQ(symlink("out007.jpg", folder.path("out003.jpg").c_str()), 0); },
            3, 7 },
        { "sequence runs out", 300, "in.mov", "out0.jpg", nothing },
        { "sequence runs into the input", 300, "o150.bin", "o000.bin", nothing },
        { "more images than one batch, an earlier file in the second", 5000, "in.mov", "out0000.jpg",
            [](const ScratchFolder& folder) { write_bytes(folder.path("out4500.jpg"), "earlier"); } },
    };
    for (const WorkerCase& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        std::vector<std::string> results;
        for (const int cpu_limit : { 1, 1024 }) {
            const ScratchFolder folder;
            write_bytes(folder.path(test_case.input_name), numbered_images(test_case.image_count, test_case.held_at));
            test_case.prepare(folder);
            RunOptions options;
            options.cpu_limit = cpu_limit;
            const std::vector<std::string> words = { "-fic", test_case.input_name, "-foc", test_case.reference_name };

            RunResult result;
            if (test_case.held_at < 0) {
                result = folder.run(words, options);
            } else {
                HeldConsole console;
                const StartedRun started = console.start(folder, words, options);
                if (cpu_limit > 1 && run_cpus() > 1) {
                    EXPECT_TRUE(console.wait_until_full());
                    EXPECT_TRUE(eventually([&] {
                        return open_files_of_length(started.process, numbered_image(test_case.staged_first).size()) > 0;
                    })) << "the workers have staged image "
                        << test_case.staged_first;
                }
                const std::string printed = console.let_go();
                result = ScratchFolder::finish(started);
                result.standard_output = printed;
            }

            results.push_back(everything_left(folder, result));
        }
        EXPECT_TRUE(results[0] == results[1]) << "one worker:\n"
                                              << results[0].substr(0, 2000) << "\nmany:\n"
                                              << results[1].substr(0, 2000);
    }
}

// The images are written by up to one thread for each processor, fewer for small images,
// whose new names would only queue for their folder. Each run is held at its eighth
// image, waiting on a console that the test does not read, while the test counts its
// threads, against those of a run of one image, which has one thread that writes: far
// more images follow than the threads stage ahead, so that each of them waits for room.
TEST(Workers, OnePerProcessorFewerForSmallImages)
{
    const auto threads_of = [](std::size_t image_length, int image_count) {
        std::vector<std::string> images;
        for (int index = 0; index < image_count; ++index)
            images.push_back(image_of(image_length, static_cast<char>('a' + index % 26)));
        const auto held_at = images.begin() + std::min(image_count - 1, 8);
        const ScratchFolder folder(memory_folder());
        write_bytes(folder.path("in.mov"),
            concatenated({ images.begin(), held_at }) + console_filler() + concatenated({ held_at, images.end() }));
        HeldConsole console;
        const StartedRun started = console.start(folder, { "-fic", "in.mov", "-foc", "out0000.jpg" });
        EXPECT_TRUE(console.wait_until_full()) << "the run waits at its eighth image";
        const std::size_t threads = list_folder("/proc/" + std::to_string(started.process) + "/task").size();
        console.let_go();
        EXPECT_EQ(ScratchFolder::finish(started).exit_status, 0);
        return static_cast<int>(threads);
    };
    const int image_count = 200;
    const int others = threads_of(100, 1) - 1;
    const int for_large_images = threads_of(256 << 10, image_count) - others;
    const int for_small_images = threads_of(100, image_count) - others;
    std::printf("%d processors: %d threads write large images, %d small ones\n", run_cpus(), for_large_images,
        for_small_images);

    EXPECT_EQ(for_large_images, run_cpus()) << "one for each processor";
    EXPECT_GE(for_small_images, 1);
    EXPECT_LE(for_small_images, for_large_images);
    // Small images keep four threads busy; on a machine of up to four processors every
    // run has one for each.
    if (run_cpus() > 4) {
        EXPECT_LT(for_small_images, for_large_images) << "fewer for small images";
    }
}

} // namespace
