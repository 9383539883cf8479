// Not a byte of the input's storage changes, whatever stack of Linux storage lies between
// the input and the output folder: file systems (ext2, ext4, btrfs with its subvolumes,
// bind mounts and two devices, xfs) in an image file that is the input or whose loop
// device or partition is; the upper layer of an overlay; a loop device whose file has
// only another name left, or that lies at an offset; device-mapper. Each stack is built
// for real on loop devices, which needs root, and its image files are compared before and
// after each run, block by block. Each refused run is made again in a mount namespace
// without /sys, where the program cannot look the stack up; and one stack's refused runs
// are traced, so that a write which leaves the bytes as they were (a file made and
// removed, a write to a device node) shows too.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_karvel.h"

namespace {

// The two images that every file system of these tests holds in a file.
const std::vector<std::string> stored_images = { image_of(3000, 's'), image_of(5000, 't') };

// Bytes of an image file that its file system may rewrite by itself: the primary
// superblock of ext2 and ext4, 1 KiB at 1 KiB from their start, takes the time of the
// mount, and ext2's own driver writes the time of each sync there too. (Where ext4's
// driver serves ext2, an idle sync leaves it as it was.)
struct RewrittenRange {
    dev_t device;
    ino_t file;
    off_t offset;
    off_t length;
};

constexpr off_t block_size = 4096;

// The blocks of one image file that hold a byte other than zero, by offset. A hole and a
// block of zeros read the same, so a file system that fills a hole with zeros shows no
// change, and a hole that a discard punches into data does.
using FileBlocks = std::map<off_t, std::string>;

// The blocks of every image file of a stack, by the file's name.
using StoredBytes = std::map<std::string, FileBlocks>;

// Zeros the bytes of `block` (at `offset` in the file `identity`) that `rewritten` leaves out.
void blank_rewritten(
    std::string& block, off_t offset, const struct stat& identity, const std::vector<RewrittenRange>& rewritten)
{
    const off_t end = offset + static_cast<off_t>(block.size());
    for (const RewrittenRange& range : rewritten) {
        if (range.device != identity.st_dev || range.file != identity.st_ino)
            continue;
        const off_t from = std::max(offset, range.offset);
        const off_t to = std::min(end, range.offset + range.length);
        if (from < to)
            std::fill(block.begin() + static_cast<std::ptrdiff_t>(from - offset),
                block.begin() + static_cast<std::ptrdiff_t>(to - offset), '\0');
    }
}

// The parts of the open file `descriptor` that hold data, as [start, end) pairs. A block
// device has no holes to tell (lseek gives no SEEK_DATA there): all of it is data.
std::vector<std::pair<off_t, off_t>> data_regions(int descriptor)
{
    std::vector<std::pair<off_t, off_t>> regions;
    struct stat status;
    if (fstat(descriptor, &status) == 0 && S_ISBLK(status.st_mode)) {
        regions.emplace_back(0, lseek(descriptor, 0, SEEK_END));
        return regions;
    }
    for (off_t data = lseek(descriptor, 0, SEEK_DATA); data >= 0;) {
        const off_t hole = lseek(descriptor, data, SEEK_HOLE);
        regions.emplace_back(data, hole);
        data = lseek(descriptor, hole, SEEK_DATA);
    }
    return regions;
}

// The blocks of the file `path` that are not all zeros once `rewritten` is left out. Only
// the parts of the file that hold data are read: the image files are up to hundreds of
// mebibytes, nearly all of them holes.
FileBlocks nonzero_blocks(const std::string& path, const std::vector<RewrittenRange>& rewritten)
{
    FileBlocks blocks;
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat identity;
    if (descriptor < 0 || fstat(descriptor, &identity) != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return blocks;
    }
    std::string block(block_size, '\0');
    for (const auto& [data, hole] : data_regions(descriptor)) {
        for (off_t at = data / block_size * block_size; at < hole; at += block_size) {
            const ssize_t length = pread(descriptor, block.data(), block.size(), at);
            if (length <= 0) {
                ADD_FAILURE() << "cannot read " << path << " at " << at;
                break;
            }
            std::string content = block.substr(0, static_cast<std::size_t>(length));
            blank_rewritten(content, at, identity, rewritten);
            if (content.find_first_not_of('\0') != std::string::npos)
                blocks.emplace(at, std::move(content));
        }
    }
    close(descriptor);
    return blocks;
}

// Where `before` and `after` differ: per image file, how many blocks changed and the
// first of their offsets.
std::string differences(const StoredBytes& before, const StoredBytes& after)
{
    std::ostringstream report;
    for (const auto& [name, blocks_before] : before) {
        const auto found = after.find(name);
        const FileBlocks empty;
        const FileBlocks& blocks_after = found != after.end() ? found->second : empty;
        std::vector<off_t> changed;
        for (const auto& [offset, content] : blocks_before) {
            const auto later = blocks_after.find(offset);
            if (later == blocks_after.end() || later->second != content)
                changed.push_back(offset);
        }
        for (const auto& [offset, content] : blocks_after)
            if (blocks_before.count(offset) == 0)
                changed.push_back(offset);
        if (changed.empty())
            continue;
        std::sort(changed.begin(), changed.end());
        report << name << ": " << changed.size() << " blocks of " << block_size << " bytes changed, at";
        for (std::size_t index = 0; index < changed.size() && index < 8; ++index)
            report << " 0x" << std::hex << changed[index] << std::dec;
        report << (changed.size() > 8 ? " ...\n" : "\n");
        // Which bytes of the first block changed tells what the file system rewrote.
        const auto first_before = blocks_before.find(changed.front());
        const auto first_after = blocks_after.find(changed.front());
        if (first_before != blocks_before.end() && first_after != blocks_after.end()) {
            const std::string& old_bytes = first_before->second;
            const std::string& new_bytes = first_after->second;
            report << "  in the first, bytes";
            for (std::size_t at = 0, shown = 0; at < old_bytes.size() && shown < 16; ++at) {
                if (old_bytes[at] != new_bytes[at]) {
                    report << " +0x" << std::hex << at << ":" << (static_cast<unsigned>(old_bytes[at]) & 0xFF) << ">"
                           << (static_cast<unsigned>(new_bytes[at]) & 0xFF) << std::dec;
                    ++shown;
                }
            }
            report << "\n";
        }
    }
    return report.str();
}

// The number of bytes in `path`, a file or a block device.
off_t size_of(const std::string& path)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = descriptor < 0 ? -1 : lseek(descriptor, 0, SEEK_END);
    close(descriptor);
    return size;
}

// How often each of `images` occurs in `path`, a file or a block device, added up.
int occurrences(const std::string& path, const std::vector<std::string>& images)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return -1;
    }
    int count = 0;
    for (const auto& [data, hole] : data_regions(descriptor)) {
        std::string content(static_cast<std::size_t>(hole - data), '\0');
        if (pread(descriptor, content.data(), content.size(), data) != static_cast<ssize_t>(content.size()))
            ADD_FAILURE() << "cannot read " << path;
        for (const std::string& image : images)
            for (std::size_t at = content.find(image); at != std::string::npos; at = content.find(image, at + 1))
                ++count;
    }
    close(descriptor);
    return count;
}

// The source that /proc/self/mountinfo gives the mount on `mount_point`: the field after
// the type that follows the lone "-".
std::string mount_source(const std::string& mount_point)
{
    std::istringstream lines(read_file("/proc/self/mountinfo"));
    std::string line;
    std::string source;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string identity, parent, device, root, point, field;
        fields >> identity >> parent >> device >> root >> point;
        while (fields >> field && field != "-") { }
        std::string type;
        if (point == mount_point && fields >> type >> field)
            source = field;
    }
    return source;
}

// The storage that one case builds (the runner's Storage), with what a case needs
// besides: file systems whose own rewrites are known, the two images stored in each,
// and the image files' bytes once all is at rest.
class Stack : public Storage {
public:
    using Storage::Storage;

    // Makes a file system of `type` on `target`, a device or a file, which lies at `offset`
    // in the image file `image`.
    bool make_file_system(const std::string& type, const std::string& target, const std::string& image, off_t offset)
    {
        // With blocks of 4 KiB these small ext2 and ext4 have one block group, so that no
        // file's data is split by the metadata at the start of the next one: the images
        // are found whole wherever the allocator puts a new folder (it picks a group at
        // random). Without lazy initialisation ext4 zeroes its inode tables and journal
        // at once; otherwise a kernel thread does it after the mount and marks each group
        // done, writing into the file system at a moment of its own.
        const std::string make = type == "ext2" ? "mkfs.ext2 -q -F -b 4096 "
            : type == "ext4"                    ? "mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "
                                                : "mkfs." + type + " -q -f ";
        if (!step(make + target))
            return false;
        struct stat identity;
        if (type.compare(0, 3, "ext") == 0 && call(stat(path(image).c_str(), &identity), "stat " + image))
            rewritten_.push_back({ identity.st_dev, identity.st_ino, offset + 1024, 1024 });
        return true;
    }

    // A sparse image file `name` of `mebibytes` with a file system of `type` in it.
    bool image_with_file_system(const std::string& name, int mebibytes, const std::string& type)
    {
        return sparse_file(name, mebibytes) && make_file_system(type, path(name), name, 0);
    }

    // Mounts the file system in the image file `image` on `name`, and stores the two
    // images in a file there. The loop device is kept as device(image).
    bool mount_image(const std::string& image, const std::string& name)
    {
        const std::string device = attach(image);
        devices_[image] = device;
        return !device.empty() && mount("", device, name) && store_images(name);
    }

    const std::string& device(const std::string& image) { return devices_[image]; }

    bool store_images(const std::string& name, const std::vector<std::string>& images = stored_images)
    {
        write_bytes(path(name + "/photos.bin"), concatenated(images));
        return step("sync -f " + path(name));
    }

    // Writes back what every mount of the stack holds, then every device.
    void sync() const
    {
        for (const std::string& mount_point : mounts())
            shell("sync -f " + mount_point);
        shell("sync");
    }

    // Brings every file system of the stack to rest. After a change xfs rewrites its log
    // by itself, with a dummy record that "covers" it: three times, 30 s apart, and then
    // no more, as seen on the kernel these tests were written on. A freeze covers the log
    // at once, after which xfs stayed still for minutes. ext2, ext4 and btrfs (with its
    // discards, which are asynchronous) stayed still for minutes after a sync alone.
    bool settle()
    {
        sync();
        for (const std::string& mount_point : mounts()) {
            const std::string type = first_line_of("findmnt -no FSTYPE " + mount_point);
            if (type == "xfs" && !(step("fsfreeze -f " + mount_point) && step("fsfreeze -u " + mount_point)))
                return false;
        }
        return true;
    }

    // The bytes of every image file of the stack (the files "*.img" in its folder, each
    // once under its first name), with what the file systems rewrite by themselves left
    // out, read after a sync until two reads in a row agree.
    StoredBytes settled_bytes() const
    {
        StoredBytes previous = stored_bytes();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(hang_seconds);
        while (std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            StoredBytes current = stored_bytes();
            if (current == previous)
                return current;
            previous = std::move(current);
        }
        ADD_FAILURE() << "the image files kept changing for a minute while the stack was idle";
        return previous;
    }

private:
    StoredBytes stored_bytes() const
    {
        sync();
        StoredBytes stored;
        std::vector<std::pair<dev_t, ino_t>> seen;
        for (const std::string& name : list_folder(folder().work())) {
            struct stat identity;
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".img") != 0
                || stat(path(name).c_str(), &identity) != 0)
                continue;
            const std::pair<dev_t, ino_t> file { identity.st_dev, identity.st_ino };
            if (std::find(seen.begin(), seen.end(), file) != seen.end())
                continue;
            seen.push_back(file);
            stored[name] = nonzero_blocks(path(name), rewritten_);
        }
        return stored;
    }

    std::vector<RewrittenRange> rewritten_;
    std::map<std::string, std::string> devices_;
};

// What a case builds: the run's input (a path in the stack's folder, or a device) and the
// folder its images are headed for.
struct Built {
    std::string input;
    std::string output_folder;
};

// A btrfs image attached and mounted on "mounted", with a subvolume and a bind mount of
// one of its folders on "bound".
bool btrfs_stack(Stack& stack)
{
    return stack.image_with_file_system("btrfs.img", 120, "btrfs") && stack.mount_image("btrfs.img", "mounted")
        && stack.step("btrfs subvolume create " + stack.path("mounted/subvolume")) && stack.folder_at("mounted/shared")
        && stack.mount("--bind", stack.path("mounted/shared"), "bound");
}

// One btrfs on two loop devices, its data and metadata on both (raid1), mounted on
// "mounted". mountinfo names one of the two; `unnamed_image` gets the image file of the
// other, which holds the same files.
bool two_device_btrfs(Stack& stack, std::string& unnamed_image)
{
    // mkfs.btrfs takes no device under 125 MiB.
    if (!stack.sparse_file("first.img", 130) || !stack.sparse_file("second.img", 130))
        return false;
    const std::string first = stack.attach("first.img");
    const std::string second = stack.attach("second.img");
    if (first.empty() || second.empty() || !stack.step("mkfs.btrfs -q -f -d raid1 -m raid1 " + first + " " + second)
        || !stack.mount("-o device=" + second, first, "mounted") || !stack.store_images("mounted"))
        return false;
    const std::string named = mount_source(stack.path("mounted"));
    unnamed_image = named == first ? "second.img" : named == second ? "first.img" : "";
    return stack.call(unnamed_image.empty() ? -1 : 0, "mountinfo names neither member but " + named);
}

// "disk.img" with a DOS partition table and two partitions of 16 MiB, attached with its
// partitions scanned: ext2 on the first, mounted on "first", ext4 on the second, on
// "second". `disk` gets the whole disk's loop device.
bool partitioned_disk(Stack& stack, std::string& disk)
{
    constexpr off_t sector = 512;
    constexpr off_t partition_sectors = 32768;
    constexpr off_t first_start = 2048;
    constexpr off_t second_start = first_start + partition_sectors;
    const std::string size = ", size=" + std::to_string(partition_sectors) + ", type=83\\n";
    if (!stack.sparse_file("disk.img", 40)
        || !stack.step("printf 'label: dos\\nstart=" + std::to_string(first_start) + size
            + "start=" + std::to_string(second_start) + size + "' | sfdisk -q " + stack.path("disk.img")))
        return false;
    disk = stack.attach("disk.img", Storage::Partitions::scanned);
    // A kernel built without the parsers of partition tables finds no partitions when it
    // scans; partx then reads the table itself and adds them to the kernel all the same.
    struct stat status;
    if (!disk.empty() && stat((disk + "p2").c_str(), &status) != 0 && !stack.step("partx -a " + disk))
        return false;
    return !disk.empty() && stack.make_file_system("ext2", disk + "p1", "disk.img", first_start * sector)
        && stack.make_file_system("ext4", disk + "p2", "disk.img", second_start * sector)
        && stack.mount("", disk + "p1", "first") && stack.store_images("first")
        && stack.mount("", disk + "p2", "second") && stack.store_images("second");
}

bool copy_of(Stack& stack, const std::string& image, const std::string& copy)
{
    return stack.step("cp --sparse=always " + stack.path(image) + " " + stack.path(copy));
}

// An overlay on "merged" whose upper folder is in `upper_parent`.
bool overlay_over(Stack& stack, const std::string& upper_parent)
{
    const std::string upper = stack.path(upper_parent + "/upper");
    const std::string work = stack.path(upper_parent + "/work");
    return stack.folder_at("lower") && stack.folder_at(upper_parent + "/upper")
        && stack.folder_at(upper_parent + "/work")
        && stack.mount("-t overlay -o lowerdir=" + stack.path("lower") + ",upperdir=" + upper + ",workdir=" + work,
            "overlay", "merged");
}

// ext2 in "ext2.img", mounted on "mounted" and holding the two images.
bool ext2_stack(Stack& stack)
{
    return stack.image_with_file_system("ext2.img", 16, "ext2") && stack.mount_image("ext2.img", "mounted");
}

struct Case {
    const char* what;
    std::function<bool(Stack&, Built&)> build;
    bool refused;
};

const std::vector<Case> cases = {
    { "ext2 in the input image, into its mount",
        [](Stack& stack, Built& setup) {
            setup = { "ext2.img", "mounted" };
            return ext2_stack(stack);
        },
        true },
    { "ext2 in the input image, into a folder of its mount",
        [](Stack& stack, Built& setup) {
            setup = { "ext2.img", "mounted/photos" };
            return ext2_stack(stack) && stack.folder_at("mounted/photos");
        },
        true },
    { "ext2 on the input loop device, into its mount",
        [](Stack& stack, Built& setup) {
            const bool built = ext2_stack(stack);
            setup = { stack.device("ext2.img"), "mounted" };
            return built;
        },
        true },
    { "ext2 in the input image reached by a second name, into its mount",
        [](Stack& stack, Built& setup) {
            setup = { "linked.img", "mounted" };
            return ext2_stack(stack)
                && stack.call(link(stack.path("ext2.img").c_str(), stack.path("linked.img").c_str()), "link");
        },
        true },
    { "a partitioned disk as the input loop device, into its first partition",
        [](Stack& stack, Built& setup) {
            setup.output_folder = "first";
            return partitioned_disk(stack, setup.input);
        },
        true },
    { "a partitioned disk as the input loop device, into its second partition",
        [](Stack& stack, Built& setup) {
            setup.output_folder = "second";
            return partitioned_disk(stack, setup.input);
        },
        true },
    { "the input partition device, into its own file system",
        [](Stack& stack, Built& setup) {
            std::string disk;
            const bool built = partitioned_disk(stack, disk);
            setup = { disk + "p1", "first" };
            return built;
        },
        true },
    { "the partitioned disk's image file as the input, into its second partition",
        [](Stack& stack, Built& setup) {
            std::string disk;
            setup = { "disk.img", "second" };
            return partitioned_disk(stack, disk);
        },
        true },
    { "btrfs in the input image, into its mount",
        [](Stack& stack, Built& setup) {
            setup = { "btrfs.img", "mounted" };
            return btrfs_stack(stack);
        },
        true },
    { "btrfs in the input image, into a subvolume",
        [](Stack& stack, Built& setup) {
            setup = { "btrfs.img", "mounted/subvolume" };
            return btrfs_stack(stack);
        },
        true },
    { "btrfs in the input image, through a bind mount",
        [](Stack& stack, Built& setup) {
            setup = { "btrfs.img", "bound" };
            return btrfs_stack(stack);
        },
        true },
    { "btrfs in the input image, into a subvolume mounted by itself",
        [](Stack& stack, Built& setup) {
            setup = { "btrfs.img", "alone" };
            return btrfs_stack(stack) && stack.mount("-o subvol=subvolume", stack.device("btrfs.img"), "alone");
        },
        true },
    { "btrfs on two devices, the input the image of the one mountinfo does not name",
        [](Stack& stack, Built& setup) {
            setup.output_folder = "mounted";
            return two_device_btrfs(stack, setup.input);
        },
        true },
    { "btrfs in a copy of the input image",
        [](Stack& stack, Built& setup) {
            setup = { "copy.img", "mounted/subvolume" };
            return btrfs_stack(stack) && copy_of(stack, "btrfs.img", "copy.img");
        },
        false },
    { "btrfs in another image beside the input's",
        [](Stack& stack, Built& setup) {
            setup = { "btrfs.img", "other" };
            return btrfs_stack(stack) && stack.image_with_file_system("other.img", 120, "btrfs")
                && stack.mount_image("other.img", "other");
        },
        false },
    { "an overlay whose upper folder is on the input image's btrfs",
        [](Stack& stack, Built& setup) {
            setup = { "btrfs.img", "merged" };
            return btrfs_stack(stack) && overlay_over(stack, "mounted");
        },
        true },
    { "an overlay whose upper folder is on the input image's ext4",
        [](Stack& stack, Built& setup) {
            setup = { "ext4.img", "merged" };
            return stack.image_with_file_system("ext4.img", 32, "ext4") && stack.mount_image("ext4.img", "mounted")
                && overlay_over(stack, "mounted");
        },
        true },
    { "an overlay whose upper folder is on a tmpfs",
        [](Stack& stack, Built& setup) {
            setup = { "btrfs.img", "merged" };
            return btrfs_stack(stack) && stack.mount("-t tmpfs", "karvel-test", "memory")
                && overlay_over(stack, "memory");
        },
        false },
    { "xfs in the input image",
        [](Stack& stack, Built& setup) {
            setup = { "xfs.img", "mounted" };
            return stack.image_with_file_system("xfs.img", 320, "xfs") && stack.mount_image("xfs.img", "mounted");
        },
        true },
    { "xfs in a copy of the input image",
        [](Stack& stack, Built& setup) {
            setup = { "copy.img", "mounted" };
            return stack.image_with_file_system("xfs.img", 320, "xfs") && stack.mount_image("xfs.img", "mounted")
                && copy_of(stack, "xfs.img", "copy.img");
        },
        false },
    // The loop device's file keeps only its second name: /sys shows the first one
    // "(deleted)".
    { "ext4 in the input image, attached by a name since removed",
        [](Stack& stack, Built& setup) {
            setup = { "renamed.img", "mounted" };
            return stack.image_with_file_system("ext4.img", 32, "ext4") && stack.mount_image("ext4.img", "mounted")
                && stack.call(link(stack.path("ext4.img").c_str(), stack.path("renamed.img").c_str()), "link")
                && stack.call(unlink(stack.path("ext4.img").c_str()), "unlink");
        },
        true },
    // The input is a loop device on the whole image; a second one on the same file at an
    // offset, as "mount -o loop,offset=" makes, holds the file system.
    { "ext4 at an offset of the image that the input loop device is on",
        [](Stack& stack, Built& setup) {
            setup = { "", "mounted" };
            if (!stack.sparse_file("disk.img", 32))
                return false;
            setup.input = stack.attach("disk.img");
            const std::string at_offset = stack.attach("disk.img", Storage::Partitions::ignored, 1048576);
            return !setup.input.empty() && !at_offset.empty()
                && stack.make_file_system("ext4", at_offset, "disk.img", 1048576)
                && stack.mount("", at_offset, "mounted") && stack.store_images("mounted");
        },
        true },
};

// Why this machine cannot build the stacks, or "" when it can. Only the kernel can lack
// something here: the programs that build the stacks come with the CI's packages, and a
// missing one fails the case that needs it.
std::string stacks_unavailable()
{
    if (!is_root())
        return "attaching loop devices and mounting file systems needs root";
    struct stat status;
    if (stat("/dev/loop-control", &status) != 0)
        return "this kernel has no loop devices";
    for (const std::string type : { "ext2", "ext4", "btrfs", "xfs", "overlay", "tmpfs" }) {
        shell("modprobe -q " + type);
        if (read_file("/proc/filesystems").find("\t" + type + "\n") == std::string::npos)
            return "this kernel has no " + type;
    }
    return "";
}

// `input` as the program is given it: a device's path, or a name in `folder`.
std::string input_path(const ScratchFolder& folder, const std::string& input)
{
    return input.compare(0, 1, "/") == 0 ? input : folder.path(input);
}

// Checks that the program, run on `input`, refused every image it found and saved none:
// between the size line and the summary of 0 it printed only refusals, at least one for
// each of the `held_images` that the test stored. A file system's own blocks may hold
// further runs of bytes that look like images, so the program may find more.
void expect_only_refusals(
    const RunResult& result, const std::string& input, const std::string& reference_name, int held_images)
{
    const std::string header = extraction_header(input, reference_name) + size_line(size_of(input));
    const std::string& output = result.standard_output;
    ASSERT_EQ(output.compare(0, header.size(), header), 0) << output << result.standard_error;
    ASSERT_GE(output.size(), header.size() + summary(0).size()) << output;
    ASSERT_EQ(output.compare(output.size() - summary(0).size(), std::string::npos, summary(0)), 0) << output;
    std::string lines = output.substr(header.size(), output.size() - header.size() - summary(0).size());
    int refused = 0;
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = lines.find('\n', at);
        ASSERT_NE(end, std::string::npos) << output;
        const std::string line = lines.substr(at, end + 1 - at);
        ASSERT_TRUE(line == would_overwrite_input || line == fragment_warning) << "an unexpected line: " << line;
        refused += line == would_overwrite_input ? 1 : 0;
        at = end + 1;
    }
    EXPECT_GE(refused, held_images) << output;
}

// Runs the program on what `setup` built with `options` and checks that it refused every
// image that the input holds, not saving one, and that no byte of the stack's image files
// and no name of the output folder changed.
void expect_refused(Stack& stack, const Built& setup, const RunOptions& options = {})
{
    const std::string input = input_path(stack.folder(), setup.input);
    const std::string output_folder = stack.path(setup.output_folder);
    const std::string reference_name = output_folder + "/out000.jpg";
    const std::vector<std::string> names_before = list_folder(output_folder);
    ASSERT_TRUE(stack.settle()) << stack.failure();
    const StoredBytes before = stack.settled_bytes();
    const int held_images = occurrences(input, stored_images);
    ASSERT_GT(held_images, 0) << "the input holds the stored images";

    const RunResult result = stack.folder().run({ "-fic", input, "-foc", reference_name }, options);

    const StoredBytes after = stack.settled_bytes();
    EXPECT_EQ(differences(before, after), "") << "the run wrote onto the input's storage";
    expect_only_refusals(result, input, reference_name, held_images);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(list_folder(output_folder), names_before);
}

// Runs the program on `input` into `output_folder` with `options` and checks that it saved
// each of the stored images there.
void expect_saved(const ScratchFolder& folder, const std::string& input, const std::string& output_folder,
    const RunOptions& options = {})
{
    const RunResult result = folder.run({ "-fic", input, "-foc", output_folder + "/out000.jpg" }, options);
    EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
    const std::vector<std::string> names = list_folder(output_folder);
    for (const std::string& image : stored_images) {
        EXPECT_TRUE(std::any_of(names.begin(), names.end(),
            [&](const std::string& name) { return read_file(output_folder + "/" + name) == image; }))
            << "an image is saved\n"
            << result.standard_output;
    }
}

RunOptions without_sys()
{
    RunOptions options;
    options.without_sys = true;
    return options;
}

TEST(StorageStacks, NeverWritesOntoTheInputsStorageAndWritesElsewhere)
{
    const std::string unavailable = stacks_unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const ScratchFolder folder(memory_folder());
        Stack stack(folder);
        Built setup;
        if (!row.build(stack, setup)) {
            ADD_FAILURE() << "cannot build the stack: " << stack.failure();
            continue;
        }
        if (!row.refused) {
            expect_saved(folder, input_path(folder, setup.input), stack.path(setup.output_folder));
            continue;
        }
        expect_refused(stack, setup);
        // Without /sys the program cannot learn which devices and files lie under a
        // mount, and must refuse all the same.
        SCOPED_TRACE("without /sys");
        expect_refused(stack, setup, without_sys());
    }
}

// Where the output plainly lies elsewhere than an ordinary input file, a run without /sys
// still saves the images: on the input's own file system or on another.
TEST(StorageStacks, SavesElsewhereWithoutSys)
{
    const std::string unavailable = stacks_unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    const ScratchFolder folder(memory_folder());
    Stack stack(folder);
    ASSERT_TRUE(ext2_stack(stack) && stack.mount("-t tmpfs", "karvel-test", "memory")) << stack.failure();
    write_bytes(stack.path("input.bin"), concatenated(stored_images));

    // The runs below must really lack /sys, and the probe must see /sys where it is.
    RunOptions probe = without_sys();
    probe.wrapper = { "/bin/sh", "-c", "test -e /sys/dev/block && echo sys is visible; exit 0", "sh" };
    EXPECT_EQ(folder.run({}, probe).standard_output, "");
    probe.without_sys = false;
    EXPECT_EQ(folder.run({}, probe).standard_output, "sys is visible\n");

    const struct {
        const char* what;
        std::string input;
        std::string output_folder;
    } rows[] = {
        { "a file on a tmpfs, into the same tmpfs", "input.bin", "same-tmpfs" },
        { "a file on a tmpfs, into another tmpfs", "input.bin", "memory/photos" },
        { "a file on a mounted ext2, into the same ext2", "mounted/photos.bin", "mounted/photos" },
        { "a file on a mounted ext2, into a tmpfs", "mounted/photos.bin", "from-ext2" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(stack.folder_at(row.output_folder)) << stack.failure();
        expect_saved(folder, stack.path(row.input), stack.path(row.output_folder), without_sys());
    }
}

// The calls that can change a file system, and the writes whose descriptor comes first.
const std::string traced_calls = "open,openat,openat2,creat,link,linkat,rename,renameat,renameat2,unlink,unlinkat,"
                                 "mkdir,mkdirat,rmdir,symlink,symlinkat,mknod,mknodat,truncate,ftruncate,fallocate,"
                                 "chmod,fchmod,fchmodat,chown,fchown,lchown,fchownat,utime,utimes,utimensat,futimesat,"
                                 "setxattr,lsetxattr,fsetxattr,removexattr,lremovexattr,fremovexattr,copy_file_range,"
                                 "write,pwrite64,writev,pwritev,pwritev2,sendfile,clone,clone3,pipe,pipe2,close";

// The paths that a traced call names, in its quoted arguments ("" where one is cut short:
// strace ends it with "...").
std::vector<std::string> quoted_paths(const std::string& arguments)
{
    std::vector<std::string> paths;
    for (std::size_t at = arguments.find('"'); at != std::string::npos; at = arguments.find('"', at + 1)) {
        std::string path;
        for (++at; at < arguments.size() && arguments[at] != '"'; ++at)
            path += arguments[at] == '\\' && at + 1 < arguments.size() ? arguments[++at] : arguments[at];
        paths.push_back(at < arguments.size() && arguments.compare(at + 1, 3, "...") == 0 ? "" : path);
    }
    return paths;
}

// Whether a call with these `arguments` names only absolute paths outside the folder
// `storage` (its file system's mount point), reached from no folder descriptor: such a
// call cannot write there. The sanitizers' runtime makes and fills a file of its own in
// /tmp, for one.
bool names_only_elsewhere(const std::string& arguments, const std::string& storage)
{
    const std::vector<std::string> paths = quoted_paths(arguments);
    const bool from_a_folder = arguments.compare(0, 1, "\"") != 0 && arguments.compare(0, 10, "AT_FDCWD, ") != 0;
    return !paths.empty() && !from_a_folder && std::all_of(paths.begin(), paths.end(), [&](const std::string& path) {
        return path.compare(0, 1, "/") == 0 && path.compare(0, storage.size() + 1, storage + "/") != 0
            && path != storage;
    });
}

// The lines of the strace output `trace` (strace -f: "PID call(arguments) = result") whose
// call can write on the file system mounted on `storage`: a file opened for writing or
// made, a name made, changed or removed, a mode, owner, time or attribute set, or a write
// to a descriptor other than standard output, standard error, the pipes that the process
// made (the sanitizers' runtime writes to one to learn whether memory can be read) and
// the files it opened elsewhere. A call that names a path from a folder descriptor counts
// as one that writes there.
std::vector<std::string> writing_calls(const std::string& trace, const std::string& storage)
{
    static const std::regex call_line("^[0-9]+ +([a-z0-9_]+)\\((.*)$");
    static const std::regex opening("^(open|openat|openat2|creat)$");
    static const std::regex writing_to_descriptor("^(write|pwrite64|writev|pwritev|pwritev2|sendfile)$");
    static const std::regex opened_for_writing("O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_TMPFILE");
    static const std::regex result(" = ([0-9]+)$");
    // "pipe2([5, 6], O_CLOEXEC) = 0", or its result on a line of its own when another
    // thread's call came in between: "<... pipe2 resumed>[5, 6], O_CLOEXEC) = 0".
    static const std::regex made_pipe("pipe2?(\\(| resumed>)\\[([0-9]+), ([0-9]+)\\]");
    std::set<std::string> harmless_descriptors = { "1", "2" };
    std::vector<std::string> writing;
    std::istringstream lines(trace);
    std::string line;
    std::smatch call;
    while (std::getline(lines, line)) {
        std::smatch found;
        if (std::regex_search(line, found, made_pipe)) {
            harmless_descriptors.insert(found[2]);
            harmless_descriptors.insert(found[3]);
            continue;
        }
        if (!std::regex_match(line, call, call_line))
            continue;
        const std::string name = call[1];
        const std::string arguments = call[2];
        const std::string descriptor = arguments.substr(0, arguments.find_first_of(",)"));
        if (name == "close") {
            if (descriptor != "1" && descriptor != "2")
                harmless_descriptors.erase(descriptor);
            continue;
        }
        bool offends = false;
        if (std::regex_match(name, opening)) {
            // The flags come after the path; a path could hold any word.
            const std::string after_path = arguments.substr(std::min(arguments.size(), arguments.rfind('"') + 1));
            const bool elsewhere = names_only_elsewhere(arguments, storage);
            offends = std::regex_search(after_path, opened_for_writing) && !elsewhere;
            if (elsewhere && std::regex_search(line, found, result))
                harmless_descriptors.insert(found[1]);
        } else if (std::regex_match(name, writing_to_descriptor)) {
            offends = harmless_descriptors.count(descriptor) == 0;
        } else {
            offends = name != "clone" && name != "clone3" && name != "pipe" && name != "pipe2"
                && !names_only_elsewhere(arguments, storage);
        }
        if (offends)
            writing.push_back(line);
    }
    return writing;
}

int count_calls(const std::string& trace, const std::regex& call)
{
    std::istringstream lines(trace);
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
        count += std::regex_search(line, call) ? 1 : 0;
    return count;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

// A descriptor that the test holds open until the end of a scope.
struct HeldOpen {
    int descriptor;
    ~HeldOpen()
    {
        if (descriptor >= 0)
            close(descriptor);
    }
};

// Fills the folder "mounted/photos" of `stack` with each kind of name that a reference
// name can meet there, all ending in "000.jpg": a regular file, a dangling symbolic link,
// a symbolic link and a hard link to a file in another folder of the same file system, a
// FIFO and a device node (/dev/null's). "free000.jpg" is left free.
bool make_each_kind_of_name(Stack& stack)
{
    const std::string photos = stack.path("mounted/photos/");
    const std::string kept = stack.path("mounted/elsewhere/kept.jpg");
    if (!stack.folder_at("mounted/photos") || !stack.folder_at("mounted/elsewhere"))
        return false;
    write_bytes(kept, "kept");
    write_bytes(photos + "file000.jpg", "kept");
    return stack.call(symlink("missing.jpg", (photos + "dangling000.jpg").c_str()), "symlink")
        && stack.call(symlink("../elsewhere/kept.jpg", (photos + "symlink000.jpg").c_str()), "symlink")
        && stack.call(link(kept.c_str(), (photos + "link000.jpg").c_str()), "link")
        && stack.call(mkfifo((photos + "fifo000.jpg").c_str(), 0600), "mkfifo")
        && stack.call(mknod((photos + "device000.jpg").c_str(), S_IFCHR | 0600, makedev(1, 3)), "mknod");
}

// A refused run makes no call that could write, whatever the reference name is when the
// run meets it, with one worker and with all of them: a file made and removed again
// leaves the bytes as they were, and a write to a device node changes none, but each is a
// write all the same.
TEST(StorageStacks, RefusedRunMakesNoCallThatCanWrite)
{
    const std::string unavailable = stacks_unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    const ScratchFolder folder(memory_folder());
    Stack stack(folder);
    ASSERT_TRUE(ext2_stack(stack) && stack.folder_at("mounted/stored") && make_each_kind_of_name(stack))
        << stack.failure();
    // Enough images to keep every worker busy, each in a file of its own: with 1 KiB
    // blocks a longer file gets an indirect block in the middle of its data.
    std::vector<std::string> many_images;
    for (int image = 0; image < 60; ++image) {
        many_images.push_back(image_of(2000 + 37 * static_cast<std::size_t>(image), static_cast<char>('A' + image)));
        write_bytes(stack.path("mounted/stored/" + std::to_string(image) + ".bin"), many_images.back());
    }
    many_images.insert(many_images.end(), stored_images.begin(), stored_images.end());
    // Both ends of the FIFO stay open, so that a program which opens it does not wait for
    // the other end and the trace shows that open.
    const HeldOpen fifo { open(stack.path("mounted/photos/fifo000.jpg").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) };
    ASSERT_GE(fifo.descriptor, 0);

    const std::string input = stack.path("ext2.img");
    // All processors are named outright: with 0 the runner would take KARVEL_TEST_CPUS,
    // which the one-worker pass of the suite sets to 1.
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int processors = CPU_COUNT(&allowed);
    int run_count = 0;
    for (const char* name : { "free000.jpg", "file000.jpg", "dangling000.jpg", "symlink000.jpg", "link000.jpg",
             "fifo000.jpg", "device000.jpg" }) {
        for (const int cpu_limit : { 1, processors }) {
            SCOPED_TRACE(std::string(name) + (cpu_limit == 1 ? " with one worker" : " with all workers"));
            const std::string reference_name = stack.path("mounted/photos/") + name;
            const std::string trace_path = folder.path("trace-" + std::to_string(++run_count) + ".txt");
            RunOptions options;
            options.cpu_limit = cpu_limit;
            options.time_limit_seconds = hang_seconds;
            options.wrapper = { "strace", "-f", "-qq", "-s", "24", "-e", "signal=none", "-e", "trace=" + traced_calls,
                "-o", trace_path };
            // LeakSanitizer cannot look at a process that a tracer holds, and ends it.
            if (const char* sanitizer_options = std::getenv("ASAN_OPTIONS"))
                options.wrapper.insert(options.wrapper.begin(),
                    { "env", std::string("ASAN_OPTIONS=") + sanitizer_options + ":detect_leaks=0" });
            const std::vector<std::string> names_before = list_folder(stack.path("mounted/photos"));
            ASSERT_TRUE(stack.settle()) << stack.failure();
            const StoredBytes before = stack.settled_bytes();
            const int held_images = occurrences(input, many_images);
            ASSERT_EQ(held_images, static_cast<int>(many_images.size())) << "the input holds each image once";

            const RunResult result = folder.run({ "-fic", input, "-foc", reference_name }, options);

            const StoredBytes after = stack.settled_bytes();
            const std::string trace = read_file(trace_path);
            EXPECT_EQ(joined(writing_calls(trace, stack.path("mounted"))), "") << "calls that can write there";
            expect_only_refusals(result, input, reference_name, held_images);
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(differences(before, after), "") << "the run wrote onto the input's storage";
            EXPECT_EQ(list_folder(stack.path("mounted/photos")), names_before);
            // The trace holds the program's own calls: its lines on standard output, and
            // the thread it started to take interrupts. A refused folder gets no workers.
            EXPECT_GT(count_calls(trace, std::regex("^[0-9]+ +write\\(1,")), 0) << trace;
            EXPECT_GE(count_calls(trace, std::regex("^[0-9]+ +clone3?\\(")), 1) << trace;
        }
    }
}

// The strings that a line of `strace -xx` quotes, each written in hexadecimal ("\x61").
std::vector<std::string> hexadecimal_strings(const std::string& line)
{
    std::vector<std::string> strings;
    for (std::size_t at = line.find('"'); at != std::string::npos; at = line.find('"', at + 1)) {
        std::string text;
        for (++at; at + 3 < line.size() && line.compare(at, 2, "\\x") == 0; at += 4)
            text += static_cast<char>(std::stoi(line.substr(at + 2, 2), nullptr, 16));
        strings.push_back(text);
    }
    return strings;
}

// The lines of the `strace -xx` output `trace` whose call can write to a file whose name
// inside its folder is one of `leaves`: the name opened for writing, made, linked,
// renamed, removed, or given a mode, owner, time or attribute. A call refused because
// the name holds a file already (a link that never replaces, as in a fresh folder) left
// that file as it was.
std::vector<std::string> writing_calls_naming(const std::string& trace, const std::vector<std::string>& leaves)
{
    static const std::regex call_line("^[0-9]+ +([a-z0-9_]+)\\((.*)$");
    static const std::regex opening("^(open|openat|openat2|creat)$");
    static const std::regex by_descriptor("^(write|pwrite64|writev|pwritev|pwritev2|sendfile|close|clone|clone3|pipe|"
                                          "pipe2|ftruncate|fallocate|fchmod|fchown|fsetxattr|fremovexattr|"
                                          "copy_file_range)$");
    static const std::regex opened_for_writing("O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_TMPFILE");
    std::vector<std::string> writing;
    std::smatch call;
    for (const std::string& line : whole_calls(trace)) {
        if (!std::regex_match(line, call, call_line) || std::regex_match(call[1].str(), by_descriptor)
            || line.find(" = -1 EEXIST ") != std::string::npos)
            continue;
        const std::string arguments = call[2];
        const std::string after_names = arguments.substr(std::min(arguments.size(), arguments.rfind('"') + 1));
        if (std::regex_match(call[1].str(), opening) && !std::regex_search(after_names, opened_for_writing))
            continue;
        for (const std::string& named : hexadecimal_strings(arguments)) {
            const std::string leaf = named.substr(named.rfind('/') + 1);
            if (std::find(leaves.begin(), leaves.end(), leaf) != leaves.end())
                writing.push_back(line);
        }
    }
    return writing;
}

enum class TracedStrings { as_text, in_hexadecimal };

// Options that trace the run into `trace_path`: each call that can write, with its
// strings as text (cut short) or whole in hexadecimal.
RunOptions traced(const std::string& trace_path, TracedStrings strings)
{
    RunOptions options;
    options.wrapper
        = { "strace", "-f", "-qq", "-s", "24", "-e", "signal=none", "-e", "trace=" + traced_calls, "-o", trace_path };
    if (strings == TracedStrings::in_hexadecimal)
        options.wrapper.insert(options.wrapper.begin() + 3, { "-xx", "-s", "4096" });
    if (const char* sanitizer_options = std::getenv("ASAN_OPTIONS"))
        options.wrapper.insert(
            options.wrapper.begin(), { "env", std::string("ASAN_OPTIONS=") + sanitizer_options + ":detect_leaks=0" });
    return options;
}

// exFAT on a loop device, served through FUSE on "ci": exfat-fuse folds the case of every
// letter that exFAT folds, not of ASCII alone, and numbers one file anew by each spelling.
bool exfat_through_fuse(Stack& stack)
{
    const std::string device = stack.sparse_file("exfat.img", 64) ? stack.attach("exfat.img") : "";
    return !device.empty() && stack.step("mkfs.exfat " + device) && stack.folder_at("ci")
        && stack.run("mount.exfat-fuse " + device + " " + stack.path("ci"), "umount " + stack.path("ci"));
}

// An overlay of folders in memory: "lower", "base/upper" and its merged view "merged".
bool overlay_of_folders(Stack& stack) { return stack.folder_at("base") && overlay_over(stack, "base"); }

struct TwinCase {
    const char* what;
    std::function<bool(Stack&)> build;
    std::string input; ///< Where the input is written, in the stack's folder.
    std::string input_name; ///< The name the run is given it by.
    /// The input by a name that the run did not use: FUSE keeps for a moment what a used
    /// name was found to be, even after the file there was replaced.
    std::string input_read_back;
    std::string reference_name;
    std::string report_name; ///< "": no report.
    int image_count;
    std::string lines; ///< What the run prints between the size line and the summary.
    int saved_count;
    std::vector<std::string> kept_leaves; ///< Spellings of the file kept, which no call that can write may name.
    /// Image 1, which must stay as it was, by a name that the run did not use, or "".
    std::string kept_image_name;
};

// On FUSE, an overlay and a file system that folds case, one file may show other numbers
// by another name or view, so a file found at an output name is told from the input and
// from the run's images by its bytes. Each case meets the input, or an earlier image,
// under a name whose numbers differ from the ones it was written or read under; it is
// refused, every byte of it stays, and no call that can write names it.
TEST(StorageStacks, AFileThatNumbersCannotTellIsToldByItsBytes)
{
    const std::string unavailable = stacks_unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    if (access("/dev/fuse", F_OK) != 0)
        GTEST_SKIP() << "this kernel has no FUSE (/dev/fuse)";
    const std::string refusal = would_overwrite_input;
    const std::string five_refusals = refusal + refusal + refusal + refusal + refusal;
    const std::vector<TwinCase> twin_cases = {
        { "exFAT through FUSE: image 1's name is the input's with its first letter in the other case",
            exfat_through_fuse, "ci/a/\xc3\xa9x001.jpg", "ci/a/\xc3\xa9x001.jpg", "ci/a/\xc3\x89X001.JPG",
            "ci/a/\xc3\x89x000.jpg", "", 6, five_refusals, 1, { "\xc3\xa9x001.jpg", "\xc3\x89x001.jpg" }, "" },
        { "exFAT through FUSE: the report's name is image 1's in other case", exfat_through_fuse, "in.bin", "in.bin",
            "in.bin", "ci/b/x000.jpg", "ci/b/X001.JPG", 3, cannot_open, 3, { "X001.JPG" }, "ci/b/x001.JPg" },
        { "an overlay: the input in its upper folder, the images through its merged view", overlay_of_folders,
            "base/upper/x001.jpg", "base/upper/x001.jpg", "base/upper/x001.jpg", "merged/x000.jpg", "", 6,
            five_refusals, 1, { "x001.jpg" }, "" },
        { "an overlay: the input read through its merged view, the images into its upper folder", overlay_of_folders,
            "base/upper/x001.jpg", "merged/x001.jpg", "base/upper/x001.jpg", "base/upper/x000.jpg", "", 6,
            five_refusals, 1, { "x001.jpg" }, "" },
        // Image 1 itself is linked under "x001.jpg" in the merged view, so the trace cannot
        // tell the report's calls by that name: the image's bytes tell, read in the layer
        // that holds it (a change made in a layer need not show in the merged view).
        { "an overlay: the images through its merged view, the report into its upper folder under image 1's name",
            overlay_of_folders, "in.bin", "in.bin", "in.bin", "merged/x000.jpg", "base/upper/x001.jpg", 3, cannot_open,
            3, {}, "base/upper/x001.jpg" },
    };
    int run_count = 0;
    for (const TwinCase& row : twin_cases) {
        SCOPED_TRACE(row.what);
        const ScratchFolder folder(memory_folder());
        Stack stack(folder);
        ASSERT_TRUE(row.build(stack)) << stack.failure();
        std::vector<std::string> images;
        for (int image = 0; image < row.image_count; ++image)
            images.push_back(image_of(300 + 10 * static_cast<std::size_t>(image), static_cast<char>('a' + image)));
        const std::string input_bytes = concatenated(images);
        const std::string reference_folder = row.reference_name.substr(0, row.reference_name.rfind('/'));
        shell("mkdir -p " + stack.path(reference_folder));
        write_bytes(stack.path(row.input), input_bytes);
        const std::string trace_path = folder.path("trace-" + std::to_string(++run_count) + ".txt");
        std::vector<std::string> words = { "-fic", row.input_name, "-foc", row.reference_name };
        if (!row.report_name.empty())
            words.insert(words.end(), { "-frc", row.report_name });

        const RunResult result = folder.run(words, traced(trace_path, TracedStrings::in_hexadecimal));

        std::string header = extraction_header(row.input_name, row.reference_name);
        if (!row.report_name.empty())
            header.insert(header.size() - 1, "frc     jmeno souboru zpravy             " + row.report_name + "\n");
        EXPECT_EQ(result.standard_output, header + size_line(input_bytes.size()) + row.lines + summary(row.saved_count))
            << result.standard_error;
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(read_file(stack.path(row.input_read_back)) == input_bytes) << "every byte of the input stays";
        EXPECT_TRUE(read_file(stack.path(row.reference_name)) == images[0]);
        if (!row.kept_image_name.empty()) {
            EXPECT_TRUE(read_file(stack.path(row.kept_image_name)) == images[1]) << "the earlier image stays";
        }
        EXPECT_EQ(joined(writing_calls_naming(read_file(trace_path), row.kept_leaves)), "")
            << "calls that can write to the file kept";
        EXPECT_GT(count_calls(read_file(trace_path), std::regex("^[0-9]+ +write\\(1,")), 0)
            << "the trace holds the run's own calls";
    }
}

// Unmounts the fuse2fs on `mount_point` of `stack` and waits until its server has ended:
// umount returns before the server has written back and let go of its disk, which a
// new server then finds busy.
bool unmount_fuse2fs(Stack& stack, const std::string& mount_point)
{
    return stack.step("umount " + mount_point)
        && stack.call(eventually([&] { return !shell("pgrep -f 'fuse2fs .* " + mount_point + "$'"); }) ? 0 : -1,
            "the server of " + mount_point + " ends");
}

bool list_names(const std::string& folder, std::vector<std::string>& names)
{
    names = list_folder(folder);
    return true;
}

// A FUSE server that serves a file system from the input (fuse2fs with the input image,
// or a loop device of it, as its disk) writes whatever the run saves there into the
// input: the run refuses that file system as it refuses one on a loop device of the input,
// and makes no call that can write there. The image is compared once fuse2fs has let go
// of it, since it writes back only then; a mount and an unmount alone change nothing but
// ext4's superblock, which the comparison leaves out.
TEST(StorageStacks, NeverWritesIntoAFuseFileSystemServedFromTheInput)
{
    const std::string unavailable = stacks_unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    if (access("/dev/fuse", F_OK) != 0)
        GTEST_SKIP() << "this kernel has no FUSE (/dev/fuse)";
    struct ServedCase {
        const char* what;
        bool through_loop_device; ///< fuse2fs serves a loop device of the image.
        bool relative_source; ///< fuse2fs is given the image by a name relative to its folder.
        bool served_from_copy; ///< fuse2fs serves a copy of the input: the images are saved.
    };
    const ServedCase served_cases[] = {
        { "the input image named by its path", false, false, false },
        { "the input image named relative to the server's folder", false, true, false },
        { "a loop device of the input image", true, false, false },
        { "a copy of the input image", false, false, true },
    };
    int run_count = 0;
    for (const ServedCase& row : served_cases) {
        SCOPED_TRACE(row.what);
        const ScratchFolder folder(memory_folder());
        Stack stack(folder);
        const std::string mount_point = stack.path("m");
        ASSERT_TRUE(stack.image_with_file_system("disk.img", 32, "ext4") && stack.folder_at("m")) << stack.failure();
        const std::string served_image = row.served_from_copy ? "copy.img" : "disk.img";
        const std::string device = row.through_loop_device ? stack.attach(served_image) : "";
        const std::string source = row.through_loop_device ? device
            : row.relative_source                          ? served_image
                                                           : stack.path(served_image);
        const std::string mount_command
            = "cd " + folder.work() + " && fuse2fs -o fakeroot " + source + " " + mount_point;
        // A first mount stores the images and lists the root folder, whose access time
        // fuse2fs writes (once, as the folder changed since it was last read); it writes
        // all of that into the image when it lets go.
        std::vector<std::string> names_before;
        ASSERT_TRUE((!row.served_from_copy || copy_of(stack, "disk.img", "copy.img"))
            && stack.run("true", "! mountpoint -q " + mount_point + " || umount " + mount_point)
            && stack.step(mount_command) && stack.store_images("m") && list_names(mount_point, names_before)
            && unmount_fuse2fs(stack, mount_point) && (!row.served_from_copy || copy_of(stack, "copy.img", "disk.img"))
            && stack.step(mount_command))
            << stack.failure();
        if (row.served_from_copy) {
            expect_saved(folder, stack.path("disk.img"), mount_point);
            continue;
        }
        const StoredBytes before = stack.settled_bytes();
        const std::string input = stack.path("disk.img");
        const std::string reference_name = mount_point + "/out000.jpg";
        const int held_images = occurrences(input, stored_images);
        ASSERT_GT(held_images, 0) << "the input holds the stored images";
        const std::string trace_path = folder.path("trace-" + std::to_string(++run_count) + ".txt");

        const RunResult result
            = folder.run({ "-fic", input, "-foc", reference_name }, traced(trace_path, TracedStrings::as_text));
        const RunResult without_sys_result = folder.run({ "-fic", input, "-foc", reference_name }, without_sys());

        const std::vector<std::string> names = list_folder(mount_point);
        ASSERT_TRUE(unmount_fuse2fs(stack, mount_point)) << stack.failure();
        EXPECT_EQ(differences(before, stack.settled_bytes()), "") << "the run wrote into the input";
        expect_only_refusals(result, input, reference_name, held_images);
        EXPECT_EQ(result.exit_status, 1);
        expect_only_refusals(without_sys_result, input, reference_name, held_images);
        EXPECT_EQ(without_sys_result.exit_status, 1);
        EXPECT_EQ(names, names_before);
        EXPECT_EQ(names_before, (std::vector<std::string> { "lost+found", "photos.bin" }));
        const std::string trace = read_file(trace_path);
        EXPECT_EQ(joined(writing_calls(trace, mount_point)), "") << "calls that can write in the FUSE file system";
        EXPECT_GT(count_calls(trace, std::regex("^[0-9]+ +write\\(1,")), 0) << "the trace holds the run's own calls";
    }
}

// Another program detaches a loop device while the run learns which loop devices its
// input backs: strace stops the run once it has found the device attached and looked up
// its name, before it opens the device's node to ask for its file; the test detaches it
// (no one holds it open then) and the run goes on. A device that holds no file any more
// backs nothing of the input, so an output on another loop device's file system is
// saved, not refused as one that may lie on the input's storage.
TEST(StorageStacks, ALoopDeviceDetachedMeanwhileBacksNothing)
{
    if (!is_root() || !shell("command -v losetup"))
        GTEST_SKIP() << "detaching a loop device needs root and losetup (util-linux)";
    if (!strace_can_stop())
        GTEST_SKIP() << "strace cannot stop a program at a system call here";
    const ScratchFolder folder(memory_folder());
    const TestFileSystem file_system(folder, "ext4", std::size_t { 64 } << 20);
    if (!file_system.skip_reason.empty())
        GTEST_SKIP() << file_system.skip_reason;
    write_bytes(folder.path("spare.img"), std::string(1 << 20, '\0'));
    struct SpareDevice {
        ~SpareDevice() { shell("losetup -d " + shell_word(path) + " 2>/dev/null"); }
        std::string path;
    } const spare { first_line_of("losetup -f --show " + shell_word(folder.path("spare.img"))) };
    ASSERT_NE(spare.path, "") << "no loop device for the spare file";
    std::string spare_number = read_file("/sys/block/" + spare.path.substr(std::strlen("/dev/")) + "/dev");
    spare_number = spare_number.substr(0, spare_number.find('\n'));
    const std::vector<std::string> images = { image_of(3000, 'a'), image_of(2000, 'b') };
    write_bytes(folder.path("in.mov"), concatenated(images));
    const std::string output = file_system.mount_point + "/out";
    make_folder(output);
    const std::string trace_path = folder.path("trace");
    RunOptions options;
    // Some systems have readlinkat alone (aarch64, and so an emulator of it).
    options.wrapper = traced_by({ "-o", trace_path, "-e", "trace=readlink,readlinkat", "-P",
        "/sys/dev/block/" + spare_number, "-e", "inject=readlink,readlinkat:signal=SIGSTOP:when=1" });

    const StartedRun traced = folder.start({ "-fic", "in.mov", "-foc", output + "/out000.jpg" }, options);
    const std::regex stop_line("^([0-9]+) +--- stopped by SIGSTOP ---.*");
    std::string stopped_thread;
    std::string trace;
    const bool seen = eventually([&] {
        trace = access(trace_path.c_str(), F_OK) == 0 ? read_file(trace_path) : "";
        for (const std::string& line : whole_calls(trace)) {
            std::smatch stop;
            if (std::regex_match(line, stop, stop_line)) {
                stopped_thread = stop[1].str();
                return true;
            }
        }
        return has_ended(traced.process);
    });
    ASSERT_TRUE(seen) << "the run neither stopped nor ended";
    ASSERT_NE(stopped_thread, "") << "the run never looked up the name of " << spare.path << ":\n" << trace;
    const auto stopped = static_cast<pid_t>(std::stol(stopped_thread));
    ASSERT_TRUE(shell("losetup -d " + shell_word(spare.path))) << "the spare device could not be detached";
    kill(stopped, SIGCONT);
    const RunResult result = ScratchFolder::finish(traced);

    EXPECT_EQ(result.standard_output,
        extraction_header("in.mov", output + "/out000.jpg") + size_line(concatenated(images).size()) + summary(2));
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_TRUE(read_file(output + "/out001.jpg") == images[1]);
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
    // Without udev, dmsetup makes the device node itself; with it, it must not wait for
    // a udev that a container may lack. The mapping is named after the loop device, which
    // no other test holds meanwhile.
    const std::string loop_device = stack.sparse_file("disk.img", 32) ? stack.attach("disk.img") : "";
    const std::string name = "karvel-test-" + loop_device.substr(loop_device.rfind('/') + 1);
    const std::string mapped = "/dev/mapper/" + name;
    const bool built = !loop_device.empty()
        && stack.run("dmsetup create --noudevsync " + name + " --table '0 65536 linear " + loop_device + " 0'",
            "dmsetup remove --noudevsync " + name)
        && stack.step("dmsetup mknodes " + name) && stack.make_file_system("ext4", mapped, "disk.img", 0)
        && stack.mount("", mapped, "mounted") && stack.store_images("mounted");
    ASSERT_TRUE(built) << stack.failure();

    for (const std::string& input : { std::string("disk.img"), loop_device }) {
        SCOPED_TRACE(input);
        expect_refused(stack, { input, "mounted" });
        expect_refused(stack, { input, "mounted" }, without_sys());
    }
}

} // namespace
