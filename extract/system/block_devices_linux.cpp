#include "system/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// Linux tells in /sys which block devices hold an input: /sys/dev/block/MAJOR:MINOR is
// the folder of a device, with one sub folder per partition, and /sys/block/loopN/loop/
// backing_file names the file behind an attached loop device.

namespace {

// Reads the "MAJOR:MINOR" of a /sys `dev` file.
bool read_device_number(const std::string& path, std::uint64_t& device)
{
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return false;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    const bool read = std::fscanf(file, "%u:%u", &major_number, &minor_number) == 2;
    std::fclose(file);
    if (read)
        device = makedev(major_number, minor_number);
    return read;
}

// Adds the partitions of the device whose /sys folder is `device_folder`.
void add_partitions(const std::string& device_folder, std::vector<std::uint64_t>& devices)
{
    DIR* folder = opendir(device_folder.c_str());
    if (folder == nullptr)
        return;
    while (const dirent* entry = readdir(folder)) {
        const std::string child = device_folder + "/" + entry->d_name;
        std::uint64_t device = 0;
        if (entry->d_name[0] != '.' && access((child + "/partition").c_str(), F_OK) == 0
            && read_device_number(child + "/dev", device))
            devices.push_back(device);
    }
    closedir(folder);
}

// The file behind the loop device of the /sys folder `loop_folder`, or "" when none is
// attached.
std::string backing_file_of(const std::string& loop_folder)
{
    std::FILE* file = std::fopen((loop_folder + "/loop/backing_file").c_str(), "re");
    if (file == nullptr)
        return "";
    char path[4096] = "";
    const bool read = std::fgets(path, sizeof path, file) != nullptr;
    std::fclose(file);
    if (!read)
        return "";
    path[std::strcspn(path, "\n")] = '\0';
    return path;
}

} // namespace

std::vector<std::uint64_t> partitions_of(std::uint64_t device)
{
    std::vector<std::uint64_t> partitions;
    add_partitions("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)), partitions);
    return partitions;
}

std::vector<std::uint64_t> loop_devices_backed_by(const FileIdentity& file)
{
    std::vector<std::uint64_t> devices;
    DIR* folder = opendir("/sys/block");
    if (folder == nullptr)
        return devices;
    while (const dirent* entry = readdir(folder)) {
        if (std::strncmp(entry->d_name, "loop", 4) != 0)
            continue;
        const std::string loop_folder = std::string("/sys/block/") + entry->d_name;
        const std::string backing_file = backing_file_of(loop_folder);
        FileFacts backing;
        std::uint64_t device = 0;
        if (!backing_file.empty() && examine_path(backing_file.c_str(), backing) && is_same_file(backing.identity, file)
            && read_device_number(loop_folder + "/dev", device))
            devices.push_back(device);
    }
    closedir(folder);
    return devices;
}
