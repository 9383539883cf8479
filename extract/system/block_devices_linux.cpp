#include "system/block_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Linux tells where each file system is mounted from in /proc/self/mountinfo, and which
// block devices lie under which in /sys: /sys/dev/block/MAJOR:MINOR is the folder of a
// device, with one sub folder per partition, a slaves/ folder naming the devices that a
// device-mapper or md device is made of, and for a loop device loop/backing_file, the
// path of the file behind it. A btrfs file system lists its member devices under
// /sys/fs/btrfs/FSID/devices/. Without /sys, a loop device's node in /dev tells its file
// (LOOP_GET_STATUS64), but nothing tells partitions or what a device is made of: such
// lists are incomplete. All of it is read under `root`.

namespace {

// An overlay may have another overlay as its upper layer; deeper stacks than this are
// taken for a loop in what the system reports.
constexpr int deepest_stack = 16;

// `path` (absolute) inside the folder `root` that stands for the system's "/".
std::string under(const std::string& root, const std::string& path)
{
    return root.empty() || root.back() != '/' ? root + path : root.substr(0, root.size() - 1) + path;
}

std::string device_name(std::uint64_t device)
{
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::string sysfs_folder_of(const std::string& root, std::uint64_t device)
{
    return under(root, "/sys/dev/block/") + device_name(device);
}

// Whether /sys shows the block devices: a container or a chroot may lack it, and its
// empty mount point tells nothing.
bool sysfs_shows_devices(const std::string& root) { return access(under(root, "/sys/dev/block").c_str(), X_OK) == 0; }

// The first line of the file `path`, without its newline; false when it cannot be read.
bool read_first_line(const std::string& path, std::string& line)
{
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return false;
    char text[PATH_MAX + 16] = "";
    const bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    text[std::strcspn(text, "\n")] = '\0';
    line = text;
    return read;
}

// Reads a "MAJOR:MINOR" such as a /sys `dev` file or a field of mountinfo holds.
bool parse_device_number(const std::string& text, std::uint64_t& device)
{
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (std::sscanf(text.c_str(), "%u:%u", &major_number, &minor_number) != 2)
        return false;
    device = makedev(major_number, minor_number);
    return true;
}

bool read_device_number(const std::string& path, std::uint64_t& device)
{
    std::string text;
    return read_first_line(path, text) && parse_device_number(text, device);
}

// The names in the folder `path`, without "." and "..".
std::vector<std::string> names_in(const std::string& path)
{
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr)
        return names;
    while (const dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(folder);
    return names;
}

bool contains(const std::vector<std::uint64_t>& devices, std::uint64_t device)
{
    return std::find(devices.begin(), devices.end(), device) != devices.end();
}

// --- Mounts -------------------------------------------------------------------------------

// One line of mountinfo: "47 28 0:41 / /mnt rw,relatime - btrfs /dev/loop0 rw,subvol=/".
struct MountLine {
    std::uint64_t number = 0;
    std::uint64_t device = 0; ///< What the superblock calls its device; files may show others.
    std::string mount_point;
    std::string type;
    std::string source;
    std::string options; ///< The file system's own options, after the type and source.
};

// Undoes the octal escapes (\040 for a space) with which the kernel writes names and
// option values that hold spaces, tabs, newlines, backslashes or commas.
std::string unescaped(const std::string& text)
{
    std::string plain;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\\' && index + 3 < text.size() && std::strspn(text.c_str() + index + 1, "01234567") >= 3) {
            plain += static_cast<char>(std::strtol(text.substr(index + 1, 3).c_str(), nullptr, 8));
            index += 3;
        } else {
            plain += text[index];
        }
    }
    return plain;
}

std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < line.size()) {
        const std::size_t end = std::min(line.find(' ', start), line.size());
        if (end > start)
            words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Parses one line of mountinfo: six fields, optional ones up to a lone "-", then three.
bool parse_mount_line(const std::string& line, MountLine& mount)
{
    const std::vector<std::string> words = words_of(line);
    const auto separator = std::find(words.begin(), words.end(), "-");
    if (words.size() < 6 || separator == words.end() || words.end() - separator < 3)
        return false;
    mount.number = std::strtoull(words[0].c_str(), nullptr, 10);
    mount.mount_point = unescaped(words[4]);
    mount.type = separator[1];
    mount.source = unescaped(separator[2]);
    mount.options = separator[3];
    return parse_device_number(words[2], mount.device);
}

// Reads every mount into `mounts`. Returns false when /proc does not show them.
bool read_mounts(const std::string& root, std::vector<MountLine>& mounts)
{
    std::FILE* file = std::fopen(under(root, "/proc/self/mountinfo").c_str(), "re");
    if (file == nullptr)
        return false;
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, file)) > 0) {
        MountLine mount;
        if (parse_mount_line(std::string(line, static_cast<std::size_t>(length) - (line[length - 1] == '\n')), mount))
            mounts.push_back(mount);
    }
    std::free(line);
    std::fclose(file);
    return true;
}

// The value of the option `name` among the comma-separated `options`, or "".
std::string option_value(const std::string& options, const std::string& name)
{
    std::size_t start = 0;
    while (start <= options.size()) {
        const std::size_t end = std::min(options.find(',', start), options.size());
        const std::string option = options.substr(start, end - start);
        if (option.compare(0, name.size() + 1, name + "=") == 0)
            return unescaped(option.substr(name.size() + 1));
        start = end + 1;
    }
    return "";
}

// Whether the folder `mount_point` holds `path`, itself included.
bool holds_path(const std::string& mount_point, const std::string& path)
{
    if (mount_point == "/")
        return true;
    return path.compare(0, mount_point.size(), mount_point) == 0
        && (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

// The mount that holds the absolute `path` as this process sees the tree: the one with the
// longest mount point above it, and of those on one mount point the last mounted, which
// hides the others. Symbolic links in the path are followed first where it exists.
const MountLine* mount_holding_path(const std::string& root, const std::vector<MountLine>& mounts, std::string path)
{
    char resolved[PATH_MAX];
    const std::string root_prefix = under(root, "");
    if (realpath(under(root, path).c_str(), resolved) != nullptr
        && std::strncmp(resolved, root_prefix.c_str(), root_prefix.size()) == 0)
        path = resolved[root_prefix.size()] == '\0' ? "/" : resolved + root_prefix.size();
    const MountLine* holder = nullptr;
    for (const MountLine& mount : mounts) {
        if (holds_path(mount.mount_point, path)
            && (holder == nullptr || mount.mount_point.size() >= holder->mount_point.size()))
            holder = &mount;
    }
    return holder;
}

// --- Devices ------------------------------------------------------------------------------

// Adds `device` and every device under it, down through the slaves of device-mapper and
// md devices to the disks and partitions they are made of.
void add_device_stack(const std::string& root, std::uint64_t device, DeviceList& storage)
{
    if (contains(storage.devices, device))
        return;
    storage.devices.push_back(device);
    // A device that /sys does not show may be made of any other.
    if (access(sysfs_folder_of(root, device).c_str(), X_OK) != 0) {
        storage.complete = false;
        return;
    }
    const std::string slaves = sysfs_folder_of(root, device) + "/slaves/";
    for (const std::string& slave : names_in(slaves)) {
        std::uint64_t slave_device = 0;
        if (read_device_number(slaves + slave + "/dev", slave_device))
            add_device_stack(root, slave_device, storage);
    }
}

// The device that a mount's source names ("/dev/sda2", "/dev/mapper/luks-home"): the
// node's own number where it exists, else the /sys device of that name, else the
// device-mapper device of that name. Returns false when it names none.
bool source_device(const std::string& root, const std::string& source, std::uint64_t& device)
{
    struct stat status;
    if (stat(under(root, source).c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
        device = status.st_rdev;
        return true;
    }
    if (source.compare(0, 5, "/dev/") != 0)
        return false;
    const std::string name = source.substr(source.rfind('/') + 1);
    if (read_device_number(under(root, "/sys/class/block/") + name + "/dev", device))
        return true;
    for (const std::string& block : names_in(under(root, "/sys/block/"))) {
        std::string mapped_name;
        if (read_first_line(under(root, "/sys/block/") + block + "/dm/name", mapped_name) && mapped_name == name)
            return read_device_number(under(root, "/sys/block/") + block + "/dev", device);
    }
    return false;
}

// Every member of the btrfs file system that has `member` among its devices, or none.
DeviceList btrfs_members_beside(const std::string& root, std::uint64_t member)
{
    if (!sysfs_shows_devices(root))
        return { {}, false };
    const std::string file_systems = under(root, "/sys/fs/btrfs/");
    for (const std::string& file_system : names_in(file_systems)) {
        const std::string members_folder = file_systems + file_system + "/devices/";
        std::vector<std::uint64_t> members;
        for (const std::string& name : names_in(members_folder)) {
            std::uint64_t device = 0;
            if (read_device_number(members_folder + name + "/dev", device))
                members.push_back(device);
        }
        if (contains(members, member))
            return { members, true };
    }
    return {};
}

void add_mount_storage(const std::string& root, const std::vector<MountLine>& mounts, const MountLine& mount, int depth,
    DeviceList& storage);

// A btrfs superblock names no block device of its own, and its mount names only one of
// its members: the others are found beside that one.
void add_btrfs_storage(const std::string& root, const MountLine& mount, DeviceList& storage)
{
    std::uint64_t named_member = 0;
    if (!source_device(root, mount.source, named_member)) {
        storage.complete = false;
        return;
    }
    add_device_stack(root, named_member, storage);
    const DeviceList members = btrfs_members_beside(root, named_member);
    storage.complete = storage.complete && members.complete;
    for (const std::uint64_t member : members.devices)
        add_device_stack(root, member, storage);
}

// What is written into an overlay lands in its upper folder, on whatever file system that
// folder lives on. A relative upper folder was relative to the mounting program's own
// folder, which nothing records.
void add_overlay_storage(const std::string& root, const std::vector<MountLine>& mounts, const MountLine& mount,
    int depth, DeviceList& storage)
{
    const std::string upper = option_value(mount.options, "upperdir");
    if (upper.empty() || upper[0] != '/' || depth >= deepest_stack)
        return;
    if (const MountLine* upper_mount = mount_holding_path(root, mounts, upper))
        add_mount_storage(root, mounts, *upper_mount, depth + 1, storage);
}

// FUSE names its file systems "fuse", "fuse.SUBTYPE" or, on a block device, "fuseblk".
bool is_fuse(const std::string& type)
{
    return type == "fuse" || type.compare(0, 5, "fuse.") == 0 || type == "fuseblk";
}

void add_mount_storage(const std::string& root, const std::vector<MountLine>& mounts, const MountLine& mount, int depth,
    DeviceList& storage)
{
    // A file system on a block device has that device as its superblock's; the others
    // (tmpfs, btrfs, overlayfs, network and FUSE file systems) get an anonymous one of
    // major number 0.
    if (major(mount.device) != 0)
        add_device_stack(root, mount.device, storage);
    else if (mount.type == "btrfs")
        add_btrfs_storage(root, mount, storage);
    else if (mount.type == "overlay")
        add_overlay_storage(root, mounts, mount, depth, storage);
    // A FUSE server may write its file system anywhere, even into the input: its own
    // device is what tells it.
    else if (is_fuse(mount.type))
        storage.devices.push_back(mount.device);
}

// Whether `held` is the input `input`, or a node of one of its block devices `input_devices`.
bool is_input(const FileFacts& held, const FileFacts& input, const std::vector<std::uint64_t>& input_devices)
{
    return held.identity == input.identity
        || (held.kind == FileKind::block_device && contains(input_devices, held.device_number));
}

bool is_number(const std::string& name)
{
    return !name.empty() && std::strspn(name.c_str(), "0123456789") == name.size();
}

// Whether a process that holds /dev/fuse open, and so may serve a FUSE file system,
// holds `input` open too. Only the files of such processes are looked at, through /proc.
bool fuse_server_holds(const std::string& root, const FileFacts& input, const std::vector<std::uint64_t>& input_devices)
{
    const std::string processes = under(root, "/proc/");
    for (const std::string& process : names_in(processes)) {
        if (!is_number(process))
            continue;
        const std::string descriptors = processes + process + "/fd/";
        const std::vector<std::string> open_files = names_in(descriptors);
        const bool serves = std::any_of(open_files.begin(), open_files.end(), [&](const std::string& open_file) {
            char target[16] = "";
            const ssize_t length = readlink((descriptors + open_file).c_str(), target, sizeof target - 1);
            return length == 9 && std::strncmp(target, "/dev/fuse", 9) == 0;
        });
        if (!serves)
            continue;
        for (const std::string& open_file : open_files) {
            FileFacts held;
            if (examine_path((descriptors + open_file).c_str(), held) && is_input(held, input, input_devices))
                return true;
        }
    }
    return false;
}

// --- Loop devices -------------------------------------------------------------------------

// What the node of a loop device tells of it.
enum class LoopNode { unreadable, unattached, attached };

// Asks the loop device node `path` for its device and for the backing file's device and
// inode, which hold even where the file's path no longer names it. Needs read access to
// the node.
LoopNode ask_loop_node(const std::string& path, std::uint64_t& device, FileIdentity& file)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return LoopNode::unreadable;
    struct stat status;
    loop_info64 status64 = {};
    LoopNode told = LoopNode::unreadable;
    if (fstat(descriptor, &status) == 0 && S_ISBLK(status.st_mode)) {
        device = status.st_rdev;
        if (ioctl(descriptor, LOOP_GET_STATUS64, &status64) == 0)
            told = LoopNode::attached;
        else if (errno == ENXIO)
            told = LoopNode::unattached;
    }
    close(descriptor);
    if (told == LoopNode::attached)
        file = { status64.lo_device, status64.lo_inode };
    return told;
}

bool loop_file_by_device(const std::string& root, std::uint64_t device, const std::string& name, FileIdentity& file)
{
    std::uint64_t node_device = 0;
    return ask_loop_node(under(root, "/dev/") + name, node_device, file) == LoopNode::attached && node_device == device;
}

// The nodes of loop devices in /dev: "loop" and a number.
std::vector<std::string> loop_node_names(const std::string& root)
{
    std::vector<std::string> loops;
    for (const std::string& name : names_in(under(root, "/dev/"))) {
        if (name.size() > 4 && name.compare(0, 4, "loop") == 0
            && std::strspn(name.c_str() + 4, "0123456789") == name.size() - 4)
            loops.push_back(name);
    }
    return loops;
}

// Without /sys, every loop device node in /dev is asked for its file. The list is
// complete only when each could be asked.
DeviceList loop_devices_by_node(const std::string& root, const FileIdentity& file)
{
    DeviceList loops;
    loops.complete = access(under(root, "/dev").c_str(), R_OK | X_OK) == 0;
    for (const std::string& name : loop_node_names(root)) {
        std::uint64_t device = 0;
        FileIdentity backing;
        const LoopNode told = ask_loop_node(under(root, "/dev/") + name, device, backing);
        if (told == LoopNode::unreadable)
            loops.complete = false;
        else if (told == LoopNode::attached && backing == file && !contains(loops.devices, device))
            loops.devices.push_back(device);
    }
    return loops;
}

// Without /sys, the node in /dev of the loop device `device` tells its file.
bool loop_file_by_node(const std::string& root, std::uint64_t device, FileIdentity& file)
{
    for (const std::string& name : loop_node_names(root)) {
        if (loop_file_by_device(root, device, name, file))
            return true;
    }
    return false;
}

// The backing file of a loop device by the path in /sys. A file reached only through
// another hard link than the one it was attached by shows there with " (deleted)" after
// its old path, which then names nothing or another file; such a path is not used.
bool loop_file_by_path(const std::string& root, const std::string& loop_folder, FileIdentity& file)
{
    std::string path;
    if (!read_first_line(loop_folder + "/loop/backing_file", path) || path.empty())
        return false;
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        return false;
    FileFacts backing;
    if (!examine_path(under(root, path).c_str(), backing))
        return false;
    file = backing.identity;
    return true;
}

// The name of the device in /sys/dev/block/MAJOR:MINOR, which links to its own folder.
std::string sysfs_name_of(const std::string& root, std::uint64_t device)
{
    char target[PATH_MAX] = "";
    const ssize_t length = readlink(sysfs_folder_of(root, device).c_str(), target, sizeof target - 1);
    if (length <= 0)
        return "";
    const std::string link(target, static_cast<std::size_t>(length));
    return link.substr(link.rfind('/') + 1);
}

} // namespace

DeviceList partitions_of(const std::string& root, std::uint64_t device)
{
    DeviceList partitions;
    if (!sysfs_shows_devices(root)) {
        partitions.complete = false;
        return partitions;
    }
    const std::string device_folder = sysfs_folder_of(root, device);
    for (const std::string& name : names_in(device_folder)) {
        const std::string child = device_folder + "/" + name;
        std::uint64_t partition = 0;
        if (access((child + "/partition").c_str(), F_OK) == 0 && read_device_number(child + "/dev", partition))
            partitions.devices.push_back(partition);
    }
    return partitions;
}

bool is_loop_device(const std::string& root, std::uint64_t device)
{
    return major(device) == LOOP_MAJOR || access((sysfs_folder_of(root, device) + "/loop").c_str(), F_OK) == 0;
}

bool loop_backing_file(const std::string& root, std::uint64_t device, FileIdentity& file)
{
    if (!sysfs_shows_devices(root))
        return loop_file_by_node(root, device, file);
    const std::string loop_folder = sysfs_folder_of(root, device);
    if (access((loop_folder + "/loop").c_str(), F_OK) != 0)
        return false;
    const std::string name = sysfs_name_of(root, device);
    return (!name.empty() && loop_file_by_device(root, device, name, file))
        || loop_file_by_path(root, loop_folder, file);
}

DeviceList loop_devices_backed_by(const std::string& root, const FileIdentity& file)
{
    if (!sysfs_shows_devices(root))
        return loop_devices_by_node(root, file);
    DeviceList loops;
    for (const std::string& name : names_in(under(root, "/sys/block/"))) {
        std::uint64_t device = 0;
        if (name.compare(0, 4, "loop") != 0 || !read_device_number(under(root, "/sys/block/") + name + "/dev", device)
            || access((sysfs_folder_of(root, device) + "/loop").c_str(), F_OK) != 0)
            continue;
        // An attached loop device whose file cannot be told may be on this one; one that
        // another program detached meanwhile backs no file any more.
        FileIdentity backing;
        if (loop_backing_file(root, device, backing)) {
            if (backing == file)
                loops.devices.push_back(device);
        } else if (access((sysfs_folder_of(root, device) + "/loop").c_str(), F_OK) == 0) {
            loops.complete = false;
        }
    }
    return loops;
}

// /proc/self/fdinfo tells the mount of every open file (since Linux 3.15), also where
// statx would not, as under an emulator.
std::uint64_t mount_number_of_descriptor(int descriptor)
{
    std::FILE* file = std::fopen(("/proc/self/fdinfo/" + std::to_string(descriptor)).c_str(), "re");
    if (file == nullptr)
        return 0;
    char line[256];
    unsigned long long number = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file) != nullptr)
        found = std::sscanf(line, "mnt_id: %llu", &number) == 1;
    std::fclose(file);
    return found ? number : 0;
}

bool storage_of_file_system(
    const std::string& root, std::uint64_t mount_number, std::uint64_t volume, DeviceList& storage)
{
    std::vector<MountLine> mounts;
    read_mounts(root, mounts);
    const auto by_number = std::find_if(mounts.begin(), mounts.end(),
        [&](const MountLine& mount) { return mount_number != 0 && mount.number == mount_number; });
    const auto by_device
        = std::find_if(mounts.begin(), mounts.end(), [&](const MountLine& mount) { return mount.device == volume; });
    if (by_number != mounts.end()) {
        add_mount_storage(root, mounts, *by_number, 0, storage);
    } else if (by_device != mounts.end()) {
        add_mount_storage(root, mounts, *by_device, 0, storage);
    } else if (major(volume) != 0) {
        // A file system on a block device that this process sees no mount of.
        add_device_stack(root, volume, storage);
    } else {
        return false;
    }
    return true;
}

DeviceList storage_of_unnamed_file_systems(const std::string& root)
{
    DeviceList storage;
    std::vector<MountLine> mounts;
    storage.complete = read_mounts(root, mounts);
    for (const MountLine& mount : mounts) {
        if (mount.type == "btrfs" || mount.type == "overlay")
            add_mount_storage(root, mounts, mount, 0, storage);
    }
    return storage;
}

DeviceList fuse_file_systems_served_from(
    const std::string& root, const FileFacts& input, const std::vector<std::uint64_t>& input_devices)
{
    // Without /proc no FUSE file system is known, nor any server: the list is empty, as
    // where none is mounted, so that such a system refuses no more than before.
    DeviceList served;
    std::vector<MountLine> mounts;
    read_mounts(root, mounts);
    std::vector<std::uint64_t> fuse_devices;
    for (const MountLine& mount : mounts) {
        if (!is_fuse(mount.type))
            continue;
        fuse_devices.push_back(mount.device);
        // A source that is no absolute path ("disk.img") was relative to the server's
        // folder, which nothing records: only the server's open files tell then.
        FileFacts source;
        if (!mount.source.empty() && mount.source[0] == '/' && examine_path(under(root, mount.source).c_str(), source)
            && is_input(source, input, input_devices))
            served.devices.push_back(mount.device);
    }
    if (!fuse_devices.empty() && fuse_server_holds(root, input, input_devices))
        served.devices = fuse_devices;
    return served;
}

std::uint64_t mount_number_of_folder(const OutputFolder& folder)
{
    return mount_number_of_descriptor(folder.descriptor);
}
