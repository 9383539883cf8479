// Every file that a run leaves under an output name is a whole image of that run, or
// what the user had there before: a full disk, an interrupt, a lost console or a second
// run at the same time never leave part of an image, and the input is never written,
// not even through the device that holds it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run_karvel.h"

namespace {

mode_t mode_of(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

TEST(WholeImages, FullDiskLeavesNoPartialImageAndKeepsTheUsersFile)
{
    // Three images of 300 KiB fill most of a 1 MiB file system; the fourth cannot fit.
    const std::vector<std::string> images = { image_of(300 << 10, 'a'), image_of(300 << 10, 'b'),
        image_of(300 << 10, 'c'), image_of(300 << 10, 'd'), image_of(300 << 10, 'e') };
    for (const bool users_file_at_the_full_name : { false, true }) {
        SCOPED_TRACE(users_file_at_the_full_name ? "an earlier file under the name" : "a free name");
        const ScratchFolder folder;
        write_bytes(folder.path("in.mov"), concatenated(images));
        const TestFileSystem disk(folder, "tmpfs", 1 << 20, "disk");
        if (!disk.skip_reason.empty())
            GTEST_SKIP() << disk.skip_reason;
        std::vector<std::string> expected_files = { "out000.jpg", "out001.jpg", "out002.jpg" };
        if (users_file_at_the_full_name) {
            write_bytes(folder.path("disk/out003.jpg"), "the user's own file");
            expected_files.push_back("out003.jpg");
        }

        const RunResult result = folder.run({ "-fic", "in.mov", "-foc", "disk/out000.jpg" });

        EXPECT_EQ(result.standard_output,
            extraction_header("in.mov", "disk/out000.jpg") + size_line(5 * images[0].size()) + cannot_write
                + cannot_write + summary(3));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(list_folder(folder.path("disk")), expected_files) << "no partial image, no temporary file";
        for (std::size_t index = 0; index < 3; ++index) {
            EXPECT_EQ(read_file(folder.path("disk/" + expected_files[index])), images[index]);
        }
        if (users_file_at_the_full_name) {
            EXPECT_EQ(read_file(folder.path("disk/out003.jpg")), "the user's own file");
        }
    }
}

TEST(WholeImages, AnExistingFileIsReplacedWholeAndItsOtherNamesKeepTheOldBytes)
{
    const ScratchFolder folder;
    const std::string image = image_of(64, 'n');
    write_bytes(folder.path("in.mov"), image);
    write_bytes(
        folder.path("out000.jpg"), "old bytes, longer than the image that replaces them: " + std::string(100, 'o'));
    chmod(folder.path("out000.jpg").c_str(), 0644);
    ASSERT_EQ(link(folder.path("out000.jpg").c_str(), folder.path("kept.jpg").c_str()), 0);

    const RunResult result = folder.run({ "-fic", "in.mov" });

    EXPECT_EQ(result.standard_output, extraction_header("in.mov", "out000.jpg") + size_line(image.size()) + summary(1));
    EXPECT_EQ(read_file(folder.path("out000.jpg")), image);
    EXPECT_EQ(mode_of(folder.path("out000.jpg")) & 07777, 0600U);
    EXPECT_EQ(read_file(folder.path("kept.jpg")).substr(0, 9), "old bytes");
    EXPECT_EQ(list_folder(folder.work()), (std::vector<std::string> { "in.mov", "kept.jpg", "out000.jpg" }));
}

TEST(WholeImages, SymbolicLinksAreFollowedAndStay)
{
    const ScratchFolder folder;
    const std::vector<std::string> images = { image_of(16, 'x'), image_of(24, 'y') };
    write_bytes(folder.path("in.mov"), concatenated(images));
    write_bytes(folder.path("target.jpg"), "the old target");
    chmod(folder.path("target.jpg").c_str(), 0644);
    mkdir(folder.path("elsewhere").c_str(), 0700);
    ASSERT_EQ(symlink("target.jpg", folder.path("out000.jpg").c_str()), 0);
    ASSERT_EQ(symlink("elsewhere/absent.jpg", folder.path("out001.jpg").c_str()), 0);

    const RunResult result = folder.run({ "-fic", "in.mov" });

    EXPECT_EQ(result.standard_output,
        extraction_header("in.mov", "out000.jpg") + size_line(images[0].size() + images[1].size()) + summary(2));
    EXPECT_TRUE(S_ISLNK(mode_of(folder.path("out000.jpg"))));
    EXPECT_TRUE(S_ISLNK(mode_of(folder.path("out001.jpg"))));
    EXPECT_EQ(read_file(folder.path("target.jpg")), images[0]);
    EXPECT_EQ(mode_of(folder.path("target.jpg")) & 07777, 0600U) << "the target is replaced by a new file";
    EXPECT_EQ(read_file(folder.path("elsewhere/absent.jpg")), images[1]) << "a dangling link's target is created";
    EXPECT_EQ(list_folder(folder.work()),
        (std::vector<std::string> { "elsewhere", "in.mov", "out000.jpg", "out001.jpg", "target.jpg" }));
    EXPECT_EQ(list_folder(folder.path("elsewhere")), (std::vector<std::string> { "absent.jpg" }));
}

// The hidden name of a replacement adds 8 bytes to the name it replaces, which must still
// fit the 255 bytes of a name however long the link's target is.
TEST(WholeImages, ALinkToAFileOfAnyNameLengthIsFollowed)
{
    for (const std::size_t target_length : { 200U, 247U, 248U, 255U }) {
        SCOPED_TRACE(target_length);
        const ScratchFolder folder;
        const std::string image = image_of(64, 'l');
        const std::string target(target_length, 't');
        write_bytes(folder.path("in.mov"), image);
        write_bytes(folder.path(target), "the old target");
        ASSERT_EQ(symlink(target.c_str(), folder.path("out000.jpg").c_str()), 0);

        const RunResult result = folder.run({ "-fic", "in.mov" });

        EXPECT_EQ(
            result.standard_output, extraction_header("in.mov", "out000.jpg") + size_line(image.size()) + summary(1));
        EXPECT_TRUE(S_ISLNK(mode_of(folder.path("out000.jpg"))));
        EXPECT_EQ(read_file(folder.path(target)), image);
        EXPECT_EQ(list_folder(folder.work()), (std::vector<std::string> { "in.mov", "out000.jpg", target }));
    }
}

TEST(WholeImages, DevicesAreWrittenInPlaceAndAFifoWithoutReaderIsRefused)
{
    const ScratchFolder folder;
    write_bytes(folder.path("one.mov"), image_of(16, 'x'));
    write_bytes(folder.path("in.mov"), concatenated({ image_of(16, 'x'), image_of(16, 'y') }));
    ASSERT_EQ(mkfifo(folder.path("pipe.jpg").c_str(), 0600), 0);

    const RunResult to_null = folder.run({ "-fic", "one.mov", "-foc", "/dev/null" });
    const RunResult to_fifo = folder.run({ "-fic", "in.mov", "-foc", "pipe.jpg" });

    EXPECT_EQ(to_null.standard_output, extraction_header("one.mov", "/dev/null") + size_line(16) + summary(1));
    EXPECT_EQ(to_null.exit_status, 0);
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/null"))) << "the device node itself is never replaced";
    EXPECT_EQ(to_fifo.standard_output,
        extraction_header("in.mov", "pipe.jpg") + size_line(32) + cannot_open + cannot_open + summary(0));
    EXPECT_EQ(to_fifo.exit_status, 1);
    EXPECT_TRUE(S_ISFIFO(mode_of(folder.path("pipe.jpg"))));
}

// A name in /dev/fd, or /dev/stdout, that leads to a pipe is a link whose text
// ("pipe:[4026]") names no file: the pipe is written in place, as a FIFO is. The shell
// hands the run a pipe to `cat` for the report, as `-frc >(cat > report.xml)` does, and
// the run's own standard output is a pipe that the test reads.
TEST(WholeImages, APipeReachedThroughItsLinkInDevFdIsWrittenInPlace)
{
    const ScratchFolder folder;
    const std::vector<std::string> images = { image_of(16, 'x'), image_of(40, 'y') };
    write_bytes(folder.path("in.mov"), concatenated(images));
    const std::string header = extraction_header("in.mov", "out000.jpg") + size_line(56);

    RunOptions through_shell;
    through_shell.wrapper = { "/bin/bash", "-c",
        "exec 3> >(cat > report.xml); \"$0\" \"$@\"; status=$?; exec 3>&-; wait $!; exit $status" };
    const RunResult reported
        = folder.run({ "-fic", "in.mov", "-foc", "out000.jpg", "-frc", "/dev/fd/3" }, through_shell);

    EXPECT_EQ(reported.standard_output,
        header.substr(0, header.size() - size_line(56).size() - 1)
            + "frc     jmeno souboru zpravy             /dev/fd/3\n\n" + size_line(56) + summary(2));
    EXPECT_EQ(reported.exit_status, 0);
    const std::string report = read_file(folder.path("report.xml"));
    EXPECT_EQ(report.compare(0, 5, "<?xml"), 0) << report;
    EXPECT_NE(report.find("</dfxml>"), std::string::npos) << report;
    EXPECT_EQ(
        list_folder(folder.work()), (std::vector<std::string> { "in.mov", "out000.jpg", "out001.jpg", "report.xml" }));

    int console[2];
    ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
    RunOptions into_pipe;
    into_pipe.standard_output_descriptor = console[1];
    const StartedRun started = folder.start({ "-fic", "in.mov", "-foc", "/dev/stdout" }, into_pipe);
    close(console[1]);
    std::string streamed = drain(console[0]);
    close(console[0]);
    const RunResult to_stdout = ScratchFolder::finish(started);

    // "/dev/stdout" holds no digit to count, so the sequence has no name left after the
    // first image, as for a file of that name: the second is refused.
    const std::size_t image_at = streamed.find(images[0]);
    ASSERT_NE(image_at, std::string::npos) << streamed;
    streamed.erase(image_at, images[0].size());
    EXPECT_EQ(streamed, extraction_header("in.mov", "/dev/stdout") + size_line(56) + no_next_name + summary(1));
    EXPECT_EQ(to_stdout.exit_status, 1);
}

TEST(WholeImages, InputsThatReportNoSizeButDeliverBytesAreRefused)
{
    for (const char* input : { "/dev/zero", "/proc/self/environ" }) {
        SCOPED_TRACE(input);
        const ScratchFolder folder;

        const RunResult result = folder.run({ "-fic", input });

        EXPECT_EQ(result.standard_output, extraction_header(input, "out000.jpg") + no_size + summary(0));
        EXPECT_EQ(result.exit_status, 1);
    }
}

// An interrupt takes effect between whole images: the image that is being saved when it
// comes is saved whole, and no image is started after it. The run is held at image 2,
// which goes into a FIFO that the test reads only once the run has taken the signal,
// while the images after it wait: for names of their own, staged already where several
// workers stage ahead, or for FIFOs of their own, into which every image that the run
// starts shows by its bytes. A run that went on past the interrupt would give the later
// images their names, or write into their FIFOs, before its last-resort stop.
TEST(WholeImages, AnInterruptTakesEffectBetweenWholeImages)
{
    struct Case {
        const char* what;
        int signal_number;
        const char* file_system; ///< "": a folder in memory.
        bool later_fifos; ///< The images after the held one go into FIFOs.
        int cpu_limit; ///< 1: one worker; 0: all the test's processors, several workers.
    };
    const Case cases[] = {
        { "SIGINT, later names, several workers", SIGINT, "", false, 0 },
        { "SIGTERM, later names, one worker", SIGTERM, "", false, 1 },
        { "SIGTERM, later FIFOs, several workers", SIGTERM, "", true, 0 },
        { "SIGINT, later FIFOs, one worker", SIGINT, "", true, 1 },
        { "SIGHUP, later names, one worker on FUSE", SIGHUP, "fuse2fs", false, 1 },
    };
    if (!held_watcher_unavailable().empty())
        GTEST_SKIP() << held_watcher_unavailable();
    const std::size_t later_length = 1 << 20;
    const int image_count = 10;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> images
            = { image_of(64 << 10, 'a'), image_of(64 << 10, 'b'), image_of(256 << 10, 'c') };
        for (int index = 3; index < image_count; ++index)
            images.push_back(image_of(later_length, static_cast<char>('a' + index)));
        const ScratchFolder folder(memory_folder());
        write_bytes(folder.path("in.mov"), concatenated(images));
        std::string output = folder.work();
        std::unique_ptr<TestFileSystem> file_system;
        if (row.file_system[0] != '\0') {
            file_system = std::make_unique<TestFileSystem>(folder, row.file_system, 256 << 20, "fuse");
            if (!file_system->skip_reason.empty())
                GTEST_SKIP() << file_system->skip_reason;
            output = file_system->mount_point + "/out";
            make_folder(output);
        }
        const std::string reference_name = output + "/out000.jpg";
        HeldFifo held(output + "/out002.jpg");
        std::vector<std::unique_ptr<HeldFifo>> later_fifos;
        for (int index = 3; row.later_fifos && index < image_count; ++index)
            later_fifos.push_back(std::make_unique<HeldFifo>(output + "/out00" + std::to_string(index) + ".jpg"));
        RunOptions options;
        options.cpu_limit = row.cpu_limit;
        const bool staged_ahead
            = !row.later_fifos && row.file_system[0] == '\0' && row.cpu_limit == 0 && run_cpus() > 1;

        const StartedRun started = folder.start({ "-fic", "in.mov", "-foc", reference_name }, options);
        ASSERT_TRUE(held.wait_until_full()) << "the run waits at image 2";
        if (staged_ahead) {
            EXPECT_TRUE(eventually([&] {
                return open_files_of_length(started.process, later_length) == image_count - 3;
            })) << "the workers have staged the later images";
        }
        HeldWatcher watcher(started.process, row.signal_number);
        ASSERT_EQ(watcher.failure(), "") << "the run has taken the signal";
        const std::string through_the_fifo = held.let_go();
        EXPECT_TRUE(watcher.wait_for_the_release()) << "the run has come to its end";
        const RunResult result = ScratchFolder::finish(started);

        EXPECT_EQ(result.exit_status, -row.signal_number) << "the run ends by the signal";
        EXPECT_EQ(result.standard_output,
            extraction_header("in.mov", reference_name) + size_line(concatenated(images).size()))
            << "the console lines so far are flushed";
        EXPECT_TRUE(through_the_fifo == images[2]) << "the image being saved is saved whole";
        std::string started_after;
        for (std::size_t later = 0; later < later_fifos.size(); ++later)
            started_after += later_fifos[later]->bytes_written() > 0 ? " image " + std::to_string(later + 3) : "";
        std::vector<std::string> names = { "out000.jpg", "out001.jpg", "out002.jpg" };
        for (int index = 3; row.later_fifos && index < image_count; ++index)
            names.push_back("out00" + std::to_string(index) + ".jpg");
        if (output == folder.work())
            names.insert(names.begin(), "in.mov");
        EXPECT_EQ(started_after, "") << "images started after the interrupt";
        EXPECT_EQ(settled_listing(output), names) << "no image started after the interrupt, no temporary file";
        EXPECT_TRUE(read_file(output + "/out000.jpg") == images[0]);
        EXPECT_TRUE(read_file(output + "/out001.jpg") == images[1]);
    }
}

TEST(WholeImages, AConsoleReaderThatGoesAwayStopsNoImage)
{
    // Each image comes after a cut-off start, so every image adds a warning line and the
    // console outgrows the pipe long before the last image.
    const int image_count = 3000;
    std::string input;
    for (int index = 0; index < image_count; ++index)
        input += bytes("FF D8 FF 00") + image_of(8, static_cast<char>(index));
    const ScratchFolder folder;
    write_bytes(folder.path("in.mov"), input);
    int console[2];
    ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
    RunOptions options;
    options.standard_output_descriptor = console[1];

    const StartedRun started = folder.start({ "-fic", "in.mov", "-foc", "out0000.jpg" }, options);
    close(console[1]);
    char first_byte;
    ASSERT_EQ(read(console[0], &first_byte, 1), 1);
    close(console[0]);
    const RunResult result = ScratchFolder::finish(started);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(list_folder(folder.work()).size(), static_cast<std::size_t>(image_count + 1));
    EXPECT_EQ(read_file(folder.path("out2999.jpg")), image_of(8, static_cast<char>(2999)));
}

// The runs' images differ in length as well as in bytes, so a file that mixed them could
// not pass for either; runs that wrote in place mixed some of 20,000 images. The first
// run is held half-way, waiting on a console that the test does not read, with the
// images after it staged where several workers stage ahead; meanwhile the second saves
// all of its images, over those of the first and under the names after them; then the
// first goes on, over the second's.
TEST(WholeImages, TwoRunsIntoOneFolderLeaveOnlyWholeImagesOfEither)
{
    const int image_count = 20000;
    const int held_at = image_count / 2;
    std::vector<std::string> first_images;
    std::vector<std::string> second_images;
    for (int index = 0; index < image_count; ++index) {
        first_images.push_back(image_of(static_cast<std::size_t>(100 + index % 13 * 40), 'f'));
        second_images.push_back(image_of(static_cast<std::size_t>(700 - index % 11 * 40), 's'));
    }
    const ScratchFolder folder(memory_folder());
    make_folder(folder.path("first"));
    make_folder(folder.path("second"));
    const auto held_image = first_images.begin() + held_at;
    write_bytes(folder.path("first/in.mov"),
        concatenated({ first_images.begin(), held_image }) + console_filler()
            + concatenated({ held_image, first_images.end() }));
    write_bytes(folder.path("second/in.mov"), concatenated(second_images));
    make_folder(folder.path("out"));
    HeldConsole first_console;

    const StartedRun first = first_console.start(folder, { "-fic", "first/in.mov", "-foc", "out/out00000.jpg" });
    ASSERT_TRUE(first_console.wait_until_full()) << "the first run waits half-way";
    const RunResult second = folder.run({ "-fic", "second/in.mov", "-foc", "out/out00000.jpg" });
    const std::string first_printed = first_console.let_go();
    const RunResult first_result = ScratchFolder::finish(first);

    EXPECT_EQ(first_result.exit_status, 0);
    EXPECT_EQ(first_printed.substr(first_printed.size() - summary(image_count).size()), summary(image_count));
    EXPECT_EQ(second.exit_status, 0) << second.standard_output;
    const std::vector<std::string> names = list_folder(folder.path("out"));
    ASSERT_EQ(names.size(), static_cast<std::size_t>(image_count)) << "no temporary file is left";
    int mixed = 0;
    for (int index = 0; index < image_count; ++index) {
        const std::string content = read_file(folder.path("out/" + names[static_cast<std::size_t>(index)]));
        if (content != first_images[static_cast<std::size_t>(index)]
            && content != second_images[static_cast<std::size_t>(index)])
            ++mixed;
    }
    EXPECT_EQ(mixed, 0);
}

// Whether the run `process` holds the files of its large images 11 to 14, written, open.
bool has_staged_images(pid_t process, std::size_t large_length)
{
    for (int index = 11; index < 15; ++index) {
        if (open_files_of_length(process, large_length + static_cast<std::size_t>(index)) == 0)
            return false;
    }
    return true;
}

// Run A fails for good at out00010.jpg, a hard link to its own input, while its workers
// write large images for the names after it; run B saves its images under those very
// names. What A takes back must be its own: never a file of B's that B has counted.
// Files written for names that an image never gets keep no name, or, where they had to
// be created under it, are removed only while the name still holds them. A is held at
// image 5, which goes into a FIFO that the test reads only once B is done, so that A's
// take-backs come after B's saves; where several workers stage ahead, A has staged its
// large images by then, unless the folder makes no unnamed files, where the run saves one
// image after the other. `where` is a folder on the file system under test; A's input
// lives there too, so that it can be linked.
void expect_second_run_keeps_its_images(
    const ScratchFolder& folder, const std::string& where, std::size_t large_length, bool without_workers = false)
{
    std::vector<std::string> first_images;
    for (int index = 0; index < 11; ++index)
        first_images.push_back(image_of((index == 5 ? 100000 : 2000) + static_cast<std::size_t>(index), 'a'));
    for (int index = 11; index < 15; ++index)
        first_images.push_back(image_of(large_length + static_cast<std::size_t>(index), 'A'));
    const std::string first_input = concatenated(first_images);
    std::vector<std::string> second_images;
    for (int index = 0; index < 30; ++index)
        second_images.push_back(image_of(3000 + static_cast<std::size_t>(index), 'b'));
    write_bytes(where + "/a.mov", first_input);
    write_bytes(folder.path("b.mov"), concatenated(second_images));
    const std::string output = where + "/both";
    make_folder(output);
    make_hard_link(where + "/a.mov", output + "/out00010.jpg");
    HeldFifo held(output + "/out00005.jpg");

    const StartedRun first = folder.start({ "-fic", where + "/a.mov", "-foc", output + "/out00000.jpg" });
    ASSERT_TRUE(held.wait_until_full()) << "the first run waits at image 5";
    if (run_cpus() > 1 && !without_workers) {
        EXPECT_TRUE(eventually([&] { return has_staged_images(first.process, large_length); }))
            << "the first run's workers have staged its large images";
    }
    const RunResult second = folder.run({ "-fic", "b.mov", "-foc", output + "/out00011.jpg" });
    EXPECT_TRUE(held.let_go() == first_images[5]);
    const RunResult first_result = ScratchFolder::finish(first);

    EXPECT_EQ(first_result.exit_status, 1) << "the first run stops at the name of its input";
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_EQ(second.standard_output.substr(second.standard_output.size() - summary(30).size()), summary(30));
    std::string lost;
    for (int index = 0; index < 30; ++index) {
        const std::string name = "out000" + std::to_string(11 + index) + ".jpg";
        const std::string path = output + "/" + name;
        if (access(path.c_str(), F_OK) != 0)
            lost += " " + name + " (gone)";
        else if (read_file(path) != second_images[static_cast<std::size_t>(index)])
            lost += " " + name + " (" + std::to_string(read_file(path).size()) + " bytes)";
    }
    EXPECT_EQ(lost, "") << "images that the second run saved and counted are gone";
    for (int index = 0; index < 10; ++index) {
        if (index != 5) {
            EXPECT_TRUE(read_file(output + "/out0000" + std::to_string(index) + ".jpg")
                == first_images[static_cast<std::size_t>(index)])
                << index;
        }
    }
    std::string others;
    for (const std::string& name : settled_listing(output))
        others += name.compare(0, 3, "out") == 0 ? "" : " " + name;
    EXPECT_EQ(others, "") << "the names of both runs, and no temporary file";
    EXPECT_TRUE(read_file(where + "/a.mov") == first_input) << "the first run's input is never written";
}

TEST(WholeImages, ARunThatStopsTakesBackOnlyWhatItMade)
{
    const ScratchFolder folder(memory_folder());
    make_folder(folder.path("disk"));
    expect_second_run_keeps_its_images(folder, folder.path("disk"), 16 << 20);
}

// Folders are worked in through a descriptor, so a rename of the output folder while
// the run replaces files in it leaves no temporary file behind in it, and the images
// after the rename are saved in the folder under its new name. The run is held half-way,
// waiting on a console that the test does not read, while the folder is renamed.
TEST(WholeImages, ARenamedOutputFolderKeepsNoTemporaryFile)
{
    const int image_count = 3000;
    const int held_at = image_count / 2;
    std::vector<std::string> images;
    for (int index = 0; index < image_count; ++index)
        images.push_back(
            image_of(1000 + static_cast<std::size_t>(index % 9) * 100, static_cast<char>('a' + index % 26)));
    const ScratchFolder folder(memory_folder());
    write_bytes(folder.path("in.mov"),
        concatenated({ images.begin(), images.begin() + held_at }) + console_filler()
            + concatenated({ images.begin() + held_at, images.end() }));
    make_folder(folder.path("out"));
    for (int index = 0; index < image_count; ++index)
        write_bytes(folder.path("out/out" + std::to_string(10000 + index).substr(1) + ".jpg"), "earlier");
    HeldConsole console;

    const StartedRun started = console.start(folder, { "-fic", "in.mov", "-foc", "out/out0000.jpg" });
    ASSERT_TRUE(console.wait_until_full()) << "the run waits half-way";
    ASSERT_EQ(rename(folder.path("out").c_str(), folder.path("renamed").c_str()), 0);
    const std::string printed = console.let_go();
    const RunResult result = ScratchFolder::finish(started);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(printed.substr(printed.size() - summary(image_count).size()), summary(image_count));
    int temporary_files = 0;
    std::string not_whole;
    for (const std::string& name : list_folder(folder.path("renamed"))) {
        if (name[0] == '.') {
            ++temporary_files;
            continue;
        }
        if (read_file(folder.path("renamed/" + name)) != images[static_cast<std::size_t>(std::stoi(name.substr(3, 4)))])
            not_whole += " " + name;
    }
    EXPECT_EQ(temporary_files, 0);
    EXPECT_EQ(not_whole, "") << "names that do not hold their image";
    EXPECT_EQ(access(folder.path("out").c_str(), F_OK), -1) << "no folder is made under the old name";
}

// Under a limit on its address space the run may fail for want of memory, saying so,
// but nothing may end it half-way: no worker may be stopped by a failed allocation,
// leaving the console unprinted and temporary files behind.
TEST(WholeImages, UnderAMemoryLimitNothingIsLeftHalfDone)
{
#ifdef KARVEL_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
    if (const std::string reason = address_space_limit_unavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    const int image_count = 4000;
    std::vector<std::string> images;
    for (int index = 0; index < image_count; ++index)
        images.push_back(
            image_of(1000 + static_cast<std::size_t>(index % 11) * 100, static_cast<char>('a' + index % 26)));
    const ScratchFolder folder;
    write_bytes(folder.path("in.mov"), concatenated(images));
    for (int index = 0; index < image_count; ++index)
        write_bytes(folder.path("out" + std::to_string(10000 + index).substr(1) + ".jpg"), "earlier");
    RunOptions options;
    options.address_space_limit = std::uint64_t { 64 } << 20;

    const RunResult result = folder.run({ "-fic", "in.mov", "-foc", "out0000.jpg" }, options);

    const std::string header = extraction_header("in.mov", "out0000.jpg") + size_line(concatenated(images).size());
    EXPECT_TRUE(result.standard_output == header + summary(image_count)
        || (result.exit_status == 1
            && result.standard_output.find("Chyba: nelze alokovat pamet\n") != std::string::npos))
        << "status " << result.exit_status << ", console:\n"
        << result.standard_output.substr(0, 2000);
    int temporary_files = 0;
    int not_whole = 0;
    for (const std::string& name : list_folder(folder.work())) {
        if (name[0] == '.')
            ++temporary_files;
        else if (name != "in.mov") {
            const std::string content = read_file(folder.path(name));
            not_whole
                += content == "earlier" || content == images[static_cast<std::size_t>(std::stoi(name.substr(3, 4)))]
                ? 0
                : 1;
        }
    }
    EXPECT_EQ(temporary_files, 0);
    EXPECT_EQ(not_whole, 0);
}

TEST(WholeImages, WithoutUnnamedFilesImagesAreStillWholeAndTakenBackOnlyWhenTheirs)
{
    const ScratchFolder folder;
    // fuse2fs makes no unnamed files: there the images are created exclusively under their
    // names, or beside the file they replace.
    const TestFileSystem file_system(folder, "fuse2fs", 256 << 20, "fuse");
    if (!file_system.skip_reason.empty())
        GTEST_SKIP() << file_system.skip_reason;
    const std::string disk = file_system.mount_point;
    const std::vector<std::string> images = { image_of(16, 'x'), image_of(24, 'y'), image_of(32, 'z') };
    write_bytes(folder.path("in.mov"), concatenated(images));
    make_folder(disk + "/out");
    write_bytes(disk + "/out/out001.jpg", "the user's own file");
    make_hard_link(disk + "/out/out001.jpg", disk + "/kept.jpg");
    write_bytes(disk + "/target.jpg", "the old target");
    ASSERT_EQ(symlink("../target.jpg", (disk + "/out/out002.jpg").c_str()), 0);

    const RunResult result = folder.run({ "-fic", "in.mov", "-foc", disk + "/out/out000.jpg" });

    EXPECT_EQ(result.standard_output,
        extraction_header("in.mov", disk + "/out/out000.jpg") + size_line(concatenated(images).size()) + summary(3));
    EXPECT_EQ(read_file(disk + "/out/out000.jpg"), images[0]);
    EXPECT_EQ(read_file(disk + "/out/out001.jpg"), images[1]);
    EXPECT_EQ(read_file(disk + "/kept.jpg"), "the user's own file");
    EXPECT_EQ(read_file(disk + "/target.jpg"), images[2]);
    EXPECT_EQ(list_folder(disk + "/out"), (std::vector<std::string> { "out000.jpg", "out001.jpg", "out002.jpg" }));

    // Without unnamed files the run saves one image after the other, and stops at the
    // name that fails.
    expect_second_run_keeps_its_images(folder, disk, 2 << 20, true);

    // A link at out003.jpg to out007.jpg, which holds nothing yet: image 3 creates it
    // through the link, and image 7 may not replace it, nor may any later image, which
    // all wait at out007.jpg. The run is held at image 2, which goes into a FIFO: nothing
    // gets a name ahead of the image being saved, so out007.jpg is not there yet.
    std::string numbered;
    for (int index = 0; index < 40; ++index)
        numbered
            += image_of((index == 2 ? 100000 : 100) + static_cast<std::size_t>(index), static_cast<char>('a' + index));
    write_bytes(folder.path("numbered.mov"), numbered);
    const std::string output = disk + "/linked";
    make_folder(output);
    ASSERT_EQ(symlink("out007.jpg", (output + "/out003.jpg").c_str()), 0);
    HeldFifo held(output + "/out002.jpg");

    const StartedRun started = folder.start({ "-fic", "numbered.mov", "-foc", output + "/out000.jpg" });
    ASSERT_TRUE(held.wait_until_full()) << "the run waits at image 2";
    EXPECT_EQ(
        list_folder(output), (std::vector<std::string> { "out000.jpg", "out001.jpg", "out002.jpg", "out003.jpg" }))
        << "no name is made ahead of the image being saved";
    EXPECT_EQ(held.let_go().size(), 100002U);
    const RunResult linked = ScratchFolder::finish(started);

    std::string refusals;
    for (int index = 7; index < 40; ++index)
        refusals += cannot_open;
    EXPECT_EQ(linked.standard_output,
        extraction_header("numbered.mov", output + "/out000.jpg") + size_line(numbered.size()) + refusals + summary(7));
    EXPECT_EQ(linked.exit_status, 1);
    EXPECT_TRUE(S_ISLNK(mode_of(output + "/out003.jpg")));
    EXPECT_EQ(read_file(output + "/out007.jpg"), image_of(103, 'd'));
    EXPECT_EQ(settled_listing(output),
        (std::vector<std::string> { "out000.jpg", "out001.jpg", "out002.jpg", "out003.jpg", "out004.jpg", "out005.jpg",
            "out006.jpg", "out007.jpg" }))
        << "no temporary file is left";
}

// A loop device attached to an image file for as long as the test runs, optionally with
// a partition table, and a file system on it (or on its first partition) mounted.
struct LoopDisk {
    LoopDisk(const ScratchFolder& folder, bool partitioned)
        : storage(folder)
        , image(folder.path("disk.img"))
        , mount_point(folder.path("mounted"))
    {
        const std::size_t disk_bytes = 32 << 20;
        if (!is_root() || truncate_to(image, disk_bytes) != 0)
            return;
        if (partitioned && !write_partition_table(image, disk_bytes))
            return;
        device = storage.attach("disk.img", partitioned ? Storage::Partitions::scanned : Storage::Partitions::ignored);
        if (device.empty())
            return;
        file_system_device = partitioned ? device + "p1" : device;
        // The kernel has scanned the partitions by the time the device is attached. One
        // built without the parsers of partition tables finds none; partx then reads the
        // table itself and adds them to the kernel all the same.
        if (access(file_system_device.c_str(), F_OK) != 0 && !storage.step("partx --add " + device))
            return;
        ready
            = storage.step("mkfs.ext4 -q -F " + file_system_device) && storage.mount("", file_system_device, "mounted");
    }
    static int truncate_to(const std::string& path, std::size_t size)
    {
        const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        const int result = descriptor >= 0 ? ftruncate(descriptor, static_cast<off_t>(size)) : -1;
        close(descriptor);
        return result;
    }
    // One Linux partition from sector 2048 to the end, in a classic partition table.
    static bool write_partition_table(const std::string& path, std::size_t disk_bytes)
    {
        unsigned char sector[512] = {};
        unsigned char* entry = sector + 446;
        const std::uint32_t first = 2048;
        const std::uint32_t count = static_cast<std::uint32_t>(disk_bytes / 512) - first;
        entry[4] = 0x83;
        for (int byte = 0; byte < 4; ++byte) {
            entry[8 + byte] = static_cast<unsigned char>(first >> (8 * byte));
            entry[12 + byte] = static_cast<unsigned char>(count >> (8 * byte));
        }
        sector[510] = 0x55;
        sector[511] = 0xAA;
        const int descriptor = open(path.c_str(), O_WRONLY);
        const bool written = descriptor >= 0 && pwrite(descriptor, sector, sizeof sector, 0) == 512;
        close(descriptor);
        return written;
    }
    Storage storage;
    std::string image;
    std::string mount_point;
    std::string device;
    std::string file_system_device;
    bool ready = false;
};

// Puts two images into a file on the mounted file system and onto the disk itself.
std::string store_images(const LoopDisk& disk)
{
    const std::string images = image_of(3000, 'p') + image_of(5000, 'q');
    write_bytes(disk.mount_point + "/photos.bin", images);
    shell("sync");
    return images;
}

TEST(WholeImages, NeverWritesOntoTheDeviceOrImageItReads)
{
    for (const bool partitioned : { false, true }) {
        SCOPED_TRACE(partitioned ? "whole disk with a partition" : "disk without partitions");
        const ScratchFolder folder;
        const LoopDisk disk(folder, partitioned);
        if (!disk.ready)
            GTEST_SKIP() << "this machine cannot attach and mount a loop device (needs root, losetup, mkfs.ext4)";
        store_images(disk);
        struct stat device_status;
        ASSERT_EQ(stat(disk.device.c_str(), &device_status), 0);
        ASSERT_EQ(mknod(folder.path("same-device").c_str(), S_IFBLK | 0600, device_status.st_rdev), 0);
        const std::string on_the_disk = disk.mount_point + "/out000.jpg";

        // The device as input: its own file system, and another node of the device. The
        // image file behind the device as input: the mounted file system and the device
        // node are both the input.
        const std::vector<std::pair<std::string, std::string>> refused_runs = {
            { disk.device, on_the_disk },
            { disk.device, folder.path("same-device") },
            { disk.image, on_the_disk },
            { disk.image, disk.device },
        };
        for (const auto& [input, output] : refused_runs) {
            const RunResult result = folder.run({ "-fic", input, "-foc", output });
            EXPECT_NE(result.standard_output.find(would_overwrite_input + would_overwrite_input + summary(0)),
                std::string::npos)
                << input << " into " << output << "\n"
                << result.standard_output;
            EXPECT_EQ(result.exit_status, 1);
        }
        EXPECT_EQ(list_folder(disk.mount_point), (std::vector<std::string> { "lost+found", "photos.bin" }));
        EXPECT_TRUE(S_ISBLK(mode_of(disk.device)));
    }
}

TEST(WholeImages, AnotherDeviceIsNoReasonToRefuse)
{
    const ScratchFolder folder;
    const LoopDisk disk(folder, false);
    if (!disk.ready)
        GTEST_SKIP() << "this machine cannot attach and mount a loop device (needs root, losetup, mkfs.ext4)";
    const std::string images = store_images(disk);
    write_bytes(folder.path("copy.bin"), images);

    const RunResult result = folder.run({ "-fic", "copy.bin", "-foc", disk.mount_point + "/out000.jpg" });

    EXPECT_EQ(result.exit_status, 0) << result.standard_output;
    EXPECT_EQ(read_file(disk.mount_point + "/out001.jpg"), image_of(5000, 'q'));
}

} // namespace
