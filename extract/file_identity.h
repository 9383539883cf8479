#pragma once

#include <cstdint>

/// What tells one file apart from every other file of the system, whatever name or
/// link it is reached by.
struct FileIdentity {
    std::uint64_t volume; ///< The device or volume that holds the file.
    std::uint64_t file; ///< The file's number on that volume.
};

/// Store the identity of the file open as `descriptor` in `identity`. Returns 0, or -1
/// when the system cannot tell it.
std::int32_t read_file_identity(int descriptor, FileIdentity* identity);

/// Whether `first` and `second` are the identities of one file.
inline bool is_same_file(const FileIdentity& first, const FileIdentity& second)
{
    return first.volume == second.volume && first.file == second.file;
}
