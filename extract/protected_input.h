#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "system/files.h"

/// For each file system that outputs have been headed for, by the device its files show,
/// whether it lies on the input's storage: worked out once for each, and shared by the
/// threads that write the images.
struct VolumeVerdicts {
    struct Verdict {
        std::uint64_t volume;
        bool on_input;
        bool certain; ///< False when the file system could not be told from others of its kind.
    };
    std::mutex guard;
    std::vector<Verdict> known;
};

/// The input of a run and every block device that writing could reach it through: the
/// device itself and its partitions when the input is a device (with every loop device
/// attached to the same file when it is a loop device), or the loop devices (and their
/// partitions) that the input file backs. No output may be any of these or be written to
/// a file system that lies on any of them, directly or through device-mapper, md, btrfs
/// or overlayfs.
struct ProtectedInput {
    FileIdentity file;
    std::vector<std::uint64_t> devices;
    std::string system_root = "/"; ///< Where /proc and /sys are read: a laid-out machine in the tests.
    std::shared_ptr<VolumeVerdicts> verdicts = std::make_shared<VolumeVerdicts>();
};

/// The input `input_facts` with the devices that hold it or that it backs, as far as the
/// platform tells under `system_root`.
ProtectedInput protect_input(const FileFacts& input_facts, const std::string& system_root = "/");

/// Whether writing to `output` would write `input` or one of its devices.
bool would_write_input(const FileFacts& output, const ProtectedInput& input);

/// Whether a new file in the open folder `folder` would land on the input's storage.
bool folder_holds_input(const OutputFolder& folder, const ProtectedInput& input);

/// Whether a new file on the file system whose files show the device `volume`, of the
/// mount that /proc/self/mountinfo numbers `mount_number` (0: not known), would land on
/// the input's storage.
bool volume_holds_input(std::uint64_t volume, std::uint64_t mount_number, const ProtectedInput& input);
