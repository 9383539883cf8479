#include <gtest/gtest.h>

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protected_input.h"
#include "write_file.h"

// The verdicts on a machine laid out in a folder as Linux shows it in /sys and
// /proc/self/mountinfo: two disks, LVM on a partition of the first with LUKS on that, md
// RAID over a partition of each disk, a btrfs over the RAID and a partition of the
// second disk and one on LUKS, overlays, a tmpfs and loop devices, two of them on one
// image file.

namespace {

namespace fs = std::filesystem;

std::uint64_t device(unsigned major_number, unsigned minor_number) { return makedev(major_number, minor_number); }

// A folder laid out as the /sys, /proc and image files of a machine, removed at the end.
class Machine {
public:
    Machine()
    {
        char folder[] = "/tmp/karvel-machine-XXXXXX";
        EXPECT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
    }
    ~Machine() { fs::remove_all(root_); }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const std::string& root() const { return root_; }

    // The file `path` of the machine, with `content`.
    void file(const std::string& path, const std::string& content) const
    {
        fs::create_directories(fs::path(root_ + path).parent_path());
        std::ofstream(root_ + path) << content;
    }

    // A relative symbolic link at `path` to `target`, both paths of the machine, as /sys
    // links its folders.
    void link(const std::string& path, const std::string& target) const
    {
        fs::create_directories(fs::path(root_ + path).parent_path());
        fs::create_symlink(fs::path(target).lexically_relative(fs::path(path).parent_path()), root_ + path);
    }

    // A block device whose folder under /sys/devices is `folder`, named by its last part.
    // A whole disk or virtual device shows in /sys/block, a partition has a `partition`
    // file; every one is linked from /sys/dev/block and /sys/class/block.
    void block_device(const std::string& folder, const std::string& number, int partition = 0) const
    {
        const std::string name = fs::path(folder).filename();
        file(folder + "/dev", number + "\n");
        file(folder + "/uevent", "DEVNAME=" + name + "\n");
        fs::create_directories(root_ + folder + "/holders");
        fs::create_directories(root_ + folder + "/slaves");
        if (partition != 0)
            file(folder + "/partition", std::to_string(partition) + "\n");
        else
            link("/sys/block/" + name, folder);
        link("/sys/dev/block/" + number, folder);
        link("/sys/class/block/" + name, folder);
    }

    // The device of `folder` is made of the device of `slave_folder` (device-mapper, md).
    void stacked_on(const std::string& folder, const std::string& slave_folder) const
    {
        link(folder + "/slaves/" + fs::path(slave_folder).filename().string(), slave_folder);
        link(slave_folder + "/holders/" + fs::path(folder).filename().string(), folder);
    }

private:
    std::string root_;
};

const std::string sda = "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";
const std::string sdb = "/sys/devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdb";
const std::string virtual_block = "/sys/devices/virtual/block";

void lay_out_devices(const Machine& machine)
{
    machine.block_device(sda, "8:0");
    machine.block_device(sda + "/sda1", "8:1", 1);
    machine.block_device(sda + "/sda2", "8:2", 2);
    machine.block_device(sda + "/sda3", "8:3", 3);
    machine.block_device(sda + "/sda4", "8:4", 4);
    machine.block_device(sda + "/sda5", "8:5", 5);
    machine.block_device(sda + "/sda6", "8:6", 6);
    machine.block_device(sdb, "8:16");
    machine.block_device(sdb + "/sdb1", "8:17", 1);
    machine.block_device(sdb + "/sdb2", "8:18", 2);
    machine.block_device(sdb + "/sdb3", "8:19", 3);

    // LVM on sda2, LUKS on that logical volume; LUKS straight on sda4 for a btrfs.
    machine.block_device(virtual_block + "/dm-0", "254:0");
    machine.file(virtual_block + "/dm-0/dm/name", "vg-home\n");
    machine.stacked_on(virtual_block + "/dm-0", sda + "/sda2");
    machine.block_device(virtual_block + "/dm-1", "254:1");
    machine.file(virtual_block + "/dm-1/dm/name", "luks-home\n");
    machine.stacked_on(virtual_block + "/dm-1", virtual_block + "/dm-0");
    machine.block_device(virtual_block + "/dm-2", "254:2");
    machine.file(virtual_block + "/dm-2/dm/name", "luks-vault\n");
    machine.stacked_on(virtual_block + "/dm-2", sda + "/sda4");

    // RAID 1 over sda3 and sdb3; a btrfs over it and sdb2, another over dm-2.
    machine.block_device(virtual_block + "/md0", "9:0");
    machine.file(virtual_block + "/md0/md/level", "raid1\n");
    machine.stacked_on(virtual_block + "/md0", sda + "/sda3");
    machine.stacked_on(virtual_block + "/md0", sdb + "/sdb3");
    const std::string pool = "/sys/fs/btrfs/6b3f5c3e-8d2a-4c1e-9f0a-2d7e1b4c5a69";
    machine.link(pool + "/devices/sdb2", sdb + "/sdb2");
    machine.link(pool + "/devices/md0", virtual_block + "/md0");
    machine.file(pool + "/label", "pool\n");
    const std::string vault = "/sys/fs/btrfs/0c9d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
    machine.link(vault + "/devices/dm-2", virtual_block + "/dm-2");
    machine.file("/sys/fs/btrfs/features/free_space_tree", "0\n");

    // Two loop devices on one image file, one of them at the offset of its partition,
    // and one on another file.
    machine.file("/images/disk.img", "the disk image");
    machine.file("/images/other.img", "another image");
    machine.file("/images/unattached.img", "an image on no loop device");
    machine.block_device(virtual_block + "/loop0", "7:0");
    machine.file(virtual_block + "/loop0/loop/backing_file", "/images/disk.img\n");
    machine.file(virtual_block + "/loop0/loop/offset", "0\n");
    machine.block_device(virtual_block + "/loop0/loop0p1", "259:0", 1);
    machine.block_device(virtual_block + "/loop1", "7:1");
    machine.file(virtual_block + "/loop1/loop/backing_file", "/images/disk.img\n");
    machine.file(virtual_block + "/loop1/loop/offset", "1048576\n");
    machine.block_device(virtual_block + "/loop2", "7:2");
    machine.file(virtual_block + "/loop2/loop/backing_file", "/images/other.img\n");
    machine.block_device(virtual_block + "/loop3", "7:3");

    // An overlay's upper folder named through a link to a file system mounted elsewhere.
    machine.file("/mnt/my photos/pictures/upper/.keep", "");
    machine.link("/srv/my pictures,2020", "/mnt/my photos/pictures");
}

// The mounts, in the kernel's layout: number, parent, device, root, mount point,
// options, optional fields up to "-", type, source, the file system's options. The btrfs
// superblocks have devices (0:41, 0:46) that no file shows: its subvolumes have their own.
const char* const mountinfo
    = "22 1 8:17 / / rw,relatime shared:1 - ext4 /dev/sdb1 rw,errors=remount-ro\n"
      "23 22 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:2 - sysfs sysfs rw\n"
      "24 22 0:5 / /dev rw,nosuid,relatime shared:3 - devtmpfs udev rw,size=8116728k,nr_inodes=2029182,mode=755\n"
      "25 22 0:25 / /run rw,nosuid,nodev,noexec,relatime shared:4 - tmpfs tmpfs rw,size=1638400k,mode=755\n"
      "30 22 254:1 / /home rw,relatime shared:5 - ext4 /dev/mapper/luks-home rw\n"
      "31 22 8:1 / /boot rw,relatime shared:6 - ext4 /dev/sda1 rw\n"
      "32 22 8:5 / /mnt/my\\040photos rw,relatime shared:7 - xfs /dev/sda5 rw,attr2,inode64\n"
      "40 22 0:41 / /data rw,relatime shared:8 - btrfs /dev/sdb2 rw,space_cache=v2,subvolid=5,subvol=/\n"
      "41 40 0:41 /snapshots /data/snapshots rw,relatime shared:9 - btrfs /dev/sdb2 "
      "rw,space_cache=v2,subvolid=256,subvol=/snapshots\n"
      "42 22 0:46 / /srv/vault rw,relatime shared:10 - btrfs /dev/mapper/luks-vault rw,subvolid=5,subvol=/\n"
      "50 22 0:50 / /var/lib/containers/merged rw,relatime - overlay overlay "
      "rw,lowerdir=/var/lib/containers/lower,upperdir=/home/user/upper,workdir=/home/user/work\n"
      "51 22 0:51 / /srv/merged rw,relatime - overlay overlay "
      "rw,lowerdir=/srv/lower,upperdir=/run/upper,workdir=/run/work\n"
      "52 22 0:52 / /opt/merged rw,relatime - overlay overlay "
      "rw,lowerdir=/opt/lower,upperdir=/var/lib/containers/merged/upper,workdir=/var/lib/containers/merged/work\n"
      "53 22 0:53 / /opt/pictures rw,relatime - overlay overlay "
      "rw,lowerdir=/opt/lower,upperdir=/srv/my\\040pictures\\0542020/upper,workdir=/srv/my\\040pictures\\0542020/work\n"
      "60 22 254:1 /user/photos /srv/photos rw,relatime shared:5 - ext4 /dev/mapper/luks-home rw\n"
      "70 22 259:0 / /mnt/image rw,relatime shared:11 - ext4 /dev/loop0p1 rw\n"
      "71 22 7:1 / /mnt/offset rw,relatime shared:12 - ext4 /dev/loop1 rw\n"
      "72 22 7:2 / /mnt/other-image rw,relatime shared:13 - ext4 /dev/loop2 rw\n";

// An output: a folder by the device its files show and its mount's number (0 where the
// caller cannot tell it), or a device node.
struct Output {
    const char* what;
    std::uint64_t volume;
    std::uint64_t mount_number;
    bool is_device_node;
};

// The inputs of the table, by name.
struct Inputs {
    explicit Inputs(const Machine& machine)
    {
        by_name = {
            { "/dev/sda", block_device(device(8, 0)) },
            { "/dev/sda2", block_device(device(8, 2)) },
            { "/images/disk.img", regular_file(machine, "/images/disk.img") },
            { "/dev/loop1", block_device(device(7, 1)) },
            { "/images/unattached.img", regular_file(machine, "/images/unattached.img") },
        };
    }
    static FileFacts block_device(std::uint64_t number)
    {
        return { FileKind::block_device, { 5, number }, number, 1, 0 };
    }
    static FileFacts regular_file(const Machine& machine, const std::string& path)
    {
        FileFacts facts;
        EXPECT_TRUE(examine_path((machine.root() + path).c_str(), facts));
        return facts;
    }
    std::vector<std::pair<std::string, FileFacts>> by_name;
};

bool refused(const Output& output, const ProtectedInput& input)
{
    if (output.is_device_node)
        return would_write_input({ FileKind::block_device, { 5, 1000 }, output.volume, 1, 0 }, input);
    return volume_holds_input(output.volume, output.mount_number, input);
}

struct Case {
    Output output;
    std::vector<std::string> refused_for; ///< The inputs for which it is refused; all others allow it.
};

const std::vector<Case> cases = {
    { { "LUKS on LVM on sda2", device(254, 1), 30, false }, { "/dev/sda", "/dev/sda2" } },
    { { "a bind mount of a folder of that LUKS", device(254, 1), 60, false }, { "/dev/sda", "/dev/sda2" } },
    { { "an ext4 on a partition of the other disk", device(8, 17), 22, false }, {} },
    { { "an ext4 on sda1, beside the LVM", device(8, 1), 31, false }, { "/dev/sda" } },
    { { "a btrfs on sdb2 and on RAID over sda3", device(0, 42), 40, false }, { "/dev/sda" } },
    { { "its subvolume mounted of its own", device(0, 43), 41, false }, { "/dev/sda" } },
    { { "a subvolume inside it, not mounted", device(0, 44), 40, false }, { "/dev/sda" } },
    { { "a btrfs named by its LUKS mapping on sda4", device(0, 47), 42, false }, { "/dev/sda" } },
    { { "an overlay whose upper folder is on the LUKS", device(0, 50), 50, false }, { "/dev/sda", "/dev/sda2" } },
    { { "an overlay whose upper folder is on a tmpfs", device(0, 51), 51, false }, {} },
    { { "an overlay whose upper folder is in that first overlay", device(0, 52), 52, false },
        { "/dev/sda", "/dev/sda2" } },
    { { "an overlay whose upper folder is reached through a link, with a space and a comma", device(0, 53), 53, false },
        { "/dev/sda" } },
    { { "the tmpfs", device(0, 25), 25, false }, {} },
    { { "the partition of the first loop device", device(259, 0), 70, false }, { "/images/disk.img", "/dev/loop1" } },
    { { "the loop device at an offset of the same file", device(7, 1), 71, false },
        { "/images/disk.img", "/dev/loop1" } },
    { { "a loop device on another file", device(7, 2), 72, false }, {} },
    { { "a file system on a partition that no mount shows", device(8, 6), 0, false }, { "/dev/sda" } },
    // Without the mount's number, a btrfs subvolume could be on any btrfs or overlay.
    { { "a subvolume told by its device alone", device(0, 44), 0, false }, { "/dev/sda", "/dev/sda2" } },
    { { "the device node of the LUKS", device(254, 1), 0, true }, { "/dev/sda", "/dev/sda2" } },
    { { "the device node of the disk that holds sda2", device(8, 0), 0, true }, { "/dev/sda" } },
    { { "the device node of the RAID", device(9, 0), 0, true }, { "/dev/sda" } },
};

bool listed(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(ProtectedInput, RefusesEveryOutputOnTheInputsStorageAndNoOther)
{
    const Machine machine;
    lay_out_devices(machine);
    machine.file("/proc/self/mountinfo", mountinfo);
    for (const auto& [input_name, input_facts] : Inputs(machine).by_name) {
        for (const Case& row : cases) {
            // Each verdict on a fresh input, so that none is the cached one of another row.
            const ProtectedInput input = protect_input(input_facts, "", nullptr, 0, machine.root());
            EXPECT_EQ(refused(row.output, input), listed(row.refused_for, input_name))
                << "input " << input_name << ", output on " << row.output.what;
        }
    }
}

TEST(ProtectedInput, WorksOutEachFileSystemOnceAndOnlyForAnInputWithDevices)
{
    const Machine machine;
    lay_out_devices(machine);
    machine.file("/proc/self/mountinfo", mountinfo);
    const Inputs inputs(machine);
    const ProtectedInput disk = protect_input(inputs.by_name[0].second, "", nullptr, 0, machine.root());
    const ProtectedInput plain_file = protect_input(inputs.by_name[4].second, "", nullptr, 0, machine.root());
    // Each file system is asked about twice: the second verdict is the one worked out first.
    for (int round = 0; round < 2; ++round) {
        for (const Case& row : cases) {
            EXPECT_EQ(refused(row.output, disk), listed(row.refused_for, "/dev/sda")) << row.output.what;
            EXPECT_FALSE(refused(row.output, plain_file)) << row.output.what;
        }
    }

    EXPECT_TRUE(plain_file.verdicts->known.empty()) << "an input on no device reads nothing";
    // Without the machine's files the folders seen already keep their verdicts, and one
    // not seen before may lie on the input.
    fs::remove_all(machine.root() + "/sys");
    fs::remove_all(machine.root() + "/proc");
    EXPECT_TRUE(volume_holds_input(device(254, 1), 30, disk));
    EXPECT_TRUE(volume_holds_input(device(0, 43), 41, disk));
    EXPECT_FALSE(volume_holds_input(device(8, 17), 22, disk));
    EXPECT_TRUE(volume_holds_input(device(0, 99), 99, disk));
}

// A container or a chroot may lack /sys, /proc or the loop devices' nodes, and a user
// may not read a loop device whose file has lost its name. What cannot be told then
// counts as the input's storage, but what plainly is not stays allowed: a tmpfs, and for
// an input file the file system that holds it.
TEST(ProtectedInput, WhatTheSystemCannotTellIsRefusedAndWhatIsPlainlyElsewhereIsNot)
{
    struct Row {
        const char* what;
        std::function<void(const Machine&)> change; ///< How the machine differs from the one laid out.
        const char* input;
        std::vector<std::string> refused; ///< The outputs refused, by their `what`.
    };
    const auto without = [](std::vector<std::string> folders, bool empty_dev) {
        return [=](const Machine& machine) {
            for (const std::string& folder : folders)
                fs::remove_all(machine.root() + folder);
            if (empty_dev)
                fs::create_directories(machine.root() + "/dev");
        };
    };
    const std::vector<Output> outputs = {
        { "the tmpfs", device(0, 25), 25, false },
        { "an ext4 on a partition of the other disk", device(8, 17), 22, false },
        { "an ext4 on sda1, beside the LVM", device(8, 1), 31, false },
        { "a btrfs on sdb2 and on RAID over sda3", device(0, 42), 40, false },
        { "the loop device at an offset of the same file", device(7, 1), 71, false },
    };
    const std::vector<std::string> all_but_tmpfs
        = { "an ext4 on a partition of the other disk", "an ext4 on sda1, beside the LVM",
              "a btrfs on sdb2 and on RAID over sda3", "the loop device at an offset of the same file" };
    const std::vector<Row> rows = {
        { "no /sys, no /dev: the loop devices of a file cannot be asked", without({ "/sys" }, false),
            "/images/unattached.img", all_but_tmpfs },
        { "no /sys, a /dev without loop devices: a file that no loop device can be on", without({ "/sys" }, true),
            "/images/unattached.img", {} },
        { "no /sys: the partitions of a disk are not known", without({ "/sys" }, true), "/dev/sda", all_but_tmpfs },
        { "no /proc: no file system without a device of its own is known", without({ "/proc" }, true), "/dev/sda",
            { "the tmpfs", "an ext4 on sda1, beside the LVM", "a btrfs on sdb2 and on RAID over sda3" } },
        { "no /proc: an input on no device refuses nothing", without({ "/proc" }, true), "/images/unattached.img", {} },
        { "a loop device whose file has lost its name, and whose node cannot be read",
            [](const Machine& machine) {
                machine.file(virtual_block + "/loop2/loop/backing_file", "/images/gone.img (deleted)\n");
            },
            "/images/unattached.img", all_but_tmpfs },
    };
    for (const Row& row : rows) {
        const Machine machine;
        lay_out_devices(machine);
        machine.file("/proc/self/mountinfo", mountinfo);
        const Inputs inputs(machine);
        row.change(machine);
        const auto input_facts = std::find_if(
            inputs.by_name.begin(), inputs.by_name.end(), [&](const auto& named) { return named.first == row.input; });
        ASSERT_NE(input_facts, inputs.by_name.end());
        for (const Output& output : outputs) {
            const ProtectedInput input = protect_input(input_facts->second, "", nullptr, 0, machine.root());
            EXPECT_EQ(refused(output, input), listed(row.refused, output.what))
                << row.what << ": output on " << output.what;
        }
    }
}

} // namespace
