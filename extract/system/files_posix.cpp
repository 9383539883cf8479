/*
 * Wraps POSIX file calls so that callers get plain facts, descriptors and success flags, with the
 * reason for a failed system call left in errno. Facts come from one stat record, whether it was
 * asked by path or by descriptor. To replace a file, a caller resolves the links of its name
 * first, creates a temporary beside the result, fills it and renames it over the target; renaming
 * onto an unresolved name would replace the link itself.
 */
#include "system/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Links may point at links; the kernel gives up after 40, and so does this.
constexpr int deepest_link_chain = 40;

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
    // An inode number is unique only within its device, so both make up the identity; two hard
    // links to one file compare equal.
    facts.identity = { static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino) };
    facts.device_number = S_ISBLK(status.st_mode) ? static_cast<std::uint64_t>(status.st_rdev) : 0;
    return facts;
}

int open_retrying(const char* path, int flags, mode_t mode)
{
    int descriptor;
    do {
        descriptor = open(path, flags | open_flags_always, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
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
    // Follows links, so the facts are those of the file a link leads to.
    if (stat(path, &status) != 0)
        return false;
    facts = facts_of(status);
    return true;
}

int open_for_reading(const char* name) { return open_retrying(name, O_RDONLY | open_flag_no_waiting, 0); }

std::int64_t read_at(int descriptor, unsigned char* into, std::int32_t length, std::int64_t offset)
{
    // Leaves the descriptor's own position alone, and may return fewer bytes than asked, or 0 at
    // the end.
    return pread(descriptor, into, static_cast<std::size_t>(length), static_cast<off_t>(offset));
}

int create_new_file(const char* path) { return open_retrying(path, O_WRONLY | O_CREAT | O_EXCL, 0600); }

int open_in_place(const char* path)
{
    // Without O_CREAT or O_TRUNC, a missing file fails and existing bytes stay until overwritten.
    const int descriptor = open_retrying(path, O_WRONLY | open_flag_no_waiting, 0);
    if (descriptor < 0)
        return -1;
    // Only the open must not wait: a FIFO's reader that is slow must still get every byte.
    const int status_flags = fcntl(descriptor, F_GETFL);
    if (status_flags < 0 || fcntl(descriptor, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

bool resolve_links(const char* name, std::string& target)
{
    target = name;
    for (int depth = 0; depth < deepest_link_chain; ++depth) {
        struct stat status;
        if (lstat(target.c_str(), &status) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(status.st_mode))
            return true;
        char link[4096];
        const ssize_t length = readlink(target.c_str(), link, sizeof link - 1);
        if (length < 0)
            return false;
        link[length] = '\0';
        // A relative link starts from its own folder: "a/b" holding "../c" becomes "a/../c".
        target = link[0] == '/' ? std::string(link) : folder_of(target) + link;
    }
    errno = ELOOP;
    return false;
}

std::string folder_of(const std::string& path)
{
    const std::size_t last_separator = path.rfind('/');
    // Keeps the slash, so a name can be appended directly: "out/x.jpg" gives "out/", "x.jpg" gives
    // "".
    return last_separator == std::string::npos ? std::string() : path.substr(0, last_separator + 1);
}

int create_temporary_beside(const std::string& target, std::string& temporary)
{
    // ".out000.jpg.AbC123" beside "out000.jpg": hidden, and longer than every name of
    // the output sequence, whose names all keep the reference name's length.
    const std::string folder = folder_of(target);
    temporary = folder + "." + target.substr(folder.size()) + ".XXXXXX";
    // Overwrites the six X's in place, so `temporary` then holds the name really created.
    return mkostemp(temporary.data(), open_flags_always);
}

bool replace_file(const std::string& temporary, const std::string& target)
{
    return std::rename(temporary.c_str(), target.c_str()) == 0;
}

void remove_file(const std::string& path) { unlink(path.c_str()); }
