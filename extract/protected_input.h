#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system/block_devices.h"

/// The input of a run and every block device that writing could reach it through: the
/// device itself and its partitions when the input is a device (with every loop device
/// attached to the same file when it is a loop device), or the loop devices (and their
/// partitions) that the input file backs, and the devices of the FUSE file systems served
/// from it. No output may be any of these or be written to a file system that lies on
/// any of them, directly or through device-mapper, md, btrfs or overlayfs. Where the
/// system could not tell all of these devices, an output that may lie on one of them
/// counts as lying on it.
struct ProtectedInput {
    /// For each file system that outputs have been headed for, by the device its files show,
    /// whether it lies on the input's storage: worked out once for each, by the loop that
    /// names the images.
    struct VolumeVerdicts {
        struct Verdict {
            std::uint64_t volume;
            bool on_input;
            bool certain; ///< False when the file system could not be told from others of its kind.
        };
        std::vector<Verdict> known;
    };
    FileIdentity file;
    FileKind kind = FileKind::other;
    std::vector<std::uint64_t> devices = {};
    bool devices_complete = true; ///< Whether `devices` are all that could write the input.
    /// False where its file system may show it with other numbers by another name or view.
    bool numbers_identify_file = true;
    const unsigned char* bytes = nullptr; ///< The input as it was loaded, which tells it where numbers do not.
    std::int32_t size = 0;
    std::string system_root = "/"; ///< Where /proc, /sys and /dev are read: a laid-out machine in the tests.
    std::shared_ptr<VolumeVerdicts> verdicts = std::make_shared<VolumeVerdicts>();
};

/// The input `input_facts`, which the run opened by the name `name` and loaded as the
/// `size` bytes at `bytes`, with the devices that hold it or that it backs and the FUSE
/// file systems served from it, as far as the platform tells under `system_root`.
ProtectedInput protect_input(const FileFacts& input_facts, const char* name, const unsigned char* bytes,
    std::int32_t size, const std::string& system_root = "/");

/// Whether writing to `output` would write the input of `input` or one of its devices:
/// the same file, a device node of its storage, or a file on a file system that lies on it.
bool would_write_input(const FileFacts& output, const ProtectedInput& input);

/// Whether a new file in the open folder `folder` would land on the input's storage.
bool folder_holds_input(const OutputFolder& folder, const ProtectedInput& input);

/// Whether a new file on the file system whose files show the device `volume`, of the
/// mount that /proc/self/mountinfo numbers `mount_number` (0: not known), would land on
/// the input's storage.
bool volume_holds_input(std::uint64_t volume, std::uint64_t mount_number, const ProtectedInput& input);
