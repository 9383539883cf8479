#pragma once

#include <cstdint>
#include <vector>

#include "system/files.h"

/// The input of a run and every block device that writing could reach it through: the
/// device itself and its partitions when the input is a device, or the loop devices
/// (and their partitions) that the input file backs. No output may be any of these or
/// live on a file system that they hold.
struct ProtectedInput {
    FileIdentity file;
    std::vector<std::uint64_t> devices;
};

/// The input `input_facts` with the devices that hold it or that it backs, as far as
/// the platform can tell.
ProtectedInput protect_input(const FileFacts& input_facts);

/// Whether writing to `output` would write `input` or one of its devices.
bool would_write_input(const FileFacts& output, const ProtectedInput& input);

/// Whether a new file in the folder `folder` would land on a file system held by one of
/// the input's devices.
bool folder_holds_input(const FileFacts& folder, const ProtectedInput& input);

/// Whether a new file `path` would land on a file system held by one of the input's
/// devices. A folder that cannot be examined is left to the create to report.
bool new_file_would_land_on_input(const char* path, const ProtectedInput& input);
