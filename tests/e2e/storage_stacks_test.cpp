// The input is never written through the storage stacks of Linux: a file system in an
// image file that is the input, reached as btrfs (and its subvolumes and bind mounts),
// as the upper layer of an overlay, as xfs, through a loop device whose file has only
// another name left, through a second loop device at an offset, and through
// device-mapper. Each stack is built for real on loop devices, which needs root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "run_karvel.h"

namespace {

// The two images that every file system of these tests holds in a file.
const std::vector<std::string> stored_images = { image_of(3000, 's'), image_of(5000, 't') };

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The first line that `command` prints, or "" when it fails.
std::string first_line_of(const std::string& command)
{
    std::FILE* output = popen((command + " 2>/dev/null").c_str(), "r");
    if (output == nullptr)
        return "";
    char line[256] = "";
    const bool read = std::fgets(line, sizeof line, output) != nullptr;
    if (pclose(output) != 0 || !read)
        return "";
    return std::string(line).substr(0, std::string(line).find('\n'));
}

// A folder in memory (tmpfs) where the machine has one: sparse image files there cost
// neither disk nor time.
std::string memory_folder()
{
    struct stat status;
    return stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) ? "/dev/shm" : "";
}

// How often `image` occurs in the file `path`. Only the parts of the file that hold data
// are read: the image files of these file systems are hundreds of mebibytes, nearly all
// of them holes.
int occurrences(const std::string& path, const std::string& image)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return -1;
    }
    int count = 0;
    off_t data = lseek(descriptor, 0, SEEK_DATA);
    while (data >= 0) {
        const off_t hole = lseek(descriptor, data, SEEK_HOLE);
        std::string content(static_cast<std::size_t>(hole - data), '\0');
        if (pread(descriptor, content.data(), content.size(), data) != static_cast<ssize_t>(content.size()))
            ADD_FAILURE() << "cannot read " << path;
        for (std::size_t at = content.find(image); at != std::string::npos; at = content.find(image, at + 1))
            ++count;
        data = lseek(descriptor, hole, SEEK_DATA);
    }
    close(descriptor);
    return count;
}

// The storage that one case builds, taken down again in reverse order at its end: loop
// devices, device-mapper devices and mounts. Every step returns false when it failed.
class Stack {
public:
    explicit Stack(const ScratchFolder& folder)
        : folder_(folder)
    {
    }
    ~Stack()
    {
        for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo)
            shell(*undo);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    std::string path(const std::string& name) const { return folder_.path(name); }

    // A sparse file `name` of `mebibytes`.
    bool sparse_file(const std::string& name, int mebibytes) const
    {
        return shell("truncate -s " + std::to_string(mebibytes) + "M " + path(name));
    }

    // A sparse image file `name` of `mebibytes` with a file system of `type` in it.
    bool image_with_file_system(const std::string& name, int mebibytes, const std::string& type) const
    {
        const std::string make = type == "ext4" ? "mkfs.ext4 -q -F " : "mkfs." + type + " -q -f ";
        return sparse_file(name, mebibytes) && shell(make + path(name));
    }

    // Attaches the file `name` to a free loop device with `options`; its device, or "".
    std::string attach(const std::string& name, const std::string& options = "")
    {
        const std::string device = first_line_of("losetup --find --show " + options + " " + path(name));
        if (!device.empty())
            undo_.push_back("losetup -d " + device);
        return device;
    }

    // Mounts `source` on the new folder `name` with `options` ("-t overlay -o ...").
    bool mount(const std::string& options, const std::string& source, const std::string& name)
    {
        if (mkdir(path(name).c_str(), 0700) != 0 || !shell("mount " + options + " " + source + " " + path(name)))
            return false;
        undo_.push_back("umount " + path(name));
        return true;
    }

    // Mounts the file system in the image file `image` on `name`, and stores the two
    // images in a file there.
    bool mount_image(const std::string& image, const std::string& name)
    {
        const std::string device = attach(image);
        return !device.empty() && mount("", device, name) && store_images(name);
    }

    // Runs `command`, and `undo` when the case ends.
    bool run(const std::string& command, const std::string& undo)
    {
        if (!shell(command))
            return false;
        undo_.push_back(undo);
        return true;
    }

    bool store_images(const std::string& name) const
    {
        write_bytes(path(name + "/photos.bin"), stored_images[0] + stored_images[1]);
        return shell("sync -f " + path(name));
    }

private:
    const ScratchFolder& folder_;
    std::vector<std::string> undo_;
};

// What a case builds: the run's input and the folder its images are headed for, and the
// image file that holds the stored images, which must gain no copy of them. The file
// systems rewrite their own blocks even when idle (xfs its log), so the image file's
// bytes as a whole are no measure.
struct Built {
    std::string input;
    std::string output_folder;
    std::string image_file;
};

// A btrfs image attached and mounted on "mounted", with a subvolume and a bind mount of
// one of its folders.
bool btrfs_stack(Stack& stack)
{
    return stack.image_with_file_system("btrfs.img", 120, "btrfs") && stack.mount_image("btrfs.img", "mounted")
        && shell("btrfs subvolume create " + stack.path("mounted/subvolume"))
        && mkdir(stack.path("mounted/shared").c_str(), 0700) == 0
        && stack.mount("--bind", stack.path("mounted/shared"), "bound");
}

bool copy_of(const Stack& stack, const std::string& image, const std::string& copy)
{
    return shell("cp --sparse=always " + stack.path(image) + " " + stack.path(copy));
}

// An overlay on "merged" whose upper folder is in `upper_parent`.
bool overlay_over(Stack& stack, const std::string& upper_parent)
{
    const std::string lower = stack.path("lower");
    const std::string upper = stack.path(upper_parent + "/upper");
    const std::string work = stack.path(upper_parent + "/work");
    return mkdir(lower.c_str(), 0700) == 0 && mkdir(upper.c_str(), 0700) == 0 && mkdir(work.c_str(), 0700) == 0
        && stack.mount(
            "-t overlay -o lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work, "overlay", "merged");
}

struct Case {
    const char* what;
    std::function<bool(Stack&, Built&)> build;
    bool refused;
};

const std::vector<Case> cases = {
    { "btrfs in the input image, into its mount",
        [](Stack& stack, Built& setup) {
            setup = { "btrfs.img", "mounted", "btrfs.img" };
            return btrfs_stack(stack);
        },
        true },
    { "btrfs in the input image, into a subvolume",
        [](Stack& stack, Built& setup) {
            setup = { "btrfs.img", "mounted/subvolume", "btrfs.img" };
            return btrfs_stack(stack);
        },
        true },
    { "btrfs in the input image, through a bind mount",
        [](Stack& stack, Built& setup) {
            setup = { "btrfs.img", "bound", "btrfs.img" };
            return btrfs_stack(stack);
        },
        true },
    { "btrfs in a copy of the input image",
        [](Stack& stack, Built& setup) {
            setup = { "copy.img", "mounted/subvolume", "btrfs.img" };
            return btrfs_stack(stack) && copy_of(stack, "btrfs.img", "copy.img");
        },
        false },
    { "btrfs in another image beside the input's",
        [](Stack& stack, Built& setup) {
            setup = { "btrfs.img", "other", "btrfs.img" };
            return btrfs_stack(stack) && stack.image_with_file_system("other.img", 120, "btrfs")
                && stack.mount_image("other.img", "other");
        },
        false },
    { "an overlay whose upper folder is on the input image's btrfs",
        [](Stack& stack, Built& setup) {
            setup = { "btrfs.img", "merged", "btrfs.img" };
            return btrfs_stack(stack) && overlay_over(stack, "mounted");
        },
        true },
    { "an overlay whose upper folder is on a tmpfs",
        [](Stack& stack, Built& setup) {
            setup = { "btrfs.img", "merged", "btrfs.img" };
            return btrfs_stack(stack) && stack.mount("-t tmpfs", "karvel-test", "memory")
                && overlay_over(stack, "memory");
        },
        false },
    { "xfs in the input image",
        [](Stack& stack, Built& setup) {
            setup = { "xfs.img", "mounted", "xfs.img" };
            return stack.image_with_file_system("xfs.img", 320, "xfs") && stack.mount_image("xfs.img", "mounted");
        },
        true },
    { "xfs in a copy of the input image",
        [](Stack& stack, Built& setup) {
            setup = { "copy.img", "mounted", "xfs.img" };
            return stack.image_with_file_system("xfs.img", 320, "xfs") && stack.mount_image("xfs.img", "mounted")
                && copy_of(stack, "xfs.img", "copy.img");
        },
        false },
    // The loop device's file keeps only its second name: /sys shows the first one
    // "(deleted)".
    { "ext4 in the input image, attached by a name since removed",
        [](Stack& stack, Built& setup) {
            setup = { "renamed.img", "mounted", "renamed.img" };
            return stack.image_with_file_system("ext4.img", 32, "ext4") && stack.mount_image("ext4.img", "mounted")
                && link(stack.path("ext4.img").c_str(), stack.path("renamed.img").c_str()) == 0
                && unlink(stack.path("ext4.img").c_str()) == 0;
        },
        true },
    // The input is a loop device on the whole image; a second one on the same file at an
    // offset, as "mount -o loop,offset=" makes, holds the file system.
    { "ext4 at an offset of the image that the input loop device is on",
        [](Stack& stack, Built& setup) {
            setup = { "", "mounted", "disk.img" };
            if (!stack.sparse_file("disk.img", 32))
                return false;
            setup.input = stack.attach("disk.img");
            const std::string at_offset = stack.attach("disk.img", "--offset 1048576");
            return !setup.input.empty() && !at_offset.empty() && shell("mkfs.ext4 -q -F " + at_offset)
                && stack.mount("", at_offset, "mounted") && stack.store_images("mounted");
        },
        true },
};

bool is_root() { return geteuid() == 0; }

// Whether the file `name` holds the image `image`.
bool holds(const std::string& name, const std::string& image) { return read_file(name) == image; }

// Runs the program on what `setup` built and checks that it refused every image, leaving
// the image file and the output folder as they were, or else that it saved them.
void expect_outcome(const ScratchFolder& folder, const Built& setup, bool refused)
{
    const std::string input = setup.input.compare(0, 1, "/") == 0 ? setup.input : folder.path(setup.input);
    const std::string image_file = folder.path(setup.image_file);
    const std::string output_folder = folder.path(setup.output_folder);
    const std::vector<std::string> names_before = list_folder(output_folder);
    for (const std::string& image : stored_images)
        ASSERT_EQ(occurrences(image_file, image), 1) << "the image file holds the stored images";

    const RunResult result = folder.run({ "-fic", input, "-foc", output_folder + "/out000.jpg" });

    shell("sync -f " + output_folder);
    if (refused) {
        EXPECT_NE(
            result.standard_output.find(would_overwrite_input + would_overwrite_input + summary(0)), std::string::npos)
            << result.standard_output;
        EXPECT_EQ(result.exit_status, 1);
        for (const std::string& image : stored_images)
            EXPECT_EQ(occurrences(image_file, image), 1) << "the image file holds no second copy of an image";
        EXPECT_EQ(list_folder(output_folder), names_before);
    } else {
        EXPECT_EQ(result.exit_status, 0) << result.standard_output;
        const std::vector<std::string> names = list_folder(output_folder);
        for (const std::string& image : stored_images) {
            EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                [&](const std::string& name) { return holds(output_folder + "/" + name, image); }))
                << "an image is saved\n"
                << result.standard_output;
        }
    }
}

TEST(StorageStacks, NeverWritesOntoTheInputsStorageAndWritesElsewhere)
{
    if (!is_root())
        GTEST_SKIP() << "attaching loop devices and mounting file systems needs root";
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const ScratchFolder folder(memory_folder());
        Stack stack(folder);
        Built setup;
        if (!row.build(stack, setup))
            GTEST_SKIP() << "this machine cannot build " << row.what
                         << " (needs losetup, mkfs.btrfs, mkfs.xfs, mkfs.ext4, mount and overlayfs)";
        expect_outcome(folder, setup, row.refused);
    }
}

// An ext4 on a device-mapper device that maps the loop device of the input image, as LVM
// and LUKS stack theirs.
TEST(StorageStacks, NeverWritesThroughDeviceMapper)
{
    if (!is_root())
        GTEST_SKIP() << "attaching loop devices and mapping devices needs root";
    if (read_file("/proc/misc").find(" device-mapper\n") == std::string::npos)
        GTEST_SKIP() << "this kernel has no device-mapper (/proc/misc names no device-mapper control device)";
    const ScratchFolder folder(memory_folder());
    Stack stack(folder);
    const std::string name = "karvel-test-" + std::to_string(getpid());
    const std::string mapped = "/dev/mapper/" + name;
    // Without udev, dmsetup makes the device node itself; with it, it must not wait for
    // a udev that a container may lack.
    const std::string loop_device = stack.sparse_file("disk.img", 32) ? stack.attach("disk.img") : "";
    const bool built = !loop_device.empty()
        && stack.run("dmsetup create --noudevsync " + name + " --table '0 65536 linear " + loop_device + " 0'",
            "dmsetup remove --noudevsync " + name)
        && shell("dmsetup mknodes " + name) && shell("mkfs.ext4 -q -F " + mapped) && stack.mount("", mapped, "mounted")
        && stack.store_images("mounted");
    if (!built)
        GTEST_SKIP() << "this machine cannot map a loop device (needs losetup, dmsetup, mkfs.ext4 and mount)";

    expect_outcome(folder, { "disk.img", "mounted", "disk.img" }, true);
    expect_outcome(folder, { loop_device, "mounted", "disk.img" }, true);
}

} // namespace
