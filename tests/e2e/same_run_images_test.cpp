// A name that reaches a file which the run must keep is refused: an image that the run
// saved earlier, reached again through a symbolic link, a linked folder or a bind mount,
// and the input, reached by another spelling on a file system that ignores case and
// whose numbers do not tell files apart. A refused name is not advanced past, so every
// later image is refused at it too, and the count says how many images are on disk.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "run_karvel.h"

namespace {

std::string repeated(const std::string& line, int times)
{
    std::string lines;
    for (int time = 0; time < times; ++time)
        lines += line;
    return lines;
}

// Images of different lengths and fillings, so that a file holding the wrong one shows.
std::vector<std::string> numbered_images(int count)
{
    std::vector<std::string> images;
    for (int index = 0; index < count; ++index)
        images.push_back(image_of(100 + static_cast<std::size_t>(index), static_cast<char>('a' + index % 26)));
    return images;
}

// The processors a run may use: all of the test's, and one, so that one worker writes
// every image and no image is staged ahead of the one in turn.
const std::vector<int> cpu_limits = { 0, 1 };

struct EarlierImageCase {
    const char* what;
    std::function<void(const ScratchFolder&)> arrange; ///< The links that make a later name reach an earlier image.
    std::string reference_name;
    int image_count;
    int saved_count; ///< Images saved before a name reaches a file that holds one of them.
    std::vector<std::pair<std::string, int>> image_files; ///< Each file that holds an image, and which image.
    std::string output_folder;
    std::vector<std::string> output_names; ///< All that `output_folder` holds after the run.
};

// Runs the case in `folder`, arranged already, on `cpu_limit` processors.
void expect_earlier_image_kept(const ScratchFolder& folder, const EarlierImageCase& earlier, int cpu_limit)
{
    SCOPED_TRACE(std::string(earlier.what) + (cpu_limit == 1 ? ", one worker" : ", all workers"));
    const std::vector<std::string> images = numbered_images(earlier.image_count);
    write_bytes(folder.path("in.bin"), concatenated(images));
    RunOptions options;
    options.cpu_limit = cpu_limit;

    const RunResult result = folder.run({ "-fic", "in.bin", "-foc", earlier.reference_name }, options);

    EXPECT_EQ(result.standard_output,
        extraction_header("in.bin", earlier.reference_name) + size_line(concatenated(images).size())
            + repeated(cannot_open, earlier.image_count - earlier.saved_count) + summary(earlier.saved_count));
    EXPECT_EQ(result.exit_status, 1);
    for (const auto& [name, index] : earlier.image_files)
        EXPECT_TRUE(read_file(folder.path(name)) == images[static_cast<std::size_t>(index)])
            << name << " holds image " << index;
    EXPECT_EQ(list_folder(folder.path(earlier.output_folder)), earlier.output_names)
        << "no image is left under a later name, no temporary file";
}

TEST(SameRunImages, ALinkToAnEarlierImageIsRefusedAndTheNameStays)
{
    const std::vector<EarlierImageCase> cases = {
        { "out003.jpg links to out001.jpg",
            [](const ScratchFolder& folder) {
                make_folder(folder.path("a"));
                ASSERT_EQ(symlink("out001.jpg", folder.path("a/out003.jpg").c_str()), 0);
            },
            "a/out000.jpg", 6, 3, { { "a/out000.jpg", 0 }, { "a/out001.jpg", 1 }, { "a/out002.jpg", 2 } }, "a",
            { "out000.jpg", "out001.jpg", "out002.jpg", "out003.jpg" } },
        // Image 3 creates out005.jpg through the link; image 5 then finds it holding image 3.
        { "out003.jpg links to out005.jpg, which image 3 then creates",
            [](const ScratchFolder& folder) {
                make_folder(folder.path("a"));
                ASSERT_EQ(symlink("out005.jpg", folder.path("a/out003.jpg").c_str()), 0);
            },
            "a/out000.jpg", 8, 5,
            { { "a/out000.jpg", 0 }, { "a/out001.jpg", 1 }, { "a/out002.jpg", 2 }, { "a/out004.jpg", 4 },
                { "a/out005.jpg", 3 } },
            "a", { "out000.jpg", "out001.jpg", "out002.jpg", "out003.jpg", "out004.jpg", "out005.jpg" } },
        // The digits of the folder count up: image 1 goes to m3/x.jpg, which is m2/x.jpg.
        { "folder m3 links to m2",
            [](const ScratchFolder& folder) {
                make_folder(folder.path("m2"));
                ASSERT_EQ(symlink("m2", folder.path("m3").c_str()), 0);
            },
            "m2/x.jpg", 6, 1, { { "m2/x.jpg", 0 } }, "m2", { "x.jpg" } },
    };
    for (const EarlierImageCase& earlier : cases) {
        for (const int cpu_limit : cpu_limits) {
            const ScratchFolder folder;
            earlier.arrange(folder);
            expect_earlier_image_kept(folder, earlier, cpu_limit);
        }
    }
}

// With a report, a batch of images ends early once the starts of its warnings fill their
// room: here the first batch holds image 0 alone, so that the folder link is first met
// where the next batch opens its folder, not inside a batch.
TEST(SameRunImages, AFolderLinkMetWhereABatchBeginsIsRefused)
{
    const std::vector<std::string> images = numbered_images(3);
    std::string input = images[0];
    for (int fragment = 0; fragment < 4097; ++fragment)
        input += bytes("FF D8 FF E0") + "fragment";
    input += images[1] + images[2];
    for (const int cpu_limit : cpu_limits) {
        SCOPED_TRACE(cpu_limit == 1 ? "one worker" : "all workers");
        const ScratchFolder folder;
        make_folder(folder.path("m2"));
        ASSERT_EQ(symlink("m2", folder.path("m3").c_str()), 0);
        write_bytes(folder.path("in.bin"), input);
        RunOptions options;
        options.cpu_limit = cpu_limit;

        const RunResult result = folder.run({ "-fic", "in.bin", "-foc", "m2/x.jpg", "-frc", "report.xml" }, options);

        const std::string end = repeated(cannot_open, 2) + summary(1);
        EXPECT_EQ(result.standard_output.substr(
                      result.standard_output.size() - std::min(end.size(), result.standard_output.size())),
            end);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(read_file(folder.path("m2/x.jpg")) == images[0]) << "image 0 is kept";
        EXPECT_EQ(list_folder(folder.path("m2")), std::vector<std::string> { "x.jpg" });
        EXPECT_EQ(report_validation_failure(folder.path("report.xml")), "");
    }
}

// `source` mounted again on `target` for as long as it lives.
struct BindMount {
    BindMount(const std::string& source, const std::string& target)
        : mount_point(target)
        , mounted(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0)
    {
    }
    ~BindMount()
    {
        if (mounted)
            umount(mount_point.c_str());
    }
    std::string mount_point;
    bool mounted;
};

// A bind mount shows the same file under another mount, with the same numbers.
TEST(SameRunImages, AnEarlierImageReachedThroughABindMountIsRefused)
{
    if (!is_root())
        GTEST_SKIP() << "a bind mount needs root";
    const EarlierImageCase earlier
        = { "m2 mounted again on m3", nullptr, "m2/x.jpg", 6, 1, { { "m2/x.jpg", 0 } }, "m2", { "x.jpg" } };
    for (const int cpu_limit : cpu_limits) {
        const ScratchFolder folder;
        make_folder(folder.path("m2"));
        make_folder(folder.path("m3"));
        const BindMount bind(folder.path("m2"), folder.path("m3"));
        ASSERT_TRUE(bind.mounted) << "mount --bind as root";
        expect_earlier_image_kept(folder, earlier, cpu_limit);
    }
}

enum class CaseBlindKind { exfat, fat };

// An image file with exFAT or FAT on it, served through FUSE on a new folder for as long
// as it lives. Both ignore the case of names and give one file a new number by each
// spelling it is reached by. exfat-fuse run by root mounts only a block device, so its
// image is attached to a loop device first.
struct CaseBlindFileSystem {
    CaseBlindFileSystem(const ScratchFolder& folder, CaseBlindKind kind)
        : storage(folder)
        , mount_point(folder.path("fuse"))
    {
        if (!is_root() || access("/dev/fuse", F_OK) != 0) {
            skip_reason = "mounting a FUSE file system needs root and /dev/fuse";
            return;
        }
        const std::string image = storage.path("fuse.img");
        if (!storage.folder_at("fuse") || !storage.sparse_file("fuse.img", 64))
            return;
        if (kind == CaseBlindKind::fat) {
            mounted = storage.step("mkfs.fat " + image)
                && storage.run("fusefat -o rw+ " + image + " " + mount_point, "umount " + mount_point);
            return;
        }
        if (access("/dev/loop-control", F_OK) != 0) {
            skip_reason = "exfat-fuse mounts only a block device for root, and this kernel has no loop devices";
            return;
        }
        if (!storage.step("mkfs.exfat " + image))
            return;
        const std::string loop_device = storage.attach("fuse.img");
        mounted = !loop_device.empty()
            && storage.run("mount.exfat-fuse " + loop_device + " " + mount_point, "umount " + mount_point);
    }
    Storage storage;
    std::string mount_point;
    bool mounted = false;
    std::string skip_reason;
};

struct CaseBlindRow {
    const char* what;
    CaseBlindKind kind;
    const char* packages; ///< What CI installs for it.
};

struct SpellingCase {
    const char* what;
    std::string input; ///< Inside a folder of the run's own on the file system.
    std::string reference_name; ///< The same folder; image 1's name spells the input otherwise.
};

TEST(SameRunImages, TheInputSpeltOtherwiseOnACaseBlindFileSystemIsRefused)
{
    const std::vector<CaseBlindRow> file_systems = {
        { "exFAT through exfat-fuse", CaseBlindKind::exfat, "exfat-fuse, exfatprogs and util-linux (losetup)" },
        { "FAT through fusefat", CaseBlindKind::fat, "fusefat and dosfstools" },
    };
    const std::vector<SpellingCase> spellings = {
        { "the name in other case", "o/in001.jpg", "o/IN000.jpg" },
        { "the folder and the name in other case", "o/in001.jpg", "O/IN000.jpg" },
    };
    const std::vector<std::string> images = numbered_images(50);
    const std::string input_bytes = concatenated(images);
    for (const CaseBlindRow& row : file_systems) {
        SCOPED_TRACE(row.what);
        const ScratchFolder folder;
        const CaseBlindFileSystem file_system(folder, row.kind);
        if (!file_system.skip_reason.empty())
            GTEST_SKIP() << file_system.skip_reason;
        ASSERT_TRUE(file_system.mounted) << "cannot mount " << row.what << "; it needs " << row.packages << ": "
                                         << file_system.storage.failure();
        // Each run gets a folder of its own, named by a letter, so that its digits count nothing.
        char run_letter = 'a';
        for (const SpellingCase& spelling : spellings) {
            for (const int cpu_limit : cpu_limits) {
                SCOPED_TRACE(std::string(spelling.what) + (cpu_limit == 1 ? ", one worker" : ", all workers"));
                const std::string run_folder = "fuse/" + std::string(1, run_letter++) + "/";
                make_folder(folder.path(run_folder));
                make_folder(folder.path(run_folder + "o"));
                const std::string input = run_folder + spelling.input;
                const std::string reference_name = run_folder + spelling.reference_name;
                write_bytes(folder.path(input), input_bytes);
                struct stat as_written;
                struct stat as_named_later;
                ASSERT_EQ(stat(folder.path(input).c_str(), &as_written), 0);
                ASSERT_EQ(stat(folder.path(run_folder + "O/IN001.jpg").c_str(), &as_named_later), 0)
                    << "the file system ignores case";
                ASSERT_NE(as_written.st_ino, as_named_later.st_ino)
                    << "the file system numbers one file anew by each spelling, so the numbers cannot tell it";
                RunOptions options;
                options.cpu_limit = cpu_limit;

                const RunResult result = folder.run({ "-fic", input, "-foc", reference_name }, options);

                EXPECT_EQ(result.standard_output,
                    extraction_header(input, reference_name) + size_line(input_bytes.size())
                        + repeated(would_overwrite_input, 49) + summary(1));
                EXPECT_EQ(result.exit_status, 1);
                // FUSE keeps what a name was found to be for a moment, so a name that the run
                // used may still reach the file it replaced; a spelling that nobody used yet
                // asks the file system itself.
                EXPECT_TRUE(read_file(folder.path(run_folder + "o/iN001.jPG")) == input_bytes)
                    << "the input is never written";
                EXPECT_TRUE(read_file(folder.path(run_folder + "o/IN000.jpg")) == images[0]);
                EXPECT_EQ(settled_listing(folder.path(run_folder + "o")),
                    (std::vector<std::string> { "IN000.jpg", "in001.jpg" }))
                    << "the input keeps its own spelling, and no temporary file is left";
            }
        }
    }
}

} // namespace

// The run holds its output folder open and saves every image through it; its record of
// the images it saved looks through that folder too. Renamed while the run waits at a
// FIFO, the folder still holds image 1, which a later name that links to it must not
// replace.
TEST(SameRunImages, AnEarlierImageIsRefusedAfterItsFolderWasRenamed)
{
    for (const int cpu_limit : cpu_limits) {
        SCOPED_TRACE(cpu_limit == 1 ? "one worker" : "all workers");
        std::vector<std::string> images = numbered_images(8);
        images[3] = image_of(256 << 10, 'd'); // More than the FIFO's pipe holds.
        const ScratchFolder folder(memory_folder());
        write_bytes(folder.path("in.bin"), concatenated(images));
        make_folder(folder.path("o"));
        HeldFifo held(folder.path("o/out003.jpg"));
        ASSERT_EQ(symlink("out001.jpg", folder.path("o/out005.jpg").c_str()), 0);
        RunOptions options;
        options.cpu_limit = cpu_limit;

        const StartedRun started = folder.start({ "-fic", "in.bin", "-foc", "o/out000.jpg" }, options);
        ASSERT_TRUE(held.wait_until_full()) << "the run waits at image 3";
        ASSERT_EQ(rename(folder.path("o").c_str(), folder.path("o2").c_str()), 0);
        EXPECT_TRUE(held.let_go() == images[3]);
        const RunResult result = ScratchFolder::finish(started);

        EXPECT_EQ(result.standard_output,
            extraction_header("in.bin", "o/out000.jpg") + size_line(concatenated(images).size())
                + repeated(cannot_open, 3) + summary(5));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(read_file(folder.path("o2/out001.jpg")) == images[1]) << "image 1 is kept";
        EXPECT_EQ(list_folder(folder.path("o2")),
            std::vector<std::string>(
                { "out000.jpg", "out001.jpg", "out002.jpg", "out003.jpg", "out004.jpg", "out005.jpg" }));
    }
}
