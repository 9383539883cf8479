// What the process does about the signals and the console around the images: an
// interrupt ends a run however the run waits (for a reader, for its input), leaving
// only whole images; an interrupt that the caller blocks or ignores
// does not stop it; a file-size limit fails the images over it and no other; a console
// pipe that does not block gets every line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "run_karvel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sends `signal_number` to `started` and waits for it to end. How long it took is
// printed, for the reader of a slow run; only the exit status judges it.
RunResult interrupt(const StartedRun& started, int signal_number)
{
    const auto sent = Clock::now();
    kill(started.process, signal_number);
    const RunResult result = ScratchFolder::finish(started);
    std::printf("the run ended %.3f s after %s\n", std::chrono::duration<double>(Clock::now() - sent).count(),
        strsignal(signal_number));
    return result;
}

TEST(Interrupts, EndARunThatWritesToAFifoNobodyReads)
{
    const std::vector<std::string> images = { image_of(1000, 'a'), image_of(1 << 20, 'b'), image_of(1000, 'c') };
    const ScratchFolder folder;
    write_bytes(folder.path("in.mov"), concatenated(images));
    const HeldFifo fifo(folder.path("out001.jpg"));

    RunOptions options;
    options.time_limit_seconds = hang_seconds;

    const StartedRun started = folder.start({ "-fic", "in.mov" }, options);
    ASSERT_TRUE(readable(fifo.descriptor())) << "the second image goes into the FIFO";
    char first_bytes[4096];
    ASSERT_GT(read(fifo.descriptor(), first_bytes, sizeof first_bytes), 0);
    ASSERT_TRUE(fifo.wait_until_full()) << "then the reader stops reading";
    const RunResult result = interrupt(started, SIGINT);

    EXPECT_EQ(result.exit_status, -SIGINT) << "-SIGALRM: the run waited on for the reader";
    EXPECT_EQ(
        result.standard_output, extraction_header("in.mov", "out000.jpg") + size_line(concatenated(images).size()))
        << "the console is flushed";
    EXPECT_EQ(list_folder(folder.work()), (std::vector<std::string> { "in.mov", "out000.jpg", "out001.jpg" }));
    expect_only_whole_images(folder, images, { "in.mov", "out001.jpg" });
}

TEST(Interrupts, EndARunWhoseConsoleNobodyReads)
{
    // The warnings before the first image outgrow the console's buffer and the pipe.
    const int warning_count = 40000;
    const std::vector<std::string> images = { image_of(1000, 'a'), image_of(1000, 'b') };
    std::string input;
    for (int warning = 0; warning < warning_count; ++warning)
        input += bytes("FF D8 FF 00");
    input += concatenated(images);
    std::string whole_console = extraction_header("in.mov", "out000.jpg") + size_line(input.size());
    for (int warning = 0; warning < warning_count; ++warning)
        whole_console += fragment_warning;
    const ScratchFolder folder;
    write_bytes(folder.path("in.mov"), input);
    int console[2];
    ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
    RunOptions options;
    options.standard_output_descriptor = console[1];
    options.time_limit_seconds = hang_seconds;

    const StartedRun started = folder.start({ "-fic", "in.mov" }, options);
    close(console[1]);
    ASSERT_TRUE(eventually([&] { return pipe_full(console[0]); }));
    const RunResult result = interrupt(started, SIGINT);
    const std::string arrived = drain(console[0]);
    close(console[0]);

    EXPECT_EQ(result.exit_status, -SIGINT) << "-SIGALRM: the run waited on for the reader";
    EXPECT_EQ(arrived, whole_console.substr(0, arrived.size())) << "what arrived is the start of the console";
    expect_only_whole_images(folder, images, { "in.mov" });
}

// Reads of a device in this control group are held to `bytes_per_second`, for as long
// as the test runs: version 2 of control groups has io.max, version 1 the blkio
// controller's throttle. `ready` is false where neither can be had.
struct ThrottledGroup {
    ThrottledGroup(dev_t device, std::uint64_t bytes_per_second)
    {
        const std::string device_number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
        // Named after the device, which no other test holds meanwhile: every test
        // program is process 1 of its own namespace, so its number tells none apart.
        const std::string name = "/karvel-test-loop" + std::to_string(minor(device));
        if (read_text("/sys/fs/cgroup/cgroup.controllers").find("io") != std::string::npos) {
            folder = "/sys/fs/cgroup" + name;
            ready = write_text("/sys/fs/cgroup/cgroup.subtree_control", "+io") && mkdir(folder.c_str(), 0700) == 0
                && write_text(folder + "/io.max", device_number + " rbps=" + std::to_string(bytes_per_second));
        } else if (access("/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device", F_OK) == 0) {
            folder = "/sys/fs/cgroup/blkio" + name;
            ready = mkdir(folder.c_str(), 0700) == 0
                && write_text(
                    folder + "/blkio.throttle.read_bps_device", device_number + " " + std::to_string(bytes_per_second));
        }
    }
    ~ThrottledGroup()
    {
        if (!folder.empty())
            rmdir(folder.c_str());
    }
    static std::string read_text(const std::string& path)
    {
        std::FILE* file = std::fopen(path.c_str(), "r");
        char text[256] = "";
        if (file != nullptr) {
            if (std::fgets(text, sizeof text, file) == nullptr)
                text[0] = '\0';
            std::fclose(file);
        }
        return text;
    }
    static bool write_text(const std::string& path, const std::string& text)
    {
        const int file = open(path.c_str(), O_WRONLY);
        const bool written = file >= 0 && write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (file >= 0)
            close(file);
        return written;
    }
    std::string folder;
    bool ready = false;
};

// A loop device attached to the file `image` for as long as the test runs; `number` is
// 0 where none can be had. The last close of a block device waits for the reads still
// in flight, which at a throttled rate takes seconds that no program can save: the test
// holds the device open as well once the run has opened it, so that the end it waits
// for is the run's own, and closes it after the throttle is gone.
struct LoopDevice {
    LoopDevice(const ScratchFolder& folder, const std::string& image)
        : storage(folder)
        , name(storage.attach(image))
    {
        struct stat status;
        if (!name.empty() && stat(name.c_str(), &status) == 0)
            number = status.st_rdev;
    }
    ~LoopDevice()
    {
        if (held_open >= 0)
            close(held_open);
    }
    void hold_open() { held_open = open(name.c_str(), O_RDONLY | O_CLOEXEC); }
    Storage storage;
    std::string name;
    dev_t number = 0;
    int held_open = -1;
};

TEST(Interrupts, EndARunThatWaitsForASlowInput)
{
    if (!is_root())
        GTEST_SKIP() << "attaching a loop device and throttling its reads needs root";
    // 32 MiB at 256 KiB/s: a load of 128 s, more than the time limit, so that a run
    // that waits for the whole input before it heeds the interrupt is ended by the limit.
    std::vector<std::string> images;
    for (char tag = 'a'; tag < 'i'; ++tag)
        images.push_back(image_of(4 << 20, tag));
    const ScratchFolder folder;
    write_bytes(folder.path("disk.img"), concatenated(images));
    LoopDevice device(folder, "disk.img");
    if (device.number == 0)
        GTEST_SKIP() << "this machine cannot attach a loop device (needs losetup and the loop driver)";
    const ThrottledGroup throttled(device.number, 256 << 10);
    if (!throttled.ready)
        GTEST_SKIP() << "this machine has no control group that throttles reads (io.max, or blkio of version 1)";
    RunOptions options;
    options.control_group = throttled.folder;
    options.time_limit_seconds = hang_seconds;

    const StartedRun started = folder.start({ "-fic", device.name }, options);
    ASSERT_TRUE(eventually([&] { return has_open(started.process, device.name); }));
    device.hold_open();
    const RunResult result = interrupt(started, SIGHUP);

    EXPECT_EQ(result.exit_status, -SIGHUP) << "-SIGALRM: the run waited for its input";
    EXPECT_EQ(
        result.standard_output, extraction_header(device.name, "out000.jpg") + size_line(concatenated(images).size()))
        << "the console is flushed";
    EXPECT_EQ(list_folder(folder.work()), std::vector<std::string> { "disk.img" }) << "no image was written";
}

TEST(Interrupts, OneThatTheCallerBlocksOrIgnoresDoesNotStopTheRun)
{
    // The second image, four times what the pipe holds, goes into a FIFO that the test
    // empties only once the pipe is full and the run has dealt with the signal, so the
    // signal surely comes while the run waits, and a run that heeded it would stop.
    const std::vector<std::string> images = { image_of(1000, 'a'), image_of(256 << 10, 'b'), image_of(1000, 'c') };
    struct Case {
        const char* what;
        int ignored_signal;
        int blocked_signal;
    };
    const Case cases[] = {
        { "SIGHUP ignored, as under nohup", SIGHUP, 0 },
        { "SIGINT ignored, as in a script's background job", SIGINT, 0 },
        { "SIGTERM blocked", 0, SIGTERM },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const ScratchFolder folder;
        write_bytes(folder.path("in.mov"), concatenated(images));
        HeldFifo fifo(folder.path("out001.jpg"));
        RunOptions options;
        options.ignored_signal = row.ignored_signal;
        options.blocked_signal = row.blocked_signal;

        const StartedRun started = folder.start({ "-fic", "in.mov" }, options);
        ASSERT_TRUE(fifo.wait_until_full()) << "the second image fills the FIFO";
        const int signal_number = row.ignored_signal != 0 ? row.ignored_signal : row.blocked_signal;
        kill(started.process, signal_number);
        ASSERT_TRUE(eventually([&] { return signal_settled(started.process, signal_number); }));
        EXPECT_FALSE(has_ended(started.process)) << "the signal came while the run waited for the FIFO";
        const std::string through_the_fifo = fifo.let_go();
        const RunResult result = ScratchFolder::finish(started);

        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.standard_output,
            extraction_header("in.mov", "out000.jpg") + size_line(concatenated(images).size()) + summary(3));
        EXPECT_TRUE(through_the_fifo == images[1]);
        EXPECT_EQ(list_folder(folder.work()),
            (std::vector<std::string> { "in.mov", "out000.jpg", "out001.jpg", "out002.jpg" }));
        expect_only_whole_images(folder, images, { "in.mov", "out001.jpg" });
    }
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
