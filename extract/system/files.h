#pragma once

#include <cstddef>
#include <cstdint>
#include <fcntl.h>

// Everything the tool asks of the operating system about files, in one place: what a
// file is, how the input is opened and read, how an output is opened, created or
// replaced. Each system has one source for it (files_linux.cpp, files_windows.cpp).
// Every open retries a call that a signal interrupted.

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

// --- The standard files -------------------------------------------------------------

/// Open each of standard input, output and error that the process started without onto
/// the null device, so that no file opened later gets its number: the console's writes
/// would go into it. Returns false when standard output was among them. Call before any
/// other file is opened.
bool open_closed_standard_files();

// --- Identity and kind ----------------------------------------------------------------

/// What tells one file from every other, whatever name it is reached by.
struct FileIdentity {
    std::uint64_t volume; ///< The device (or volume) of the file system that holds it.
    std::uint64_t index; ///< Its number inside that file system.
};

enum class FileKind { regular, folder, block_device, symbolic_link, other };

/// What the tool needs to know about a file to decide how to write it.
struct FileFacts {
    FileKind kind;
    FileIdentity identity;
    std::uint64_t device_number; ///< For a block device, the device it stands for; else 0.
    std::uint64_t names; ///< How many names the file has in its file system (hard links).
    std::uint64_t size; ///< Its length in bytes, for a regular file.
};

/// Learn the facts of the open file `descriptor`. Returns false when they cannot be had.
bool examine_descriptor(int descriptor, FileFacts& facts);

/// Learn the facts of the file that `path` names, following symbolic links. Returns
/// false, with errno set, when they cannot be had (ENOENT: no such file).
bool examine_path(const char* path, FileFacts& facts);

/// Whether `first` and `second` are the same file.
inline bool operator==(const FileIdentity& first, const FileIdentity& second)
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

// --- Writing outputs ------------------------------------------------------------------
// An output is reached through its folder, held open: every later step (naming the
// file, exchanging it, removing it) then reaches the same folder, even when that has been
// renamed meanwhile. The image goes into a staged file, which has no output name: an
// unnamed file where the folder's file system can make one (Linux's unnamed files), else
// a file created exclusively under a hidden name of its own beside the output name. It
// gets the output name only once it is whole, so that not even a death of the process
// leaves part of an image under a name.

/// Room for one name inside a folder: NAME_MAX (255) bytes and the terminator.
constexpr std::size_t leaf_capacity = 256;

/// Room for the path of a folder as the names spell it, with its terminator: MAX_PATH,
/// which Windows, which keeps a folder by its path, holds every path to.
constexpr std::size_t folder_path_capacity = 260;

/// How a folder makes the files of images: not known before the first is made, then
/// unnamed files, linked under their names by their descriptors or through /proc, or
/// files created exclusively under a name.
enum class NewFiles : std::uint8_t { untried, unnamed_linked_by_descriptor, unnamed_linked_through_proc, exclusive };

/// An output folder, held open from `open_output_folder` until it is destroyed or
/// opened anew, with the facts of the folder itself. It is never copied: one
/// descriptor, one owner.
struct OutputFolder {
    OutputFolder() = default;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    ~OutputFolder();

#if defined(_WIN32)
    char path[folder_path_capacity] = ""; ///< Its path with the last separator, as names are spelt.
    bool open = false;
#else
    int descriptor = -1;
#endif
    FileFacts facts;
    NewFiles new_files = NewFiles::untried;
    /// Whether its file system's numbers tell its files apart, as `numbers_may_not_identify_files` says.
    bool numbers_identify_files = true;
    /// Whether its file system reports every failed write at the write, never at the
    /// close, so that a file's close can wait until after it has its name (a local
    /// file system on Linux); else a close can be the first report of a failure.
    bool closes_report_nothing = false;
    /// Whether FUSE serves it: a file whose name goes before the server has taken its last
    /// close is kept under a ".fuse_hidden" name of its own until then.
    bool served_by_fuse = false;
};

/// Open the folder `path` into `folder`, closing what that held: relative to `base`, or
/// to the working folder when `base` is null; "" is that folder itself. Returns false
/// with errno set, and `folder` closed.
bool open_output_folder(const OutputFolder* base, const char* path, OutputFolder& folder);

/// Whether `folder` is open.
bool is_open(const OutputFolder& folder);

/// Learn now how the open `folder` makes the files of images, which its first file would
/// otherwise find out, so that copies of it that several threads use need not each try.
void learn_new_files(OutputFolder& folder);

/// Where the name inside its folder begins in `path`: after the last separator.
std::size_t leaf_offset(const char* path);

/// Learn the facts of the name `leaf` in `folder`, without following a symbolic link
/// (kind `symbolic_link`). Returns false, with errno set (ENOENT: no such name), when
/// they cannot be had.
bool examine_in_folder(const OutputFolder& folder, const char* leaf, FileFacts& facts);

/// Learn the facts of the file that the name `leaf` in `folder` reaches, following it
/// where it is a symbolic link, as the system follows it. Returns false, with errno set,
/// when they cannot be had.
bool examine_through_link(const OutputFolder& folder, const char* leaf, FileFacts& facts);

/// Read the text of the symbolic link `leaf` in `folder` into the `capacity` bytes at
/// `text`, terminated. Returns false when it cannot be read whole.
bool read_link_in_folder(const OutputFolder& folder, const char* leaf, char* text, std::size_t capacity);

/// Open the existing `leaf` in `folder` (a device or a FIFO) for writing in place,
/// without creating or truncating it. The open does not wait for a FIFO's reader; later
/// writes wait as for any file. Returns the descriptor or -1.
int open_in_place(const OutputFolder& folder, const char* leaf);

/// Write all `length` bytes at `data` to the open `descriptor`, going on after a short
/// write or a signal. Returns false when the file takes no more.
bool write_all(int descriptor, const unsigned char* data, std::int32_t length);

/// Close the `descriptor` of a file written in place. Returns false when the close
/// reports a failure, which can be the first report of a failed write-back.
bool close_written_file(int descriptor);

/// How many more files the process may open now: its limit of open files less the
/// descriptors it holds already (inherited ones among them).
std::size_t files_that_may_still_open();

/// The file of one image before it has its output name: it holds its descriptor, and
/// its hidden name where it has one. It is moved, never copied; destroyed before
/// `commit` or `replace` gave it the output name, it is discarded: closed, and its hidden
/// name (a file that it made) removed.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    ~StagedFile();

    /// Discard what this held, and make a new, empty file with mode 0600, open for
    /// reading and writing, for the output name `leaf` in `folder`: unnamed where the
    /// folder makes unnamed files (as `learn_new_files` found), else exclusively under a
    /// free hidden name beside `leaf`.
    /// Returns false with errno set, holding nothing.
    bool create(const OutputFolder& folder, const char* leaf);

    /// Whether it holds a file.
    bool holds_file() const { return descriptor_ >= 0 || hidden_name_[0] != '\0'; }

    /// Whether its file was made unnamed, so that it is linked where it is named.
    bool is_unnamed() const { return unnamed_; }

    /// Learn the facts of its file. Returns false when they cannot be had.
    bool examine(FileFacts& facts) const { return examine_descriptor(descriptor_, facts); }

    /// Write the `length` bytes at `data` to its file, after what it holds. Returns false
    /// when the file takes no more.
    bool write(const unsigned char* data, std::int32_t length);

    /// Read up to `length` bytes from `offset` of its file into `into`. Returns the bytes
    /// read (0 at the end of the file), or -1 with errno set.
    std::int64_t read(unsigned char* into, std::int32_t length, std::int64_t offset) const
    {
        return read_at(descriptor_, into, length, offset);
    }

    /// Give its file the name `leaf` in `folder`, where it was made, which holds nothing,
    /// never replacing a file there. A file made with a hidden name is closed first, and
    /// a close that fails, which can be the first report of a failed write there, fails
    /// the commit; an unnamed file stays open, for `close`, and is named from its hidden
    /// name where a lost replacement left it one. Returns false with errno set (EEXIST:
    /// the name holds a file): the file stays staged, or, after a failed close, is
    /// discarded.
    bool commit(const OutputFolder& folder, const char* leaf);

    /// Close the file, named or not. Returns false when the close reports a failure.
    bool close();

    /// Put its file in the place of the regular file `replaced` that `leaf` in `folder`
    /// holds, closing it first or leaving it open as `commit` does. The two are exchanged in one step, and the
    /// file that comes out must be `replaced`: when the name has come to hold another
    /// one meanwhile, they are exchanged back and the call fails with EEXIST. Where the
    /// file system cannot exchange, a rename replaces whatever the name holds at that
    /// moment. Returns false with errno set (EEXIST or ENOENT: the name changed); the
    /// file then stays staged, unless its close failed: an unnamed file keeps the hidden
    /// name it was linked under, since a file that has had a name can never be linked by
    /// its descriptor again once it has none.
    bool replace(const OutputFolder& folder, const char* leaf, const FileIdentity& replaced);

private:
    void discard();
    bool close_checked();
#if !defined(_WIN32)
    bool link_under_hidden_name(const OutputFolder& folder, const char* leaf);
    void keep_hidden_name(int folder);
#endif

    int descriptor_ = -1;
#if defined(_WIN32)
    char folder_path_[folder_path_capacity] = ""; ///< The folder it was made in, as names are spelt.
#else
    int folder_descriptor_ = -1; ///< Its own descriptor of the folder that holds its hidden name.
#endif
    bool unnamed_ = false;
    char hidden_name_[leaf_capacity] = ""; ///< Its name in the folder while it has a hidden one.
};

// --- Files that only their bytes tell apart ------------------------------------------
// FUSE may give one file a new number by each spelling of its name, an overlay shows its
// files with another device than the layer that holds them, and a file system that folds
// case reaches one file by many spellings. There, two files are told apart by their
// bytes: files of different lengths, or of one length and a byte that differs, are two.
// The files are read without touching their access times where the system allows it.

/// Whether the file system that holds `path` may give one file other numbers by the name
/// or the view it is reached by (FUSE, overlayfs, FAT, exFAT, NTFS).
bool numbers_may_not_identify_files(const char* path);

/// Whether the regular file `leaf` in `folder` may hold exactly the `length` bytes at
/// `data`: false only when it was read and differs from them in its length or a byte.
bool may_hold_bytes(const OutputFolder& folder, const char* leaf, const unsigned char* data, std::uint64_t length);

/// Whether the regular file `leaf` in `folder` may hold what the file `path` holds:
/// false only when both were read and differ in their lengths or a byte.
bool may_hold_same_bytes(const OutputFolder& folder, const char* leaf, const char* path);
