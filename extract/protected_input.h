#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system/block_devices.h"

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

/// The files of the images that this run has saved, each by its number in its file
/// system, in the order of the images: 8 bytes an image, in blocks that never move, and a
/// filter of fixed size that spares nearly every file that is none of them a search.
struct RunImages {
    std::vector<std::unique_ptr<std::uint64_t[]>> blocks;
    std::size_t count = 0;
    std::unique_ptr<std::uint64_t[]> filter;
};

/// Make room in `images` for one more, so that remembering it cannot fail. Throws
/// std::bad_alloc when there is no memory for it.
void make_room_for_image(RunImages& images);

/// Remember that the file `file` holds the next image of this run; room was made for it.
void remember_image(const FileIdentity& file, RunImages& images);

/// What a name that is to be written holds, to the input's protection.
enum class FoundFile { free_to_write, input, earlier_image };

/// Judge the file with the facts `found` that the name `leaf` in the open `folder`
/// reaches: the input (by identity or, where only the path tells files apart, by its
/// path), an image of this run that is still under its own name (the name that the
/// sequence from `reference_name` gave it, followed through its links), or neither.
FoundFile judge_found_file(const FileFacts& found, const OutputFolder& folder, const char* leaf,
    const ProtectedInput& input, const RunImages& images, const char* reference_name);
