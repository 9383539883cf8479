#include "read_at.h"

#include <cerrno>
#include <io.h>
#include <windows.h>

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
