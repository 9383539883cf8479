/*
 * Identifies an open file by its device and inode numbers, which are the same through every hard
 * link.
 */
#include "file_identity.h"

#include <sys/stat.h>

std::int32_t read_file_identity(int descriptor, FileIdentity* identity)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return -1;
    identity->volume = static_cast<std::uint64_t>(status.st_dev);
    identity->file = static_cast<std::uint64_t>(status.st_ino);
    return 0;
}
