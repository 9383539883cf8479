/*
 * Opens output files with POSIX calls and follows symbolic links by hand, one per pass, so that
 * the final path is known even when nothing exists there yet. `folder_of` supplies the folder that
 * a relative link starts from.
 */
#include "output_open.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "open_flags.h"

namespace {

// Links may point at links; the kernel gives up after 40, and so does this.
constexpr int deepest_link_chain = 40;

} // namespace

int create_new_file(const char* path)
{
    int descriptor;
    do {
        descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | open_flags_always, 0600);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

int open_in_place(const char* path)
{
    int descriptor;
    do {
        descriptor = open(path, O_WRONLY | open_flags_always | open_flag_no_waiting);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return -1;
    // Only the open must not wait: a FIFO's reader that is slow must still get every byte.
    const int status_flags = fcntl(descriptor, F_GETFL);
    // Clearing only O_NONBLOCK keeps the other status flags; on failure the descriptor is closed
    // here, since the caller gets only -1.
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
        // readlink adds no terminator, hence the byte kept free in the call above.
        link[length] = '\0';
        // A relative link counts from the folder that holds it: "run1/pic.jpg" pointing to "a.jpg"
        // becomes "run1/a.jpg".
        target = link[0] == '/' ? std::string(link) : folder_of(target) + link;
    }
    errno = ELOOP;
    return false;
}

std::string folder_of(const std::string& path)
{
    const std::size_t last_separator = path.rfind('/');
    return last_separator == std::string::npos ? std::string() : path.substr(0, last_separator + 1);
}
