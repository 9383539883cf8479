#include "file_identity.h"

#include <io.h>
#include <windows.h>

// The C runtime's stat reports an inode number of 0 for every file, so the identity
// comes from the file's handle: its volume's serial number and its index on that volume.
std::int32_t read_file_identity(int descriptor, FileIdentity* identity)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    // A device such as NUL or a pipe has no index; it can be no file of a volume, so all
    // of them share one identity that no file on disk has.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        *identity = FileIdentity { 0, 0 };
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information))
        return -1;
    identity->volume = information.dwVolumeSerialNumber;
    identity->file = (std::uint64_t { information.nFileIndexHigh } << 32) | information.nFileIndexLow;
    return 0;
}
