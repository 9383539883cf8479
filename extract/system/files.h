#pragma once

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <vector>

// Everything the tool asks of the operating system about files, in one place: what a
// file is, how the input is opened and read, how an output is opened, created or
// replaced, and which block devices hold a file. Each system has one source for it
// (files_posix.cpp, files_windows.cpp; the block devices of Linux in
// block_devices_linux.cpp). Every open retries a call that a signal interrupted.

// --- Open flags -----------------------------------------------------------------------
// Binary mode keeps every byte as it is where the system would translate line ends
// (Windows); close-on-exec keeps a descriptor out of any program started later (on
// Windows: not inherited); no-waiting lets a FIFO with no peer fail at once instead of
// hanging the run. A system that lacks one gets a stand-in, so that the code that opens
// files reads the same everywhere.

#if !defined(O_BINARY)
#define O_BINARY 0
#endif
#if !defined(O_CLOEXEC)
#if defined(O_NOINHERIT)
#define O_CLOEXEC O_NOINHERIT
#else
#define O_CLOEXEC 0
#endif
#endif
#if !defined(O_NONBLOCK)
#define O_NONBLOCK 0
#endif

/// Added to every open of the tool.
constexpr int open_flags_always = O_BINARY | O_CLOEXEC;

/// Added to an open that must not wait for a peer (a FIFO, a terminal).
constexpr int open_flag_no_waiting = O_NONBLOCK;

// --- Identity and kind ----------------------------------------------------------------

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

// --- Reading the input ----------------------------------------------------------------

/// Open `name` for reading only. The open does not wait: a FIFO with no writer would
/// otherwise block the run forever, and its size cannot be learned anyway. Returns the
/// descriptor, or -1 with errno set.
int open_for_reading(const char* name);

/// Read up to `length` bytes from `offset` of the open file `descriptor` into `into`,
/// leaving the descriptor's own position alone, so that several threads can read one
/// file at once. Returns the bytes read (0 at the end of the file), or -1 with errno set.
std::int64_t read_at(int descriptor, unsigned char* into, std::int32_t length, std::int64_t offset);

// --- Opening and creating outputs -----------------------------------------------------

/// Create `path` as a new file, exclusively, with mode 0600, for writing. Returns the
/// descriptor, or -1 with errno set (EEXIST when the name is taken).
int create_new_file(const char* path);

/// Open the existing `path` (a device or a FIFO) for writing in place, without creating
/// or truncating it. The open does not wait for a FIFO's reader; later writes wait as
/// for any file. Returns the descriptor or -1.
int open_in_place(const char* path);

/// The file that `name` finally refers to once its symbolic links are followed, in
/// `target`; a name that is no link is its own target, and a dangling link gives the
/// absent file it points to. Returns false when the links cannot be followed.
bool resolve_links(const char* name, std::string& target);

/// The folder part of `path` with its last separator ("run1/" of "run1/pic.jpg"), or ""
/// for a bare file name.
std::string folder_of(const std::string& path);

// --- Replacing a file whole -----------------------------------------------------------
// The new content goes into a temporary file beside the old one, which is then renamed
// onto the old name.

/// Create a new, empty temporary file for writing in the folder of `target`, with mode
/// 0600, under a hidden name longer than `target`'s, so that it is never one of the
/// output names (they all keep the reference name's length). Stores its name in
/// `temporary`; returns the descriptor or -1.
int create_temporary_beside(const std::string& target, std::string& temporary);

/// Put the file `temporary` in the place of `target` in one step. Returns false when
/// that fails; `target` is then as it was.
bool replace_file(const std::string& temporary, const std::string& target);

/// Remove the file `path`, as far as possible.
void remove_file(const std::string& path);

// --- Block devices --------------------------------------------------------------------
// Which block devices a file system or a file lies on, as Linux tells it in
// /proc/self/mountinfo and /sys. Each function reads them under `root`, the folder that
// stands for the system's "/": "/" in the program, a folder laid out like a machine's in
// the tests. Where the system cannot tell (everywhere but Linux), every list is empty,
// no mount has a number and no file system is found.

/// The partitions of the block device `device`.
std::vector<std::uint64_t> partitions_of(const std::string& root, std::uint64_t device);

/// The file behind the loop device `device`, by its device and inode where the device
/// node can be read, else by the path the device was attached by. Returns false when
/// `device` is no attached loop device or its file cannot be told.
bool loop_backing_file(const std::string& root, std::uint64_t device, FileIdentity& file);

/// The loop devices that the file `file` is attached to.
std::vector<std::uint64_t> loop_devices_backed_by(const std::string& root, const FileIdentity& file);

/// The number that /proc/self/mountinfo gives the mount holding the folder `path`, or 0
/// when the system does not tell.
std::uint64_t mount_number_of(const char* path);

/// The number that /proc/self/mountinfo gives the mount holding the open `descriptor`,
/// or 0 when the system does not tell.
std::uint64_t mount_number_of_descriptor(int descriptor);

/// Adds to `devices` every block device that the file system of the mount
/// `mount_number` (when not 0), or else the one whose files show the device `volume`,
/// writes to: its own device or btrfs members, an overlay's upper file system, and all
/// that these are made of. Returns false when no such file system is found.
bool storage_of_file_system(
    const std::string& root, std::uint64_t mount_number, std::uint64_t volume, std::vector<std::uint64_t>& devices);

/// The block devices under every mounted file system whose files may show devices that
/// no mount names (btrfs subvolumes, overlayfs).
std::vector<std::uint64_t> storage_of_unnamed_file_systems(const std::string& root);
