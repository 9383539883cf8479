// What a run does when its load goes wrong halfway: the input on a FUSE file system
// (halfway_read_fs.py) whose reads of the second half fail, or wait while an interrupt
// comes. Images of the first half are already in memory by then; none of them is
// written, and a file that an earlier run left under the first name stays as it was.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "run_karvel.h"

namespace {

// Twelve images of 4 MiB: a load that several threads share, with images on both sides
// of the middle.
std::vector<std::string> input_images()
{
    std::vector<std::string> images;
    for (char tag = 'a'; tag < 'm'; ++tag)
        images.push_back(image_of(4 << 20, tag));
    return images;
}

// Why this machine cannot mount a FUSE file system of the test's own, or "".
std::string fuse_unavailable()
{
    if (!is_root() || access("/dev/fuse", F_OK) != 0 || !shell("/usr/bin/python3 -c 'import fusepy'"))
        return "a FUSE file system of the test's own needs root, /dev/fuse and python3-fusepy";
    return "";
}

// Serves `input` as MOUNT/input on a halfway_read_fs.py in `mode` ("fail" or "hold"),
// mounted on the new folder `mode` of `folder` with its control files in the folder
// "control", and unmounted with `storage`. Returns the mount point, or "" when it did not
// come up (`storage.failure()` says why).
std::string serve_input_halfway(
    const ScratchFolder& folder, Storage& storage, const std::string& input, const std::string& mode)
{
    write_bytes(folder.path("source.bin"), input);
    make_folder(folder.path("control"));
    const std::string mount_point = folder.path(mode);
    const bool served = storage.folder_at(mode)
        && storage.run("setsid /usr/bin/python3 " KARVEL_HALFWAY_READ_FS " " + shell_word(mount_point) + " "
                + shell_word(folder.path("source.bin")) + " " + mode + " " + shell_word(folder.path("control"))
                + " > /dev/null 2>&1 &",
            "umount " + shell_word(mount_point))
        && eventually(
            [&] { return read_file("/proc/self/mountinfo").find(" " + mount_point + " ") != std::string::npos; });
    return served ? mount_point : "";
}

// An output folder holding what an earlier run left under the first name.
struct EarlierOutput {
    explicit EarlierOutput(const ScratchFolder& folder)
        : path(folder.path("frames"))
    {
        make_folder(path);
        write_bytes(path + "/out000.jpg", earlier_image);
        stat((path + "/out000.jpg").c_str(), &before);
    }
    // Whether the folder holds that file alone, the same file with the same bytes.
    void expect_unchanged() const
    {
        EXPECT_EQ(list_folder(path), std::vector<std::string> { "out000.jpg" });
        EXPECT_TRUE(read_file(path + "/out000.jpg") == earlier_image) << "the earlier file's bytes changed";
        struct stat after;
        ASSERT_EQ(stat((path + "/out000.jpg").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the earlier file was replaced";
    }
    const std::string earlier_image = image_of(100, 'z');
    std::string path;
    struct stat before { };
};

TEST(Loading, AReadThatFailsHalfwayWritesNoImageAndReplacesNone)
{
    if (const std::string reason = fuse_unavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    const ScratchFolder folder(memory_folder());
    Storage storage(folder);
    const std::string input = concatenated(input_images());
    const std::string mount_point = serve_input_halfway(folder, storage, input, "fail");
    ASSERT_NE(mount_point, "") << storage.failure();
    const EarlierOutput output(folder);

    const RunResult result = folder.run({ "-fic", mount_point + "/input", "-foc", output.path + "/out000.jpg" });

    EXPECT_EQ(result.standard_output,
        extraction_header(mount_point + "/input", output.path + "/out000.jpg") + size_line(input.size()) + cannot_read
            + summary(0));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 1);
    output.expect_unchanged();
}

// Lets the held reads of a halfway_read_fs.py go when the test ends, however it ends,
// so that the run and the file system can finish.
struct HeldReads {
    explicit HeldReads(std::string control_folder)
        : control(std::move(control_folder))
    {
    }
    ~HeldReads() { let_go(); }
    void let_go() const { write_bytes(control + "/go", ""); }
    // The thread of `process` that waits in a held read, once one does; "" when none
    // came within `hang_seconds` or the one that did is no thread of `process`.
    std::string waiting_reader(pid_t process) const
    {
        if (!eventually([&] { return access((control + "/held").c_str(), F_OK) == 0; }))
            return "";
        const std::string thread = "/proc/" + std::to_string(process) + "/task/" + read_file(control + "/held");
        return access(thread.c_str(), F_OK) == 0 ? thread : "";
    }
    std::string control;
};

// The state letter of the thread whose folder in /proc is `thread` ('S' while it sleeps
// in a call).
char thread_state(const std::string& thread)
{
    const std::string stat = read_file(thread + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

TEST(Loading, AnInterruptDuringTheLoadEndsTheRunWithNoImage)
{
    if (const std::string reason = fuse_unavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    if (const std::string reason = held_watcher_unavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    for (const int signal_number : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(strsignal(signal_number));
        const ScratchFolder folder(memory_folder());
        Storage storage(folder);
        const std::string input = concatenated(input_images());
        const std::string mount_point = serve_input_halfway(folder, storage, input, "hold");
        ASSERT_NE(mount_point, "") << storage.failure();
        const HeldReads held(folder.path("control"));
        const EarlierOutput output(folder);
        RunOptions options;
        options.time_limit_seconds = hang_seconds;

        const StartedRun started
            = folder.start({ "-fic", mount_point + "/input", "-foc", output.path + "/out000.jpg" }, options);
        const std::string reader = held.waiting_reader(started.process);
        ASSERT_NE(reader, "") << "a thread of the run reads the second half";
        EXPECT_EQ(thread_state(reader), 'S') << "the reader waits in its read";
        HeldWatcher watcher(started.process, signal_number);
        ASSERT_EQ(watcher.failure(), "");
        held.let_go();
        EXPECT_TRUE(watcher.wait_for_the_release()) << "the run ends by the interrupt once the load is done";
        const RunResult result = ScratchFolder::finish(started);

        EXPECT_EQ(result.exit_status, -signal_number);
        EXPECT_EQ(result.standard_output,
            extraction_header(mount_point + "/input", output.path + "/out000.jpg") + size_line(input.size()))
            << "the console is flushed, and has no summary";
        output.expect_unchanged();
    }
}

} // namespace
