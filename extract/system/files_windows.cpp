#include "system/files.h"

#include <cerrno>
#include <io.h>
#include <windows.h>

// The C runtime's stat reports an inode number of 0 for every file, so a file's
// identity comes from its handle: the serial number of its volume and its index there.

namespace {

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
