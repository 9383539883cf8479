#include "system/files.h"

#include <sys/stat.h>

namespace {

FileFacts facts_of(const struct stat& status)
{
    FileFacts facts;
    if (S_ISREG(status.st_mode))
        facts.kind = FileKind::regular;
    else if (S_ISDIR(status.st_mode))
        facts.kind = FileKind::folder;
    else if (S_ISBLK(status.st_mode))
        facts.kind = FileKind::block_device;
    else
        facts.kind = FileKind::other;
    facts.identity = { static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino) };
    facts.device_number = S_ISBLK(status.st_mode) ? static_cast<std::uint64_t>(status.st_rdev) : 0;
    return facts;
}

} // namespace

bool examine_descriptor(int descriptor, FileFacts& facts)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return false;
    facts = facts_of(status);
    return true;
}

bool examine_path(const char* path, FileFacts& facts)
{
    struct stat status;
    if (stat(path, &status) != 0)
        return false;
    facts = facts_of(status);
    return true;
}
