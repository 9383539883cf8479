#pragma once

#include <cstdint>

/// What tells one file from every other, whatever name it is reached by.
struct FileIdentity {
    std::uint64_t volume; ///< The device (or volume) of the file system that holds it.
    std::uint64_t index; ///< Its number inside that file system.
};

enum class FileKind { regular, folder, block_device, other };

/// What the tool needs to know about a file to decide how to write it.
struct FileFacts {
    FileKind kind;
    FileIdentity identity;
    std::uint64_t device_number; ///< For a block device, the device it stands for; else 0.
};

/// Learn the facts of the open file `descriptor`. Returns false when they cannot be had.
bool examine_descriptor(int descriptor, FileFacts& facts);

/// Learn the facts of the file that `path` names, following symbolic links. Returns
/// false, with errno set, when they cannot be had (ENOENT: no such file).
bool examine_path(const char* path, FileFacts& facts);

/// Whether `first` and `second` are the same file.
inline bool is_same_file(const FileIdentity& first, const FileIdentity& second)
{
    return first.volume == second.volume && first.index == second.index;
}
