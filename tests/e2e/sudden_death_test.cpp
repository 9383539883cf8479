// A run that dies without a chance to clean up (SIGKILL, as from the OOM killer or a
// container's stop; a signal the program does not hold back, such as SIGUSR1) leaves,
// on file systems with unnamed files, no part of an image under any name: every file
// under an image name is a whole image of the input at its place in the sequence, or
// the file that was there before; a hidden file beside it is a whole image too. Images
// get their names in order, so what a death leaves is a run of whole images from the
// first on. The console keeps what the batches committed before the death printed.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run_karvel.h"

namespace {

// An image of `length` bytes, told apart from the others of a test by `tag`.
std::string image_of(std::size_t length, int tag)
{
    std::string image = bytes("FF D8 FF") + std::to_string(tag) + ":";
    image.append(length - image.size() - 2, static_cast<char>('a' + tag % 26));
    return image + bytes("FF D9");
}

// The output name of the image `index`.
std::string name_of(int index)
{
    char name[32];
    std::snprintf(name, sizeof name, "out%04d.jpg", index);
    return name;
}

// What a user had under the name of the image `index` before the run.
std::string earlier_file(int index) { return "an earlier file under " + name_of(index); }

struct DeathCase {
    const char* what;
    int image_count;
    std::size_t image_length;
    bool earlier_files; ///< Every name holds a file of the user's before the run.
    int signal_number;
    int trials; ///< Runs ended at random moments.
};

std::vector<std::string> images_of(const DeathCase& death)
{
    std::vector<std::string> images;
    for (int index = 0; index < death.image_count; ++index)
        images.push_back(image_of(death.image_length + static_cast<std::size_t>(index % 7) * 100, index));
    return images;
}

// Empties `folder` and, for a case with earlier files, puts one under every name.
void prepare_output(const std::string& folder, const DeathCase& death)
{
    for (const std::string& name : list_folder(folder))
        unlink((folder + "/" + name).c_str());
    if (death.earlier_files) {
        for (int index = 0; index < death.image_count; ++index)
            write_bytes(folder + "/" + name_of(index), earlier_file(index));
    }
}

// Waits until the run `process` writes its first image (it prints nothing before a whole
// batch is saved), or ends.
void wait_for_first_output(pid_t process)
{
    eventually([process] { return bytes_written_by(process) > 0 || has_ended(process); });
}

// What a run left in its output folder.
struct Left {
    int images = 0; ///< Whole images under their names.
    int faults = 0; ///< Names and hidden files that hold anything else, and images out of order.
};

// Checks what a run into `folder` left: whole images from the first on, then the earlier
// files (or nothing), and under hidden names at most whole images and earlier files.
Left judge_what_is_left(const std::string& folder, const DeathCase& death, const std::vector<std::string>& images)
{
    Left left;
    bool past_the_saved = false;
    for (int index = 0; index < death.image_count; ++index) {
        const std::string path = folder + "/" + name_of(index);
        const std::string& image = images[static_cast<std::size_t>(index)];
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) {
            EXPECT_FALSE(death.earlier_files) << name_of(index) << ": the earlier file is gone";
            left.faults += death.earlier_files ? 1 : 0;
            past_the_saved = true;
            continue;
        }
        const std::string content = read_file(path);
        if (content == image) {
            EXPECT_FALSE(past_the_saved) << name_of(index) << " was saved after an image before it was not";
            left.faults += past_the_saved ? 1 : 0;
            ++left.images;
        } else if (death.earlier_files && content == earlier_file(index)) {
            past_the_saved = true;
        } else {
            ADD_FAILURE() << name_of(index) << " holds " << content.size() << " bytes that are neither image " << index
                          << " (" << image.size() << " bytes) nor the earlier file";
            ++left.faults;
        }
    }
    for (const std::string& name : list_folder(folder)) {
        if (name.size() == name_of(0).size() && name.compare(0, 3, "out") == 0)
            continue;
        // ".out0012.jpg.AbC123": a whole image 12 on its way to its name, or the earlier
        // file that it was exchanged with, on its way out.
        const int index = name.size() > 9 && name[0] == '.' ? std::atoi(name.substr(4, 4).c_str()) : -1;
        const std::string content = index >= 0 && index < death.image_count ? read_file(folder + "/" + name) : "";
        const bool whole = index >= 0 && index < death.image_count
            && (content == images[static_cast<std::size_t>(index)]
                || (death.earlier_files && content == earlier_file(index)));
        EXPECT_TRUE(whole) << name << " is left, and is no whole image of its name nor its earlier file";
        left.faults += whole ? 0 : 1;
    }
    return left;
}

using Microseconds = std::chrono::microseconds::rep;

// Whether the process `process`, a child of another, is gone or a zombie.
bool has_died(pid_t process)
{
    std::FILE* status = std::fopen(("/proc/" + std::to_string(process) + "/stat").c_str(), "r");
    if (status == nullptr)
        return true;
    char state = '?';
    const bool read = std::fscanf(status, "%*d (%*[^)]) %c", &state) == 1;
    std::fclose(status);
    return read && (state == 'Z' || state == 'X');
}

// A run over earlier files gives each image its name by linking its file under a hidden
// name beside the earlier file and renaming it over that. strace holds the rename of the
// middle image, which the run's one loop makes in order; once its hidden name is there,
// the run is killed. What it leaves is the images before, under their names, the earlier
// files after, and the middle image whole under its hidden name.
void expect_killed_at_the_rename(const ScratchFolder& folder, const std::string& output, const DeathCase& death,
    const std::vector<std::string>& images)
{
    const int held = death.image_count / 2;
    write_bytes(folder.path("in.mov"), concatenated(images));
    prepare_output(output, death);
    const std::string renames = "?renameat,renameat2";
    RunOptions options;
    options.wrapper = { "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + renames, "-e",
        "inject=" + renames + ":delay_enter=" + std::to_string(std::uint64_t { hang_seconds } * 1000000)
            + ":when=" + std::to_string(held + 1) };
    const std::string hidden_prefix = "." + name_of(held) + ".";
    const auto hidden_name = [&] {
        for (const std::string& name : list_folder(output)) {
            if (name.compare(0, hidden_prefix.size(), hidden_prefix) == 0)
                return name;
        }
        return std::string();
    };

    const StartedRun traced = folder.start({ "-fic", "in.mov", "-foc", output + "/" + name_of(0) }, options);
    ASSERT_TRUE(eventually([&] { return !hidden_name().empty(); })) << "the run waits to rename image " << held;
    const pid_t program = traced_program(traced);
    ASSERT_GT(program, 0);
    // A tracee that the tracer holds dies of SIGKILL only once the tracer lets go of it,
    // which its own death does; the held rename is not made then.
    kill(program, SIGKILL);
    kill(traced.process, SIGKILL);
    ScratchFolder::finish(traced);
    ASSERT_TRUE(eventually([program] { return has_died(program); })) << "the program is gone";

    EXPECT_EQ(judge_what_is_left(output, death, images).images, held);
    EXPECT_TRUE(read_file(output + "/" + hidden_name()) == images[static_cast<std::size_t>(held)])
        << "the image is whole under its hidden name";
}

class SuddenDeath : public testing::TestWithParam<const char*> { };

// Each case dies once where it is held half-way, waiting on a console that the test does
// not read, with the images after it staged where several workers stage ahead, and then
// in trials at random moments of its saving, which KARVEL_TEST_SEED replays. Every run is
// judged alike, wherever its death came: one that ended before the signal saved all.
TEST_P(SuddenDeath, LeavesOnlyWholeImagesUnderTheirNames)
{
    const std::vector<DeathCase> cases = {
        { "large images, killed", 8, 4 << 20, false, SIGKILL, 6 },
        { "many small images, killed", 600, 1500, false, SIGKILL, 6 },
        { "many small images over earlier files, killed", 600, 1500, true, SIGKILL, 6 },
        { "large images over earlier files, ended by SIGUSR1", 8, 4 << 20, true, SIGUSR1, 6 },
    };
    const ScratchFolder folder(memory_folder());
    const TestFileSystem file_system(folder, GetParam());
    if (!file_system.skip_reason.empty())
        GTEST_SKIP() << file_system.skip_reason;
    const std::string output = file_system.mount_point + "/out";
    make_folder(output);
    const char* given_seed = std::getenv("KARVEL_TEST_SEED");
    const unsigned seed = given_seed != nullptr ? static_cast<unsigned>(std::strtoul(given_seed, nullptr, 10))
                                                : std::random_device {}();
    std::mt19937 random(seed);
    SCOPED_TRACE("random seed " + std::to_string(seed) + " (KARVEL_TEST_SEED)");

    for (const DeathCase& death : cases) {
        SCOPED_TRACE(death.what);
        const std::vector<std::string> images = images_of(death);
        const std::vector<std::string> words = { "-fic", "in.mov", "-foc", output + "/" + name_of(0) };

        {
            SCOPED_TRACE("held half-way");
            const auto held_image = images.begin() + death.image_count / 2;
            write_bytes(folder.path("in.mov"),
                concatenated({ images.begin(), held_image }) + console_filler()
                    + concatenated({ held_image, images.end() }));
            prepare_output(output, death);
            HeldConsole console;
            const StartedRun started = console.start(folder, words);
            ASSERT_TRUE(console.wait_until_full()) << "the run waits half-way";
            kill(started.process, death.signal_number);
            const RunResult result = ScratchFolder::finish(started);

            EXPECT_EQ(result.exit_status, -death.signal_number);
            EXPECT_EQ(judge_what_is_left(output, death, images).images, death.image_count / 2);
        }
        if (death.earlier_files) {
            SCOPED_TRACE("killed between the hidden name and the rename");
            expect_killed_at_the_rename(folder, output, death, images);
        }

        write_bytes(folder.path("in.mov"), concatenated(images));
        // An undisturbed run saves everything and tells how long the saving takes, from
        // its first output to its end: the trials are ended at random moments in there.
        prepare_output(output, death);
        const StartedRun undisturbed = folder.start(words);
        wait_for_first_output(undisturbed.process);
        const auto first_output_at = std::chrono::steady_clock::now();
        ASSERT_EQ(ScratchFolder::finish(undisturbed).exit_status, 0);
        // A first run on a fresh file system can take longer than the later ones: a
        // trial that ends before the signal halves the time the next one may wait.
        auto saving_time
            = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first_output_at);
        ASSERT_EQ(judge_what_is_left(output, death, images).images, death.image_count);

        int ended_by_the_signal = 0;
        int images_left = 0;
        int trials_with_faults = 0;
        for (int trial = 0; trial < death.trials; ++trial) {
            SCOPED_TRACE("trial " + std::to_string(trial));
            prepare_output(output, death);
            const StartedRun started = folder.start(words);
            wait_for_first_output(started.process);
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<Microseconds>(
                0, std::max<Microseconds>(1, saving_time.count()))(random)));
            kill(started.process, death.signal_number);
            const RunResult result = ScratchFolder::finish(started);

            if (result.exit_status == -death.signal_number) {
                ++ended_by_the_signal;
            } else {
                const std::string& console = result.standard_output;
                EXPECT_EQ(result.exit_status, 0)
                    << "a run that ended before the signal saved everything; its console ends:\n"
                    << console.substr(console.size() > 400 ? console.size() - 400 : 0);
                saving_time /= 2;
            }
            const Left left = judge_what_is_left(output, death, images);
            images_left += left.images;
            trials_with_faults += left.faults > 0 ? 1 : 0;
        }
        std::cout << GetParam() << ", " << death.what << ": " << death.trials << " trials at random moments, "
                  << ended_by_the_signal << " ended by the signal, " << images_left << " whole images left in all, "
                  << trials_with_faults << " left a file that is no whole image\n";
    }
}

// Images are saved in batches of 4096. The first batch's images each come after a
// start cut short, so its console is 4096 warnings; the second batch starts with a small
// image and goes on with large ones, the first of which goes into a FIFO that the test
// does not read: the run is killed while it waits there, with the first batch saved.
TEST(SuddenDeath, TheConsoleKeepsTheLinesOfTheBatchesSavedBeforeIt)
{
    const int first_batch = 4096;
    std::string input;
    for (int index = 0; index < first_batch; ++index)
        input += bytes("FF D8 FF 00") + image_of(16, index);
    input += image_of(16, first_batch);
    for (int index = first_batch + 1; index < first_batch + 4; ++index)
        input += image_of(1 << 20, index);
    std::string first_batch_lines;
    for (int index = 0; index < first_batch; ++index)
        first_batch_lines += fragment_warning;
    const ScratchFolder folder(memory_folder());
    write_bytes(folder.path("in.mov"), input);
    HeldFifo held(folder.path(name_of(first_batch + 1)));

    const StartedRun started = folder.start({ "-fic", "in.mov", "-foc", name_of(0) });
    ASSERT_TRUE(held.wait_until_full()) << "the run waits in the second batch";
    kill(started.process, SIGKILL);
    const RunResult result = ScratchFolder::finish(started);

    EXPECT_EQ(result.exit_status, -SIGKILL);
    EXPECT_TRUE(
        result.standard_output == extraction_header("in.mov", name_of(0)) + size_line(input.size()) + first_batch_lines)
        << "the console holds " << result.standard_output.size() << " bytes";
    EXPECT_TRUE(read_file(folder.path(name_of(first_batch))) == image_of(16, first_batch));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SuddenDeath, testing::Values("tmpfs", "ext4", "xfs", "btrfs"),
    [](const testing::TestParamInfo<const char*>& file_system) { return std::string(file_system.param); });

} // namespace
