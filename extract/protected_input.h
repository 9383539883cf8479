#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "system/block_devices.h"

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

/// The files that this run has saved images in, so that no later name overwrites one of
/// them through a link, a folder link or a bind mount. Only commits use it, and they go
/// one at a time.
struct SavedImages {
    std::set<std::pair<std::uint64_t, std::uint64_t>> files; ///< By volume and index.
};

/// The input of a run and every block device that writing could reach it through: the
/// device itself and its partitions when the input is a device (with every loop device
/// attached to the same file when it is a loop device), or the loop devices (and their
/// partitions) that the input file backs. No output may be any of these or be written to
/// a file system that lies on any of them, directly or through device-mapper, md, btrfs
/// or overlayfs. Where the system could not tell all of these devices, an output that
/// may lie on one of them counts as lying on it.
struct ProtectedInput {
    FileIdentity file;
    FileKind kind = FileKind::other;
    std::vector<std::uint64_t> devices = {};
    bool devices_complete = true; ///< Whether `devices` are all that could write the input.
    /// Where one file may show different numbers by the name it is reached by, the
    /// input's absolute path, which then tells it; else "".
    std::string path = {};
    std::string system_root = "/"; ///< Where /proc, /sys and /dev are read: a laid-out machine in the tests.
    std::shared_ptr<VolumeVerdicts> verdicts = std::make_shared<VolumeVerdicts>();
    std::shared_ptr<SavedImages> saved_images = std::make_shared<SavedImages>();
};

/// The input `input_facts`, which the run opened by the name `name`, with the devices that
/// hold it or that it backs, as far as the platform tells under `system_root`.
ProtectedInput protect_input(const FileFacts& input_facts, const char* name, const std::string& system_root = "/");

/// Whether writing to `output` would write `input` or one of its devices.
bool would_write_input(const FileFacts& output, const ProtectedInput& input);

/// Whether the name `leaf` in the open `folder`, which holds a file with the facts
/// `held`, names the input by a spelling of its path where only the path tells files
/// apart: the same path with ASCII letters of either case.
bool names_input_by_path(
    const OutputFolder& folder, const char* leaf, const FileFacts& held, const ProtectedInput& input);

/// Whether a new file in the open folder `folder` would land on the input's storage.
bool folder_holds_input(const OutputFolder& folder, const ProtectedInput& input);

/// Whether a new file on the file system whose files show the device `volume`, of the
/// mount that /proc/self/mountinfo numbers `mount_number` (0: not known), would land on
/// the input's storage.
bool volume_holds_input(std::uint64_t volume, std::uint64_t mount_number, const ProtectedInput& input);

/// Whether the file `file` holds an image that this run has saved.
bool holds_saved_image(const FileIdentity& file, const ProtectedInput& input);

/// Remember that the file `file` holds an image that this run has saved.
void remember_saved_image(const FileIdentity& file, const ProtectedInput& input);
