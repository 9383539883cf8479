#include "system/files.h"

#include <cerrno>
#include <cstdio>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

// Names tried before a temporary file counts as one that cannot be made.
constexpr unsigned attempts_at_a_free_name = 100;

// The C runtime's stat reports an inode number of 0 for every file, so a file's
// identity comes from its handle: the serial number of its volume and its index there.
bool facts_of(HANDLE handle, FileFacts& facts)
{
    facts.device_number = 0;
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
    return true;
}

int create_exclusively(const char* path)
{
    return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | open_flags_always, _S_IREAD | _S_IWRITE);
}

} // namespace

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

int create_new_file(const char* path) { return create_exclusively(path); }

int open_in_place(const char* path) { return _open(path, _O_WRONLY | open_flags_always); }

// The tool does not follow Windows' links itself: the system does it when it opens one.
bool resolve_links(const char* name, std::string& target)
{
    target = name;
    return true;
}

std::string folder_of(const std::string& path)
{
    const std::size_t last_separator = path.find_last_of("/\\:");
    return last_separator == std::string::npos ? std::string() : path.substr(0, last_separator + 1);
}

int create_temporary_beside(const std::string& target, std::string& temporary)
{
    // ".out000.jpg.1a2b3c4d" beside "out000.jpg": hidden by its dot, as on other
    // systems, and longer than every name of the output sequence.
    const std::string folder = folder_of(target);
    const std::string stem = folder + "." + target.substr(folder.size()) + ".";
    const unsigned seed = static_cast<unsigned>(GetCurrentProcessId()) * 2654435761U ^ GetTickCount();
    for (unsigned attempt = 0; attempt < attempts_at_a_free_name; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", seed + attempt * 40503U);
        temporary = stem + suffix;
        const int descriptor = create_exclusively(temporary.c_str());
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    return -1;
}

bool replace_file(const std::string& temporary, const std::string& target)
{
    return MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void remove_file(const std::string& path) { _unlink(path.c_str()); }

// Windows names no device behind a file that the tool could tell: only the input file
// itself is protected, whatever name reaches it.
std::vector<std::uint64_t> partitions_of(const std::string&, std::uint64_t) { return {}; }

bool loop_backing_file(const std::string&, std::uint64_t, FileIdentity&) { return false; }

std::vector<std::uint64_t> loop_devices_backed_by(const std::string&, const FileIdentity&) { return {}; }

std::uint64_t mount_number_of(const char*) { return 0; }

std::uint64_t mount_number_of_descriptor(int) { return 0; }

bool storage_of_file_system(const std::string&, std::uint64_t, std::uint64_t, std::vector<std::uint64_t>&)
{
    return false;
}

std::vector<std::uint64_t> storage_of_unnamed_file_systems(const std::string&) { return {}; }
