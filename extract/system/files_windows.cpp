#include "system/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <io.h>
#include <sys/stat.h>
#include <utility>
#include <windows.h>

namespace {

// Names tried before a temporary file counts as one that cannot be made.
constexpr unsigned attempts_at_a_free_name = 100;

// The C runtime's stat reports an inode number of 0 for every file, so a file's
// identity comes from its handle: the serial number of its volume and its index there.
bool facts_of(HANDLE handle, FileFacts& facts)
{
    facts.device_number = 0;
    facts.names = 1;
    facts.size = 0;
    // A device such as NUL, or a pipe, is no file of a volume: all of them share one
    // identity that no file on disk has.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        facts.kind = FileKind::other;
        facts.identity = { 0, 0 };
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information))
        return false;
    facts.kind = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::folder : FileKind::regular;
    facts.identity.volume = information.dwVolumeSerialNumber;
    facts.identity.index = (std::uint64_t { information.nFileIndexHigh } << 32) | information.nFileIndexLow;
    facts.names = information.nNumberOfLinks;
    if (facts.kind == FileKind::regular)
        facts.size = (std::uint64_t { information.nFileSizeHigh } << 32) | information.nFileSizeLow;
    return true;
}

int create_exclusively(const char* path)
{
    return _open(path, _O_RDWR | _O_CREAT | _O_EXCL | open_flags_always, _S_IREAD | _S_IWRITE);
}

// A folder's path and a name in it, spelt as one.
struct FullPath {
    char text[folder_path_capacity + leaf_capacity];
    bool fits;
};

FullPath full_path(const OutputFolder& folder, const char* leaf)
{
    FullPath path;
    path.fits
        = std::snprintf(path.text, sizeof path.text, "%s%s", folder.path, leaf) < static_cast<int>(sizeof path.text);
    return path;
}

// Creates a file exclusively under a free hidden name beside `leaf`, stored in `hidden`:
// ".out000.jpg.1a2b3c4d" beside "out000.jpg", hidden by its dot, as on other systems,
// and longer than every name of the output sequence. Returns the descriptor or -1.
int create_hidden(const OutputFolder& folder, const char* leaf, char* hidden)
{
    const unsigned seed = static_cast<unsigned>(GetCurrentProcessId()) * 2654435761U ^ GetTickCount();
    for (unsigned attempt = 0; attempt < attempts_at_a_free_name; ++attempt) {
        std::snprintf(hidden, leaf_capacity, ".%s.%08x", leaf, seed + attempt * 40503U);
        const FullPath path = full_path(folder, hidden);
        if (!path.fits) {
            errno = ENAMETOOLONG;
            break;
        }
        const int descriptor = create_exclusively(path.text);
        if (descriptor >= 0)
            return descriptor;
        if (errno != EEXIST)
            break;
    }
    hidden[0] = '\0';
    return -1;
}

bool name_holds(const OutputFolder& folder, const char* leaf, const FileIdentity& identity)
{
    FileFacts facts;
    return examine_in_folder(folder, leaf, facts) && facts.identity == identity;
}

// The errno of a failed move: EEXIST where the target name holds a file.
int move_error()
{
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST
        : error == ERROR_FILE_NOT_FOUND                                ? ENOENT
                                                                       : EIO;
}

} // namespace

bool open_closed_standard_files()
{
    bool output_was_open = true;
    for (int standard = 0; standard <= 2; ++standard) {
        // The lowest free number is the one the open gets.
        if (_get_osfhandle(standard) == -1) {
            _open("NUL", _O_RDWR | open_flags_always);
            output_was_open = output_was_open && standard != 1;
        }
    }
    return output_was_open;
}

bool examine_descriptor(int descriptor, FileFacts& facts)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    return handle != INVALID_HANDLE_VALUE && facts_of(handle, facts);
}

bool examine_path(const char* path, FileFacts& facts)
{
    // Opened for no access at all, which every file and folder allows, only to be asked.
    const HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
        return false;
    }
    const bool examined = facts_of(handle, facts);
    CloseHandle(handle);
    return examined;
}

int open_for_reading(const char* name) { return _open(name, _O_RDONLY | open_flags_always); }

// The C runtime has no pread: ReadFile reads at the offset its OVERLAPPED names.
std::int64_t read_at(int descriptor, unsigned char* into, std::int32_t length, std::int64_t offset)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD received = 0;
    if (ReadFile(handle, into, static_cast<DWORD>(length), &received, &position))
        return received;
    if (GetLastError() == ERROR_HANDLE_EOF)
        return 0;
    errno = EIO;
    return -1;
}

// The folder's path is kept as it is spelt in the names, with its separator, and each
// step spells the whole path again: Windows cannot work inside a folder held open, and
// the tool does not follow its links itself (the system does it when it opens one).
OutputFolder::~OutputFolder() = default;

bool open_output_folder(const OutputFolder* base, const char* path, OutputFolder& folder)
{
    const std::size_t base_length = base != nullptr ? std::strlen(base->path) : 0;
    if (base_length + std::strlen(path) >= sizeof folder.path) {
        folder.open = false;
        errno = ENAMETOOLONG;
        return false;
    }
    // The base may be the folder itself.
    std::memmove(folder.path, base != nullptr ? base->path : "", base_length);
    std::strcpy(folder.path + base_length, path);
    // Only the input file itself is protected here, so the folder's facts are never asked.
    folder.facts = { FileKind::folder, { 0, 0 }, 0, 1, 0 };
    folder.new_files = NewFiles::exclusive;
    folder.open = true;
    return true;
}

bool is_open(const OutputFolder& folder) { return folder.open; }

void learn_new_files(OutputFolder&) { }

std::size_t leaf_offset(const char* path)
{
    std::size_t offset = 0;
    for (std::size_t index = 0; path[index] != '\0'; ++index) {
        if (path[index] == '/' || path[index] == '\\' || path[index] == ':')
            offset = index + 1;
    }
    return offset;
}

bool examine_in_folder(const OutputFolder& folder, const char* leaf, FileFacts& facts)
{
    const FullPath path = full_path(folder, leaf);
    return path.fits && examine_path(path.text, facts);
}

// The system follows links itself here: what a name reaches is what it holds.
bool examine_through_link(const OutputFolder& folder, const char* leaf, FileFacts& facts)
{
    return examine_in_folder(folder, leaf, facts);
}

bool read_link_in_folder(const OutputFolder&, const char*, char*, std::size_t)
{
    errno = EINVAL;
    return false;
}

int open_in_place(const OutputFolder& folder, const char* leaf)
{
    const FullPath path = full_path(folder, leaf);
    return path.fits ? _open(path.text, _O_WRONLY | open_flags_always) : -1;
}

bool write_all(int descriptor, const unsigned char* data, std::int32_t length)
{
    std::int32_t written = 0;
    while (written < length) {
        const int result = _write(descriptor, data + written, static_cast<unsigned>(length - written));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        written += result;
    }
    return true;
}

bool close_written_file(int descriptor) { return _close(descriptor) == 0; }

std::size_t files_that_may_still_open() { return static_cast<std::size_t>(_getmaxstdio()); }

StagedFile::StagedFile(StagedFile&& other) noexcept { *this = std::move(other); }

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept
{
    if (this != &other) {
        discard();
        descriptor_ = std::exchange(other.descriptor_, -1);
        std::memcpy(folder_path_, other.folder_path_, sizeof folder_path_);
        unnamed_ = other.unnamed_;
        std::memcpy(hidden_name_, other.hidden_name_, sizeof hidden_name_);
        other.hidden_name_[0] = '\0';
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

// Its hidden name is a file that it made exclusively, so it is removed by that name.
void StagedFile::discard()
{
    if (descriptor_ >= 0)
        _close(descriptor_);
    descriptor_ = -1;
    if (hidden_name_[0] != '\0') {
        char path[folder_path_capacity + leaf_capacity];
        std::snprintf(path, sizeof path, "%s%s", folder_path_, hidden_name_);
        _unlink(path);
    }
    hidden_name_[0] = '\0';
}

bool StagedFile::close_checked()
{
    const int descriptor = std::exchange(descriptor_, -1);
    return descriptor < 0 || close_written_file(descriptor);
}

// Windows makes no unnamed files: every image's file has a hidden name of its own.
bool StagedFile::create(const OutputFolder& folder, const char* leaf)
{
    discard();
    unnamed_ = false;
    std::strcpy(folder_path_, folder.path);
    descriptor_ = create_hidden(folder, leaf, hidden_name_);
    if (descriptor_ < 0) {
        const int error = errno;
        discard();
        errno = error;
        return false;
    }
    return true;
}

bool StagedFile::write(const unsigned char* data, std::int32_t length) { return write_all(descriptor_, data, length); }

bool StagedFile::close() { return close_checked(); }

bool StagedFile::commit(const OutputFolder& folder, const char* leaf)
{
    if (!close_checked()) {
        discard();
        errno = EIO;
        return false;
    }
    const FullPath from = full_path(folder, hidden_name_);
    const FullPath to = full_path(folder, leaf);
    if (!from.fits || !to.fits) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (MoveFileExA(from.text, to.text, 0) == 0) {
        errno = move_error();
        return false;
    }
    hidden_name_[0] = '\0';
    return true;
}

// Windows has no exchange: the name is looked at right before the rename that replaces
// it, which leaves a moment in which another program could change it.
bool StagedFile::replace(const OutputFolder& folder, const char* leaf, const FileIdentity& replaced)
{
    if (!close_checked()) {
        discard();
        errno = EIO;
        return false;
    }
    const FullPath from = full_path(folder, hidden_name_);
    const FullPath to = full_path(folder, leaf);
    if (!from.fits || !to.fits) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (!name_holds(folder, leaf, replaced)) {
        errno = EEXIST;
        return false;
    }
    if (MoveFileExA(from.text, to.text, MOVEFILE_REPLACE_EXISTING) == 0) {
        errno = move_error();
        return false;
    }
    hidden_name_[0] = '\0';
    return true;
}

// A volume's serial number and a file's index tell files apart on every file system that
// Windows mounts, whatever spelling reaches them.
bool numbers_may_not_identify_files(const char*) { return false; }

namespace {

constexpr unsigned comparing_chunk = 64 * 1024;

// Reads the next `length` bytes of `descriptor` into `into`. Returns false when they
// cannot all be read.
bool read_next(int descriptor, unsigned char* into, unsigned length)
{
    for (unsigned done = 0; done < length;) {
        const int read = _read(descriptor, into + done, length - done);
        if (read <= 0)
            return false;
        done += static_cast<unsigned>(read);
    }
    return true;
}

// Whether the file `leaf` in `folder` may hold the bytes that `next_chunk` gives, chunk
// by chunk (a pointer to `chunk` bytes, or null when they cannot be had), `length` in all.
template <typename NextChunk>
bool may_hold(const OutputFolder& folder, const char* leaf, std::uint64_t length, NextChunk next_chunk)
{
    const FullPath path = full_path(folder, leaf);
    const int descriptor = path.fits ? _open(path.text, _O_RDONLY | open_flags_always) : -1;
    FileFacts facts;
    if (descriptor < 0)
        return true;
    bool may = examine_descriptor(descriptor, facts);
    if (may && facts.size != length)
        may = false;
    unsigned char held[comparing_chunk];
    for (std::uint64_t offset = 0; may && offset < length; offset += comparing_chunk) {
        const unsigned chunk = static_cast<unsigned>(std::min<std::uint64_t>(comparing_chunk, length - offset));
        const unsigned char* other = next_chunk(chunk);
        if (other == nullptr || !read_next(descriptor, held, chunk))
            break;
        may = std::memcmp(held, other, chunk) == 0;
    }
    _close(descriptor);
    return may;
}

} // namespace

bool may_hold_bytes(const OutputFolder& folder, const char* leaf, const unsigned char* data, std::uint64_t length)
{
    std::uint64_t offset = 0;
    return may_hold(folder, leaf, length, [&](unsigned chunk) {
        const unsigned char* at = data + offset;
        offset += chunk;
        return at;
    });
}

bool may_hold_same_bytes(const OutputFolder& folder, const char* leaf, const char* path)
{
    FileFacts other_facts;
    const int other = _open(path, _O_RDONLY | open_flags_always);
    if (other < 0)
        return true;
    if (!examine_descriptor(other, other_facts)) {
        _close(other);
        return true;
    }
    unsigned char other_bytes[comparing_chunk];
    const bool may = may_hold(folder, leaf, other_facts.size,
        [&](unsigned chunk) { return read_next(other, other_bytes, chunk) ? other_bytes : nullptr; });
    _close(other);
    return may;
}
