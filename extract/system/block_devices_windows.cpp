#include "system/block_devices.h"

// Windows does not tell which block devices hold a file system: every list is empty
// and complete, and no mount has a number.

DeviceList partitions_of(const std::string&, std::uint64_t) { return {}; }

bool is_loop_device(const std::string&, std::uint64_t) { return false; }

bool loop_backing_file(const std::string&, std::uint64_t, FileIdentity&) { return false; }

DeviceList loop_devices_backed_by(const std::string&, const FileIdentity&) { return {}; }

std::uint64_t mount_number_of_folder(const OutputFolder&) { return 0; }

bool storage_of_file_system(const std::string&, std::uint64_t, std::uint64_t, DeviceList&) { return false; }

DeviceList storage_of_unnamed_file_systems(const std::string&) { return {}; }

DeviceList fuse_file_systems_served_from(const std::string&, const FileFacts&, const std::vector<std::uint64_t>&)
{
    return {};
}
