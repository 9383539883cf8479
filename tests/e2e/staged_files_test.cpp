// The staged file of an image, from its making to its name, where the file system or
// another program gets in the way: a replacement whose name another program changes
// between the look and the exchange, and a FUSE file system that fills up or refuses a
// write, which keeps a file removed while it is open under a name of its own. Each is
// made real: strace stops the run at its call, and fuse2fs serves a full disk.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_karvel.h"

namespace {

// The name of image `index` under out0000.jpg and on.
std::string name_of_image(std::size_t index)
{
    char name[32];
    std::snprintf(name, sizeof name, "out%04zu.jpg", index);
    return name;
}

class StagedFiles : public testing::TestWithParam<const char*> { };

// A replacement of the old file at out0000.jpg, whose name another program changes by a
// rename between the run's look and its exchange: strace stops the run (SIGSTOP) right
// after each link, the last call before the exchange being the link of the image under
// its hidden name. The exchange then brings out another file than the one looked at, which
// goes back; the image must not be lost with it: the name is looked at again and the
// image put in the place of what it holds now, and each later image gets its own name.
TEST_P(StagedFiles, AReplacementThatMeetsAChangedNameKeepsItsImage)
{
    if (!strace_can_stop())
        GTEST_SKIP() << "strace cannot stop a program at a system call here";
    const ScratchFolder folder(memory_folder());
    const TestFileSystem file_system(folder, GetParam(), std::size_t { 64 } << 20);
    if (!file_system.skip_reason.empty())
        GTEST_SKIP() << file_system.skip_reason;
    const std::string output = file_system.mount_point + "/out";
    make_folder(output);
    const std::vector<std::string> images = { image_of(3000, 'a'), image_of(2000, 'b'), image_of(1000, 'c') };
    write_bytes(folder.path("in.mov"), concatenated(images));
    write_bytes(output + "/" + name_of_image(0), "the old file");
    const std::string trace_path = folder.path("trace");
    RunOptions options;
    options.wrapper = traced_by({ "-o", trace_path, "-e", "trace=linkat", "-e", "inject=linkat:signal=SIGSTOP" });
    const std::string hidden_prefix = "\"." + name_of_image(0) + ".";

    const StartedRun traced = folder.start({ "-fic", "in.mov", "-foc", output + "/" + name_of_image(0) }, options);
    int stops_let_go = 0;
    bool name_changed = false;
    for (;;) {
        std::string last_link;
        int stops = 0;
        const bool seen = eventually([&] {
            const bool ended = has_ended(traced.process);
            const std::vector<std::string> calls = access(trace_path.c_str(), F_OK) == 0
                ? whole_calls(read_file(trace_path))
                : std::vector<std::string>();
            const auto link = std::find_if(calls.rbegin(), calls.rend(),
                [](const std::string& call) { return call.find(" linkat(") != std::string::npos; });
            last_link = link != calls.rend() ? *link : "";
            // strace tells of each stop of the whole program, once for each of its threads.
            const std::regex stopped(last_link.substr(0, last_link.find(' ')) + " +--- stopped by SIGSTOP ---");
            stops = static_cast<int>(std::count_if(calls.begin(), calls.end(),
                [&](const std::string& call) { return !last_link.empty() && std::regex_match(call, stopped); }));
            return stops > stops_let_go || ended;
        });
        ASSERT_TRUE(seen) << "the run neither stopped again nor ended";
        if (stops == stops_let_go)
            break;
        if (!name_changed && last_link.find(hidden_prefix) != std::string::npos) {
            write_bytes(output + "/another", "another program's file");
            ASSERT_EQ(std::rename((output + "/another").c_str(), (output + "/" + name_of_image(0)).c_str()), 0);
            name_changed = true;
        }
        // The thread that links is the program's first, whose number is the program's.
        kill(static_cast<pid_t>(std::stol(last_link)), SIGCONT);
        ++stops_let_go;
    }
    const RunResult result = ScratchFolder::finish(traced);

    ASSERT_TRUE(name_changed) << "the run never linked the image under a hidden name";
    EXPECT_EQ(result.standard_output,
        extraction_header("in.mov", output + "/" + name_of_image(0)) + size_line(concatenated(images).size())
            + summary(3));
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    ASSERT_EQ(list_folder(output), (std::vector<std::string> { name_of_image(0), name_of_image(1), name_of_image(2) }))
        << "each image under its own name, no hidden name left";
    for (std::size_t index = 0; index < images.size(); ++index)
        EXPECT_TRUE(read_file(output + "/" + name_of_image(index)) == images[index])
            << name_of_image(index) << " holds another image";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, StagedFiles, testing::Values("tmpfs", "ext4"));

// The calls of the strace output `trace` that break the rules of a FUSE file system, which
// keeps a file whose name goes while it is open under a ".fuse_hidden" name until its last
// close: the hidden name of a file whose write failed goes while the file is still open,
// so that the server removes it at the close (a name that goes after the close can reach
// the server before it has taken the close, and libfuse then keeps the file for good),
// unless that failed; and an image's file never has two names, the second of which would
// go after the close. Each of the run's hidden-named files is followed from its exclusive
// create to its close.
std::vector<std::string> calls_against_fuse(const std::string& trace)
{
    static const std::regex created(
        "^[0-9]+ +openat\\([0-9]+, \"(\\.[^\"]+)\", [^)]*O_CREAT\\|O_EXCL.*\\) = ([0-9]+)$");
    static const std::regex failed_write("^[0-9]+ +write\\(([0-9]+), .*\\) = -1 .*$");
    static const std::regex closed("^[0-9]+ +close\\(([0-9]+)\\).*$");
    static const std::regex removed("^[0-9]+ +unlinkat\\([0-9]+, \"(\\.[^\"]+)\", 0\\) = (-?[0-9]+).*$");
    static const std::regex linked("^[0-9]+ +linkat\\([0-9]+, \"\\.[^\"]+\", [0-9]+, \"[^\"]+\", 0\\) = 0$");
    std::map<std::string, std::string> open_hidden; // By descriptor, the hidden name it holds.
    std::map<std::string, bool> write_failed; // By hidden name, closed or not: whether it may go now.
    std::vector<std::string> against;
    std::smatch call;
    for (const std::string& line : whole_calls(trace)) {
        if (std::regex_match(line, call, created)) {
            open_hidden[call[2]] = call[1];
        } else if (std::regex_match(line, call, failed_write) && open_hidden.count(call[1]) != 0) {
            write_failed[open_hidden[call[1]]] = true;
        } else if (std::regex_match(line, call, closed) && open_hidden.count(call[1]) != 0) {
            const auto failed = write_failed.find(open_hidden[call[1]]);
            if (failed != write_failed.end())
                failed->second = false;
            open_hidden.erase(call[1]);
        } else if (std::regex_match(line, call, removed)) {
            const auto failed = write_failed.find(call[1]);
            if (failed != write_failed.end() && !failed->second)
                against.push_back(line);
            // A name that could not go while its file was open may go after the close.
            if (failed != write_failed.end() && call[2] != "0")
                write_failed.erase(failed);
        } else if (std::regex_match(line, linked)) {
            against.push_back(line);
        }
    }
    return against;
}

// Runs on a FUSE disk (fuse2fs) whose writes fail: a disk of 8 MiB that fills up with
// images of 1 to 40 KB, and, on a roomy disk, a limit of the size of a file that images
// up to 100 KB pass. Each image that fails is reported and its name taken by the next;
// what is left is the counted images, each whole, in their order, and nothing else: no
// hidden name of an image that failed, no ".fuse_hidden" name once the disk has settled.
// The run is traced, and keeps to the rules of FUSE that `calls_against_fuse` tells.
TEST(StagedFilesOnFuse, FailedWritesLeaveOnlyTheCountedImages)
{
    struct Case {
        const char* what;
        int disk_mebibytes;
        std::size_t longest_image;
        const char* file_size_limit; ///< For prlimit --fsize, or "".
    };
    const std::vector<Case> cases = {
        { "a disk that fills up", 8, 40000, "" },
        { "a limit of a file's size", 64, 100000, "65536" },
    };
    if (!is_root() || access("/dev/fuse", F_OK) != 0)
        GTEST_SKIP() << "mounting a FUSE file system needs root and /dev/fuse";
    for (const Case& run_case : cases) {
        SCOPED_TRACE(run_case.what);
        const ScratchFolder folder(memory_folder());
        Storage storage(folder);
        const std::string image = storage.path("disk.img");
        const std::string mount_point = storage.path("disk");
        const bool mounted = storage.sparse_file("disk.img", run_case.disk_mebibytes)
            && storage.step("mkfs.ext4 -q -F " + image) && storage.folder_at("disk")
            && storage.run("fuse2fs " + image + " " + mount_point, "umount " + mount_point);
        if (!mounted)
            GTEST_SKIP() << "cannot make and mount ext4 through fuse2fs here: " << storage.failure();
        std::vector<std::string> images;
        for (std::size_t index = 0; index < 500; ++index)
            images.push_back(
                image_of(1000 + index * 7919 % (run_case.longest_image - 1000), static_cast<char>('a' + index % 26)));
        write_bytes(folder.path("in.mov"), concatenated(images));
        const std::string output = mount_point + "/out";
        make_folder(output);
        const std::string trace_path = folder.path("trace");
        RunOptions options;
        options.wrapper = traced_by({ "-o", trace_path, "-e", "signal=none", "-e",
            "trace=openat,write,close,linkat,unlinkat,renameat,renameat2" });
        if (run_case.file_size_limit[0] != '\0')
            options.wrapper.insert(
                options.wrapper.end(), { "prlimit", std::string("--fsize=") + run_case.file_size_limit });

        const RunResult result = folder.run({ "-fic", "in.mov", "-foc", output + "/" + name_of_image(0) }, options);

        EXPECT_EQ(result.exit_status, 1) << result.standard_error;
        const std::string& console = result.standard_output;
        const std::size_t count_at = console.rfind("Ulozeno snimku: ");
        ASSERT_NE(count_at, std::string::npos) << console;
        const std::size_t counted = std::strtoul(console.c_str() + count_at + 16, nullptr, 10);
        EXPECT_GT(counted, 0U);
        EXPECT_LT(counted, images.size()) << "some images fail";
        const std::vector<std::string> left = settled_listing(output);
        std::vector<std::string> expected;
        for (std::size_t index = 0; index < counted; ++index)
            expected.push_back(name_of_image(index));
        EXPECT_EQ(left, expected) << "the counted images and nothing else";
        std::size_t next_image = 0;
        for (const std::string& name : expected) {
            if (std::find(left.begin(), left.end(), name) == left.end())
                continue;
            const std::string held = read_file(output + "/" + name);
            while (next_image < images.size() && images[next_image] != held)
                ++next_image;
            EXPECT_LT(next_image, images.size()) << name << " is no whole image, or out of order";
            ++next_image;
        }
        const std::vector<std::string> against = calls_against_fuse(read_file(trace_path));
        EXPECT_EQ(against.size(), 0U) << "the first: " << (against.empty() ? "" : against.front())
                                      << "\nthe last: " << (against.empty() ? "" : against.back());
    }
}

} // namespace
