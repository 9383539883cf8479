// Inputs and outputs that cannot be read or written: the message of each, the status, and what is left.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "run_karvel.h"

namespace {

// Makes a file of `size` bytes by setting its length alone, without writing data, so that on a
// file system with sparse files gigabytes cost next to no disk space. A failed assertion leaves
// only this function, and the calling test goes on.
void make_sparse_file(const std::string& path, off_t size)
{
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, size), 0);
    close(descriptor);
}

#if !defined(_WIN32)
// A file that reports a size of its own but delivers fewer bytes when read, as sysfs
// attributes do; empty when this machine has none.
std::string short_reading_file()
{
    for (const char* candidate : { "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
             "/sys/power/state", "/sys/kernel/uevent_seqnum" }) {
        const int descriptor = open(candidate, O_RDONLY);
        if (descriptor < 0)
            continue;
        // The end offset is the size the file claims. It is -1 when the file cannot seek, and then
        // the file is passed over.
        const off_t reported = lseek(descriptor, 0, SEEK_END);
        // A file longer than this buffer would look short merely because the buffer is full, so
        // candidates have to be small files.
        char buffer[8192];
        // The seek has left the position at the end, so the read names offset 0 itself.
        const ssize_t delivered = reported > 0 ? pread(descriptor, buffer, sizeof buffer, 0) : -1;
        close(descriptor);
        // A read of 0 bytes counts as short too; a failed read does not.
        if (reported > 0 && delivered >= 0 && delivered < reported)
            return candidate;
    }
    return "";
}
#endif

// Where the fault cases that need Linux's special files and devices cannot be made.
const char* const no_linux_special_files
    = "Windows has no FIFOs, /proc, /sys or /dev/full, and symbolic links only with a privilege";

struct InputFailure {
    const char* what;
    // It may first create the input in the scratch folder; the name it returns goes to -fic as it
    // is.
    std::function<std::string(const ScratchFolder&)> make_input; // returns the input name
    std::string expected_lines;
};

void expect_input_failures(const std::vector<InputFailure>& cases)
{
    for (const InputFailure& failure : cases) {
        SCOPED_TRACE(failure.what);
        const ScratchFolder folder;
        const std::string input = failure.make_input(folder);

        const RunResult result = folder.run({ "-fic", input });

        // No size line is expected unless a case lists one: these inputs are refused before their
        // size is printed. The summary still comes, with a count of 0.
        EXPECT_EQ(result.standard_output,
            extraction_header(input, "out000.jpg") + failure.expected_lines + "\nUlozeno snimku: 0\n");
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.exit_status, 1);
    }
}

TEST(InputFailures, AreReportedAndEndWithAnEmptySummary)
{
    expect_input_failures({
        { "missing file", [](const ScratchFolder&) { return std::string("missing.mov"); }, cannot_open },
        { "directory",
            [](const ScratchFolder& folder) {
                make_folder(folder.path("folder.mov"));
                return std::string("folder.mov");
            },
            cannot_open },
        { "file over 2147483647 bytes",
            [](const ScratchFolder& folder) {
                // 2147483648 is one byte more than the largest signed 32-bit number, so it is the
                // smallest size that must be refused.
                make_sparse_file(folder.path("huge.mov"), off_t { 2147483648 });
                return std::string("huge.mov");
            },
            "Chyba: soubor je prilis velky (nejvyse 2147483647 bytu)\n" },
    });
}

TEST(InputFailures, LinuxSpecialFilesAreReported)
{
#if defined(_WIN32)
    GTEST_SKIP() << no_linux_special_files;
#else
    expect_input_failures({
        { "FIFO",
            [](const ScratchFolder& folder) {
                // Nothing ever opens the other end of this FIFO. A plain blocking open for reading
                // would wait for a writer for ever, so the run has to find out what the file is
                // without waiting.
                mkfifo(folder.path("pipe.mov").c_str(), 0600);
                return std::string("pipe.mov");
            },
            no_size },
        { "file without a size", [](const ScratchFolder&) { return std::string("/proc/self/status"); }, no_size },
    });
#endif
}

// Inputs the tool accepts by size, up to the largest, for which a limited address space
// leaves no room.
TEST(InputFailures, TooLittleMemoryForTheInput)
{
#ifdef KARVEL_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
    if (const std::string reason = address_space_limit_unavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    // The sizes are 1 GiB and the largest accepted one, both well above the limit of 256 MiB (256
    // shifted left by 20 bits) set below. They pass the size check, so the size line comes before
    // the memory error.
    for (const off_t input_size : { off_t { 1 } << 30, off_t { 2147483647 } }) {
        SCOPED_TRACE(input_size);
        const ScratchFolder folder;
        make_sparse_file(folder.path("big.mov"), input_size);
        RunOptions options;
        options.address_space_limit = std::uint64_t { 256 } << 20;

        const RunResult result = folder.run({ "-fic", "big.mov" }, options);

        EXPECT_EQ(result.standard_output,
            extraction_header("big.mov", "out000.jpg") + size_line(input_size) + "Chyba: nelze alokovat pamet\n"
                + "\nUlozeno snimku: 0\n");
        EXPECT_EQ(result.exit_status, 1);
    }
}

TEST(InputFailures, ReadThatDeliversLessThanTheSize)
{
#if defined(_WIN32)
    GTEST_SKIP() << no_linux_special_files;
#else
    const std::string input = short_reading_file();
    if (input.empty())
        GTEST_SKIP() << "no file here reports more bytes than it delivers";
    // The size the file claims is what the run must print before the read falls short, so the
    // expected line is built from `stat` and not from the bytes delivered.
    struct stat status;
    ASSERT_EQ(stat(input.c_str(), &status), 0);
    const ScratchFolder folder;

    const RunResult result = folder.run({ "-fic", input });

    EXPECT_EQ(result.standard_output,
        extraction_header(input, "out000.jpg") + size_line(status.st_size) + "Chyba: nelze nacist data\n"
            + "\nUlozeno snimku: 0\n");
    EXPECT_EQ(result.exit_status, 1);
#endif
}

// Two images of 6 bytes each, which gives the 12 in the size line that `expect_output_failures`
// expects.
const std::string two_images = bytes("FF D8 FF 01 FF D9 FF D8 FF 02 FF D9");

struct OutputFailure {
    const char* what;
    std::string input_name; // a file that holds two images
    std::function<void(const ScratchFolder&)> prepare;
    std::string reference_name;
    // These lines stand between the size line and the summary, in the order of the images.
    std::string expected_lines;
    int expected_count;
};

void expect_output_failures(const std::vector<OutputFailure>& cases)
{
    for (const OutputFailure& failure : cases) {
        SCOPED_TRACE(failure.what);
        const ScratchFolder folder;
        const std::string& input_name = failure.input_name;
        write_bytes(folder.path(input_name), two_images);
        failure.prepare(folder);

        const RunResult result = folder.run({ "-fic", input_name, "-foc", failure.reference_name });

        EXPECT_EQ(result.standard_output,
            extraction_header(input_name, failure.reference_name) + size_line(12) + failure.expected_lines
                + "\nUlozeno snimku: " + std::to_string(failure.expected_count) + "\n");
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(read_file(folder.path(input_name)), two_images) << "the input is never written";
    }
}

const auto nothing = [](const ScratchFolder&) {};

TEST(OutputFailures, LeaveTheImageUncountedAndTheNameUnchanged)
{
    // A failed save must not advance the name. With a folder in the way of out000.jpg, an advance
    // would let the second image succeed as out001.jpg; two equal messages and a count of 0 show
    // that both images tried the same name. The input is known by the file and not by its
    // spelling, hence the cases with "./" and a hard link. In the last case in000.bin takes the
    // first image, and the next name, in001.bin, is the input.
    expect_output_failures({
        { "missing folder", "in.bin", nothing, "nothere/out000.jpg", cannot_open + cannot_open, 0 },
        { "folder of that name", "in.bin", [](const ScratchFolder& folder) { make_folder(folder.path("out000.jpg")); },
            "out000.jpg", cannot_open + cannot_open, 0 },
        { "input under another spelling", "in000.bin", nothing, "./in000.bin",
            would_overwrite_input + would_overwrite_input, 0 },
        { "hard link to the input", "in000.bin",
            [](const ScratchFolder& folder) { make_hard_link(folder.path("in000.bin"), folder.path("hard000.bin")); },
            "hard000.bin", would_overwrite_input + would_overwrite_input, 0 },
        { "sequence running into the input", "in001.bin", nothing, "in000.bin", would_overwrite_input, 1 },
    });
}

TEST(OutputFailures, LinuxSpecialFilesAndLinks)
{
#if defined(_WIN32)
    GTEST_SKIP() << no_linux_special_files;
#else
    // /dev/full opens normally and fails each write for lack of space, so its message is the one
    // for writing and not the one for opening. The link's target is relative and is resolved from
    // the folder the link lies in.
    expect_output_failures({
        { "full device", "in.bin", nothing, "/dev/full", cannot_write + cannot_write, 0 },
        { "symbolic link to the input", "in000.bin",
            [](const ScratchFolder& folder) { ASSERT_EQ(symlink("in000.bin", folder.path("soft000.bin").c_str()), 0); },
            "soft000.bin", would_overwrite_input + would_overwrite_input, 0 },
    });
#endif
}

TEST(OutputFailures, LostStandardOutputFailsARunThatWouldSucceed)
{
#if defined(_WIN32)
    GTEST_SKIP() << no_linux_special_files;
#else
    const ScratchFolder folder;
    write_bytes(folder.path("in.mov"), two_images);
    RunOptions to_full_device;
    to_full_device.standard_output_path = "/dev/full";

    RunOptions closed;
    // The shell takes the word after the script as $0 and the rest as "$@", closes standard output
    // and replaces itself with that command, so the exit status is the command's own.
    closed.wrapper = { "/bin/sh", "-c", "exec \"$0\" \"$@\" >&-" };
    for (const RunOptions& lost : { to_full_device, closed }) {
        SCOPED_TRACE(lost.wrapper.empty() ? "a full device" : "closed at the start");
        // Without arguments the default names in.mov and out000.jpg apply, so this run has the
        // same work as the one with -fic below.
        EXPECT_EQ(folder.run({}, lost).exit_status, 1);
        // Removing the second image makes the last check prove that the next run wrote it anew.
        unlink(folder.path("out001.jpg").c_str());
        EXPECT_EQ(folder.run({ "-fic", "in.mov" }, lost).exit_status, 1);
        // A faulty command line keeps its own status, 2, even when its message cannot be printed.
        EXPECT_EQ(folder.run({ "-fic" }, lost).exit_status, 2);
        // Losing the output changes the status alone: the images are still saved whole.
        EXPECT_EQ(read_file(folder.path("out001.jpg")), bytes("FF D8 FF 02 FF D9"));
    }
#endif
}

} // namespace
