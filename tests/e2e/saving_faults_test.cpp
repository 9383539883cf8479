// Faults of the saving that a user meets at the edges of a run: standard files that the
// run starts without, a shortage of memory, a file that the run saved and another
// program deleted, a name changed under a replacement, names in many folders under a
// small limit of open files, and a FUSE file system that is interrupted, fills up or
// fails a flush. Each is made real: a closed descriptor, an address-space limit, a
// rename held back by strace, a FUSE file system.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
// their numbers, or the warning lines would be written into an image; the lines are
// lost, which the run's status tells.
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

        EXPECT_EQ(result.exit_status, 1) << "the console's lines went nowhere: the run's output is lost";
        expect_every_image_whole(folder.work(), images, { "in.bin" });
    }
}

// A file system made in a sparse image file in `folder` and mounted on a new folder for
// as long as the test runs: ext4 through a loop device, or ext4 served by fuse2fs, which
// makes no unnamed files. `skip_reason` says why it could not be had.
struct MountedDisk {
    MountedDisk(const ScratchFolder& folder, bool through_fuse, int mebibytes)
        : storage(folder)
        , mount_point(folder.path("disk"))
    {
        if (!is_root() || (through_fuse && access("/dev/fuse", F_OK) != 0)) {
            skip_reason = "mounting a file system needs root (and /dev/fuse for FUSE)";
            return;
        }
        const std::string image = storage.path("disk.img");
        bool ready = storage.sparse_file("disk.img", mebibytes) && storage.step("mkfs.ext4 -q -F " + image);
        if (through_fuse) {
            ready = ready && storage.folder_at("disk")
                && storage.run("fuse2fs " + image + " " + mount_point, "umount " + mount_point);
        } else {
            const std::string device = ready ? storage.attach("disk.img") : "";
            ready = !device.empty() && storage.mount("", device, "disk");
        }
        if (!ready)
            skip_reason = std::string("cannot make and mount ext4") + (through_fuse ? " through fuse2fs" : "")
                + " here: " + storage.failure();
    }
    Storage storage;
    std::string mount_point;
    std::string skip_reason;
};

// The names in `folder` once a FUSE file system has let go of the files that were still
// open when their names were replaced: it keeps each under a ".fuse_hidden" name of its
// own until then, and removes it a moment after it is closed. The wait is for those
// names to go, at most a minute, which only a file system that keeps them for good meets.
std::vector<std::string> listing_once_settled(const std::string& folder)
{
    std::vector<std::string> names = list_folder(folder);
    const auto held_by_fuse = [](const std::string& name) { return name.compare(0, 12, ".fuse_hidden") == 0; };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::any_of(names.begin(), names.end(), held_by_fuse) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        names = list_folder(folder);
    }
    return names;
}

// Waits until `folder` holds `name`, or the run `started` has ended, with a deadline
// that only a hang meets. Returns whether the name appeared.
bool wait_for_name(const std::string& folder, const std::string& name, const StartedRun& started)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up && !has_ended(started.process)) {
        const std::vector<std::string> names = list_folder(folder);
        if (std::find(names.begin(), names.end(), name) != names.end())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Large images on a FUSE file system, written by a run that may use several processors,
// and SIGTERM the moment the first image has its name. FUSE makes no unnamed files, so
// no image may be written ahead under any name: what the run leaves is whole images
// under their names, in order, and no hidden file.
TEST(SavingFaults, AnInterruptOnFuseLeavesNoPartialImage)
{
    const ScratchFolder folder(memory_folder());
    const MountedDisk disk(folder, true, 1024);
    if (!disk.skip_reason.empty())
        GTEST_SKIP() << disk.skip_reason;
    std::vector<std::string> images;
    for (int index = 0; index < 10; ++index)
        images.push_back(image_of((24 << 20) + static_cast<std::size_t>(index), static_cast<char>('a' + index)));
    write_bytes(folder.path("in.mov"), concatenated(images));
    const std::string output = disk.mount_point + "/out";
    make_folder(output);
    RunOptions options;
    options.cpu_limit = std::max(run_cpus(), 4);

    const StartedRun started = folder.start({ "-fic", "in.mov", "-foc", output + "/out000.jpg" }, options);
    ASSERT_TRUE(wait_for_name(output, "out000.jpg", started)) << "the first image never got its name";
    kill(started.process, SIGTERM);
    const RunResult result = ScratchFolder::finish(started);

    EXPECT_EQ(result.exit_status, -SIGTERM);
    const std::vector<std::string> left = listing_once_settled(output);
    ASSERT_FALSE(left.empty());
    for (std::size_t index = 0; index < left.size(); ++index) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "out%03zu.jpg", index);
        EXPECT_EQ(left[index], expected) << "whole images in order, no hidden file";
        EXPECT_TRUE(index >= images.size() || read_file(output + "/" + left[index]) == images[index])
            << left[index] << " is no whole image";
    }
}

// A full FUSE disk: the images that fit are saved and counted, the first one that does
// not fit is reported, and nothing else is left on the disk: no empty or partial file
// under an output name, no hidden file, no image past the count.
TEST(SavingFaults, AFullFuseDiskLeavesOnlyTheCountedImages)
{
    const ScratchFolder folder(memory_folder());
    const MountedDisk disk(folder, true, 8);
    if (!disk.skip_reason.empty())
        GTEST_SKIP() << disk.skip_reason;
    std::vector<std::string> images;
    for (int index = 0; index < 300; ++index)
        images.push_back(image_of(40000 + static_cast<std::size_t>(index), static_cast<char>('a' + index % 26)));
    write_bytes(folder.path("in.mov"), concatenated(images));
    const std::string output = disk.mount_point + "/out";
    make_folder(output);

    const RunResult result = folder.run({ "-fic", "in.mov", "-foc", output + "/out000.jpg" });

    EXPECT_EQ(result.exit_status, 1);
    const std::string& console = result.standard_output;
    const std::size_t count_at = console.rfind("Ulozeno snimku: ");
    ASSERT_NE(count_at, std::string::npos) << console;
    const int counted = std::atoi(console.c_str() + count_at + 16);
    EXPECT_GT(counted, 0);
    EXPECT_LT(counted, 300) << "the disk holds fewer";
    const std::vector<std::string> left = listing_once_settled(output);
    EXPECT_EQ(left.size(), static_cast<std::size_t>(counted)) << "the counted images and nothing else";
    for (std::size_t index = 0; index < left.size(); ++index) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "out%03zu.jpg", index);
        EXPECT_EQ(left[index], expected);
        EXPECT_TRUE(index >= images.size() || read_file(output + "/" + left[index]) == images[index])
            << left[index] << " is no whole image";
    }
}

// Under a limit of 8 to 48 open files every image is saved: the files written ahead into
// one folder, named or not yet, stay within the budget of open files, and names that move
// from folder to folder keep one folder open at a time, whether the digits that count lie
// in the folder's name or the names are links into another folder.
TEST(SavingFaults, EveryImageIsSavedUnderFewOpenFiles)
{
    const int image_count = 300;
    std::vector<std::string> images;
    for (int index = 0; index < image_count; ++index)
        images.push_back(image_of(1000 + static_cast<std::size_t>(index), static_cast<char>('a' + index % 26)));
    struct Layout {
        const char* what;
        std::string reference_name;
        std::function<std::string(int)> saved_at; ///< Where image `index` ends up.
        std::function<void(const ScratchFolder&)> arrange;
    };
    const auto numbered = [](const char* pattern, int index) {
        char name[64];
        std::snprintf(name, sizeof name, pattern, index);
        return std::string(name);
    };
    const std::vector<Layout> layouts = {
        { "one folder, images written ahead", "out/out000.jpg",
            [&](int index) { return numbered("out/out%03d.jpg", index); },
            [&](const ScratchFolder& folder) { make_folder(folder.path("out")); } },
        { "the folder's name counts", "f000/x.jpg", [&](int index) { return numbered("f%03d/x.jpg", index); },
            [&](const ScratchFolder& folder) {
                for (int index = 0; index < image_count; ++index)
                    make_folder(folder.path(numbered("f%03d", index)));
            } },
        { "each name a link into another folder", "out/out000.jpg",
            [&](int index) { return numbered("other/out%03d.jpg", index); },
            [&](const ScratchFolder& folder) {
                make_folder(folder.path("out"));
                make_folder(folder.path("other"));
                for (int index = 0; index < image_count; ++index)
                    ASSERT_EQ(symlink(numbered("../other/out%03d.jpg", index).c_str(),
                                  folder.path(numbered("out/out%03d.jpg", index)).c_str()),
                        0);
            } },
    };
    for (const Layout& layout : layouts) {
        for (const int open_files : { 8, 16, 24, 48 }) {
            SCOPED_TRACE(std::string(layout.what) + ", open files " + std::to_string(open_files));
            const ScratchFolder folder(memory_folder());
            layout.arrange(folder);
            write_bytes(folder.path("in.mov"), concatenated(images));
            // The run starts with its standard files alone, whatever the test inherited
            // (a build's job server, say), as from a shell of its own.
            RunOptions options;
            options.wrapper = { "/bin/bash", "-c",
                "for held in /proc/$$/fd/*; do number=${held##*/}; [ \"$number\" -gt 2 ] && eval \"exec $number>&-\"; "
                "done; ulimit -n "
                    + std::to_string(open_files) + " && exec \"$0\" \"$@\"" };

            const RunResult result = folder.run({ "-fic", "in.mov", "-foc", layout.reference_name }, options);

            EXPECT_EQ(result.standard_output,
                extraction_header("in.mov", layout.reference_name) + size_line(concatenated(images).size())
                    + summary(image_count));
            int not_saved = 0;
            for (int index = 0; index < image_count; ++index)
                not_saved += read_file(folder.path(layout.saved_at(index))) == images[static_cast<std::size_t>(index)]
                    ? 0
                    : 1;
            EXPECT_EQ(not_saved, 0);
        }
    }
}

// Whether strace can hold back a system call here.
bool strace_can_delay() { return shell("strace -f -qq -e trace=none -e inject=getpid:delay_enter=1 /bin/true"); }

// An old file at the name, which another program replaces by a further name of the
// input while the run is between its look and the replacement (strace holds each rename
// back for a second, once the image has its hidden name). The input keeps both names, and
// the image is refused.
TEST(SavingFaults, AReplacementNeverDropsANameOfTheInput)
{
    if (!strace_can_delay())
        GTEST_SKIP() << "strace cannot hold back a system call here";
    const ScratchFolder folder(memory_folder());
    const std::string image = image_of(3000, 'r');
    write_bytes(folder.path("in.bin"), image);
    write_bytes(folder.path("out000.jpg"), "the old file");
    // The tracer holds the run's rename for as long as only a hang lasts. Once the test has
    // made its own, the tracer is killed, which lets the held rename go on; the run, left
    // without a parent, is then the test's to wait for.
    RunOptions options;
    options.wrapper = { "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat,renameat2", "-e",
        "inject=renameat,renameat2:delay_enter=" + std::to_string(std::uint64_t { hang_seconds } * 1000000) };
    // An emulator of another processor may not pass the call on.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        GTEST_SKIP() << "the test cannot be the subreaper of its runs here: " << std::strerror(errno);
    // LeakSanitizer cannot look at a process that a tracer holds, and ends it.
    if (const char* sanitizer_options = std::getenv("ASAN_OPTIONS"))
        options.wrapper.insert(
            options.wrapper.begin(), { "env", std::string("ASAN_OPTIONS=") + sanitizer_options + ":detect_leaks=0" });

    const StartedRun started = folder.start({ "-fic", "in.bin", "-foc", "out000.jpg" }, options);
    // The image's file gets its hidden name right before the rename that strace holds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    bool hidden_seen = false;
    while (!hidden_seen && std::chrono::steady_clock::now() < give_up && !has_ended(started.process)) {
        for (const std::string& name : list_folder(folder.work()))
            hidden_seen = hidden_seen || name.compare(0, 12, ".out000.jpg.") == 0;
        if (!hidden_seen)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(hidden_seen) << "the image never got a hidden name";
    make_hard_link(folder.path("in.bin"), folder.path("linked"));
    ASSERT_EQ(std::rename(folder.path("linked").c_str(), folder.path("out000.jpg").c_str()), 0);
    const pid_t program = traced_program(started);
    ASSERT_GT(program, 0);
    kill(started.process, SIGKILL);
    ScratchFolder::finish(started);
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    RunResult result;
    result.standard_output = read_file(started.output_path);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);

    struct stat input;
    ASSERT_EQ(stat(folder.path("in.bin").c_str(), &input), 0);
    struct stat at_the_name;
    ASSERT_EQ(stat(folder.path("out000.jpg").c_str(), &at_the_name), 0);
    EXPECT_EQ(input.st_nlink, 2U) << "the input lost a name";
    EXPECT_EQ(at_the_name.st_ino, input.st_ino) << "the name still holds the input";
    EXPECT_EQ(result.standard_output,
        extraction_header("in.bin", "out000.jpg") + size_line(image.size()) + would_overwrite_input + summary(0));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(list_folder(folder.work()), (std::vector<std::string> { "in.bin", "out000.jpg" }));
}

// Another program deletes an image of the run (out010.jpg) while the run waits on a FIFO
// at out100.jpg, and puts a new file of its own, which ext4 gives the freed number, at
// out150.jpg. That file is no image of the run any more: it is replaced like any other.
// The run is stopped meanwhile, so that no file its workers make takes the number first.
TEST(SavingFaults, AFileThatTookTheNumberOfADeletedImageIsReplaced)
{
    const ScratchFolder folder(memory_folder());
    const MountedDisk disk(folder, false, 64);
    if (!disk.skip_reason.empty())
        GTEST_SKIP() << disk.skip_reason;
    const int image_count = 200;
    std::vector<std::string> images;
    for (int index = 0; index < image_count; ++index) {
        // Image 100 fills the FIFO's buffer, so that the run waits in its write.
        const std::size_t length = index == 100 ? 1 << 20 : 1000 + static_cast<std::size_t>(index);
        images.push_back(image_of(length, static_cast<char>('a' + index % 26)));
    }
    write_bytes(folder.path("in.mov"), concatenated(images));
    const std::string output = disk.mount_point + "/out";
    make_folder(output);
    ASSERT_EQ(mkfifo((output + "/out100.jpg").c_str(), 0600), 0);
    const int reader = open((output + "/out100.jpg").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    const StartedRun started = folder.start({ "-fic", "in.mov", "-foc", output + "/out000.jpg" });
    pollfd arrived { reader, POLLIN, 0 };
    ASSERT_EQ(poll(&arrived, 1, 60000), 1) << "the run never wrote into the FIFO";
    const bool stopped = stop_every_thread(started.process);
    struct stat deleted { };
    const bool looked = stat((output + "/out010.jpg").c_str(), &deleted) == 0;
    const bool removed = unlink((output + "/out010.jpg").c_str()) == 0;
    write_bytes(output + "/new", "another program's file");
    struct stat made { };
    const bool made_one = stat((output + "/new").c_str(), &made) == 0;
    kill(started.process, SIGCONT);
    // The run goes on to its end whatever fails here, so that nothing holds the disk.
    EXPECT_TRUE(stopped && looked && removed && made_one);
    EXPECT_EQ(made.st_ino, deleted.st_ino) << "ext4 gave the new file another number";
    EXPECT_EQ(std::rename((output + "/new").c_str(), (output + "/out150.jpg").c_str()), 0);
    std::string received;
    char chunk[65536];
    for (ssize_t count = 0; (count = read(reader, chunk, sizeof chunk)) != 0;) {
        if (count > 0)
            received.append(chunk, static_cast<std::size_t>(count));
        else
            poll(&arrived, 1, 60000);
    }
    close(reader);
    const RunResult result = ScratchFolder::finish(started);

    EXPECT_EQ(result.standard_output,
        extraction_header("in.mov", output + "/out000.jpg") + size_line(concatenated(images).size())
            + summary(image_count));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(received == images[100]);
    EXPECT_TRUE(read_file(output + "/out150.jpg") == images[150]);
    EXPECT_TRUE(read_file(output + "/out199.jpg") == images[199]);
}

// The record of the run's images costs at most 8 bytes an image, and is kept only where a
// name may reach an earlier image by another path than its own: into a fresh folder a run
// needs no more memory than a run of one image; over the files of an earlier run, with
// the first name a link, it keeps the record. Under an address-space limit that
// leaves a run of one image 24 bytes for each further image (a tree node costs more),
// 200,000 images of 4 bytes are all saved; with room for half their record, the run
// that runs out says so, ends with the summary of what it saved and status 1, and replaces no file
// past the count.
TEST(SavingFaults, TheRecordOfTheImagesStaysSmallAndAShortageIsReported)
{
#ifdef KARVEL_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
    if (const std::string reason = address_space_limit_unavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    const int image_count = 200000;
    const std::string tiny = bytes("FF D8 FF D9");
    std::string many;
    for (int index = 0; index < image_count; ++index)
        many += tiny;
    // One image as large as the many together, so that both inputs take the same memory.
    const std::string one = bytes("FF D8 FF") + std::string(many.size() - 5, '\0') + bytes("FF D9");
    const ScratchFolder folder(memory_folder());
    write_bytes(folder.path("many.bin"), many);
    write_bytes(folder.path("one.bin"), one);
    RunOptions options;
    options.cpu_limit = 1;
    // The least limit, in MiB, under which the run of one image succeeds.
    const std::uint64_t base
        = least_address_space(1 << 20, 1 << 20, std::uint64_t { 1 } << 30, [&](std::uint64_t limit) {
              options.address_space_limit = limit;
              return folder.run({ "-fic", "one.bin", "-foc", "one000000.jpg" }, options).exit_status == 0;
          });
    const std::string header = extraction_header("many.bin", "out000000.jpg") + size_line(many.size());
    const auto file_numbers = [&folder] {
        std::vector<ino_t> numbers;
        for (int index = 1; index < image_count; ++index) {
            char name[32];
            std::snprintf(name, sizeof name, "out%06d.jpg", index);
            struct stat status { };
            numbers.push_back(lstat(folder.path(name).c_str(), &status) == 0 ? status.st_ino : 0);
        }
        return numbers;
    };
    const auto link_the_first_name = [&folder] {
        unlink(folder.path("out000000.jpg").c_str());
        write_bytes(folder.path("first.jpg"), "earlier");
        ASSERT_EQ(symlink("first.jpg", folder.path("out000000.jpg").c_str()), 0);
    };
    // Into a fresh folder no name reaches an earlier image, and the run keeps no record.
    options.address_space_limit = base;
    const RunResult fresh = folder.run({ "-fic", "many.bin", "-foc", "out000000.jpg" }, options);
    EXPECT_EQ(fresh.standard_output, header + summary(image_count));
    link_the_first_name();

    options.address_space_limit = base + (std::uint64_t { 1 } << 20) + 24U * image_count;
    const RunResult roomy = folder.run({ "-fic", "many.bin", "-foc", "out000000.jpg" }, options);

    EXPECT_EQ(roomy.standard_output, header + summary(image_count));
    EXPECT_EQ(roomy.exit_status, 0);
    EXPECT_EQ(roomy.standard_error, "");
    EXPECT_TRUE(read_file(folder.path("first.jpg")) == tiny);

    // The least limit, in steps of 256 KiB, under which the record of every image fits:
    // with the numbers of half the images less, it runs out halfway.
    const std::uint64_t enough
        = least_address_space(1 << 18, base, options.address_space_limit, [&](std::uint64_t limit) {
              link_the_first_name();
              options.address_space_limit = limit;
              return folder.run({ "-fic", "many.bin", "-foc", "out000000.jpg" }, options).exit_status == 0;
          });
    link_the_first_name();
    const std::vector<ino_t> before = file_numbers();
    options.address_space_limit = enough - 4U * image_count;
    const RunResult short_of_memory = folder.run({ "-fic", "many.bin", "-foc", "out000000.jpg" }, options);

    const std::string& console = short_of_memory.standard_output;
    const std::string message = "Chyba: nelze alokovat pamet\n";
    const std::size_t message_at = console.find(message);
    ASSERT_NE(message_at, std::string::npos) << "status " << short_of_memory.exit_status << "\n"
                                             << short_of_memory.standard_error;
    const int counted = std::atoi(console.c_str() + message_at + message.size() + 17);
    EXPECT_EQ(console, header + message + summary(counted));
    EXPECT_GT(counted, 1);
    EXPECT_LT(counted, image_count);
    EXPECT_EQ(short_of_memory.exit_status, 1);
    const std::vector<ino_t> after = file_numbers();
    int replaced = 0;
    for (int index = 1; index < image_count; ++index) {
        const bool differs = before[static_cast<std::size_t>(index - 1)] != after[static_cast<std::size_t>(index - 1)];
        EXPECT_EQ(differs, index < counted) << "out" << index;
        replaced += differs ? 1 : 0;
        if (differs != (index < counted))
            break;
    }
    EXPECT_EQ(replaced, counted - 1) << "the images up to the count replaced their files, and none past it";
}

// A FUSE file system whose flush fails for a file that holds "flush-fails", as a network
// file system reports a write that failed only at the close: that image is reported and
// not counted, the name stays for the next image, and no file of it is left.
TEST(SavingFaults, AFailedFlushOnFuseFailsTheImageBeforeItCounts)
{
    const ScratchFolder folder(memory_folder());
    Storage storage(folder);
    if (!is_root() || access("/dev/fuse", F_OK) != 0 || !shell("/usr/bin/python3 -c 'import fusepy'"))
        GTEST_SKIP() << "a FUSE file system of the test's own needs root, /dev/fuse and python3-fusepy";
    const std::string mount_point = folder.path("flushing");
    ASSERT_TRUE(storage.folder_at("flushing")
        && storage.run("setsid /usr/bin/python3 " KARVEL_FAILING_FLUSH_FS " " + mount_point + " > /dev/null 2>&1 &",
            "umount " + mount_point))
        << storage.failure();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (read_file("/proc/self/mountinfo").find(" " + mount_point + " ") == std::string::npos
        && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<std::string> images
        = { image_of(100, 'a'), bytes("FF D8 FF") + "flush-fails" + bytes("FF D9"), image_of(50, 'c') };
    write_bytes(folder.path("in.mov"), concatenated(images));

    const RunResult result = folder.run({ "-fic", "in.mov", "-foc", mount_point + "/out000.jpg" });

    EXPECT_EQ(result.standard_output,
        extraction_header("in.mov", mount_point + "/out000.jpg") + size_line(concatenated(images).size()) + cannot_write
            + summary(2));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(list_folder(mount_point), (std::vector<std::string> { "out000.jpg", "out001.jpg" }));
    EXPECT_EQ(read_file(mount_point + "/out000.jpg"), images[0]);
    EXPECT_EQ(read_file(mount_point + "/out001.jpg"), images[2]);
}

} // namespace
