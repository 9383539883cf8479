// However many workers write the images, a run prints the same lines, leaves the same
// names with the same bytes and ends with the same status as a run on one processor.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "run_karvel.h"

namespace {

// `count` small images that differ from each other, every seventh one after a start
// that is cut short, so that warnings stand between them.
std::string numbered_images(int count)
{
    std::string input;
    for (int index = 0; index < count; ++index) {
        if (index % 7 == 3)
            input += bytes("FF D8 FF 00 00");
        input += bytes("FF D8 FF") + std::to_string(index) + std::string(static_cast<std::size_t>(index % 50), 'w')
            + bytes("FF D9");
    }
    return input;
}

struct WorkerCase {
    const char* what;
    int image_count;
    std::string input_name;
    std::string reference_name;
    std::function<void(const ScratchFolder&)> prepare;
    int trials = 1; ///< Runs of each kind, for a case that workers get wrong only at some timings.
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
        // Image 3 goes through the link to out007.jpg, which image 7 replaces later.
        { "a link to a later name that holds nothing yet", 300, "in.mov", "out000.jpg",
            [](const ScratchFolder& folder) { ASSERT_EQ(symlink("out007.jpg", folder.path("out003.jpg").c_str()), 0); },
            20 },
        { "sequence runs out", 300, "in.mov", "out0.jpg", nothing },
        { "sequence runs into the input", 300, "o150.bin", "o000.bin", nothing },
        { "more images than one batch, an earlier file in the second", 5000, "in.mov", "out0000.jpg",
            [](const ScratchFolder& folder) { write_bytes(folder.path("out4500.jpg"), "earlier"); } },
    };
    for (const WorkerCase& test_case : cases) {
        for (int trial = 0; trial < test_case.trials; ++trial) {
            SCOPED_TRACE(std::string(test_case.what) + ", trial " + std::to_string(trial));
            std::vector<std::string> results;
            for (const int cpu_limit : { 1, 1024 }) {
                const ScratchFolder folder;
                write_bytes(folder.path(test_case.input_name), numbered_images(test_case.image_count));
                test_case.prepare(folder);
                RunOptions options;
                options.cpu_limit = cpu_limit;

                const RunResult result
                    = folder.run({ "-fic", test_case.input_name, "-foc", test_case.reference_name }, options);

                results.push_back(everything_left(folder, result));
            }
            EXPECT_TRUE(results[0] == results[1]) << "one worker:\n"
                                                  << results[0].substr(0, 2000) << "\nmany:\n"
                                                  << results[1].substr(0, 2000);
        }
    }
}

} // namespace
