#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/files.h"

// Which block devices a file system or a file lies on, as Linux tells it in
// /proc/self/mountinfo and /sys, and where /sys is missing (a container, a small chroot),
// as far as the loop devices' nodes in /dev tell it. Each function reads them under
// `root`, the folder that stands for the system's "/": "/" in the program, a folder laid
// out like a machine's in the tests. Where the system cannot tell (everywhere but
// Linux), every list is empty and complete, no mount has a number and no file system is
// found.

/// Block devices, and whether they are all there are: false where the system could not
/// be asked everything (no /sys, no /proc, a device node that cannot be read).
struct DeviceList {
    std::vector<std::uint64_t> devices;
    bool complete = true;
};

/// The partitions of the block device `device`.
DeviceList partitions_of(const std::string& root, std::uint64_t device);

/// Whether the block device `device` is a loop device.
bool is_loop_device(const std::string& root, std::uint64_t device);

/// The file behind the loop device `device`, by its device and inode where the device
/// node can be read, else by the path the device was attached by. Returns false when
/// `device` is no attached loop device or its file cannot be told.
bool loop_backing_file(const std::string& root, std::uint64_t device, FileIdentity& file);

/// The loop devices that the file `file` is attached to.
DeviceList loop_devices_backed_by(const std::string& root, const FileIdentity& file);

/// The number that /proc/self/mountinfo gives the mount holding the open `descriptor`,
/// or 0 when the system does not tell.
std::uint64_t mount_number_of_descriptor(int descriptor);

/// The number that /proc/self/mountinfo gives the mount holding the open `folder`, or 0
/// when the system does not tell.
std::uint64_t mount_number_of_folder(const OutputFolder& folder);

/// Adds to `storage` every block device that the file system of the mount
/// `mount_number` (when not 0), or else the one whose files show the device `volume`,
/// writes to: its own device or btrfs members, an overlay's upper file system, and all
/// that these are made of. Returns false when no such file system is found.
bool storage_of_file_system(
    const std::string& root, std::uint64_t mount_number, std::uint64_t volume, DeviceList& storage);

/// The block devices under every mounted file system whose files may show devices that
/// no mount names (btrfs subvolumes, overlayfs); incomplete when the mounts cannot be read.
DeviceList storage_of_unnamed_file_systems(const std::string& root);

/// The devices that the files of the FUSE file systems served from `input` show: those
/// whose mount names as its source `input` or one of the block devices `input_devices`,
/// and, once a FUSE server holds one of them open, every FUSE file system, since nothing
/// tells which one that server serves. Servers whose open files this process may not see
/// are not asked, and without /proc none is known.
DeviceList fuse_file_systems_served_from(
    const std::string& root, const FileFacts& input, const std::vector<std::uint64_t>& input_devices);
