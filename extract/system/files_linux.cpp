#include "system/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

namespace {

// Folders are opened only to work in them, never to be read: a folder that its owner may
// write to and search but not list is as good an output folder as any.
constexpr int folder_flags = O_PATH | O_DIRECTORY;

// A hidden name ends in this many characters that differ from one try to the next.
constexpr std::size_t hidden_suffix_length = 6;

// The part of a name kept in its hidden name, so that the whole (a dot, the name, a dot
// and the suffix) fits in a folder's names however long the name is.
constexpr std::size_t longest_name_in_hidden_name = leaf_capacity - 1 - 2 - hidden_suffix_length;

// Hidden names tried before a file counts as one that cannot be made.
constexpr unsigned attempts_at_a_free_name = 100;

// Whether files on the file system of the type `type` (statfs's f_type) may show other
// numbers by the name or the view they are reached by.
bool numbers_may_mislead(unsigned long type)
{
    // NTFS, as ntfs3 and as the classic driver, has no constant in linux/magic.h.
    constexpr unsigned long ntfs3_magic = 0x7366746e;
    constexpr unsigned long ntfs_magic = 0x5346544e;
    switch (type) {
    case FUSE_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case ntfs3_magic:
    case ntfs_magic:
        return true;
    default:
        return false;
    }
}

// Whether files on the file system of the type `type` report a failed write at the
// write alone: Linux's local file systems flush nothing at a close, which is where a
// network or FUSE file system reports a write that failed.
bool closes_report_nothing(unsigned long type)
{
    constexpr unsigned long f2fs_magic = 0xF2F52010;
    switch (type) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too.
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case f2fs_magic:
        return true;
    default:
        return false;
    }
}

FileFacts facts_of(const struct stat& status)
{
    FileFacts facts;
    if (S_ISREG(status.st_mode))
        facts.kind = FileKind::regular;
    else if (S_ISDIR(status.st_mode))
        facts.kind = FileKind::folder;
    else if (S_ISBLK(status.st_mode))
        facts.kind = FileKind::block_device;
    else if (S_ISLNK(status.st_mode))
        facts.kind = FileKind::symbolic_link;
    else
        facts.kind = FileKind::other;
    facts.identity = { static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino) };
    facts.device_number = S_ISBLK(status.st_mode) ? static_cast<std::uint64_t>(status.st_rdev) : 0;
    facts.names = static_cast<std::uint64_t>(status.st_nlink);
    facts.size = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
    return facts;
}

int open_retrying(int folder, const char* path, int flags, mode_t mode)
{
    int descriptor;
    do {
        descriptor = openat(folder, path, flags | open_flags_always, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

int create_unnamed(const OutputFolder& folder)
{
    return open_retrying(folder.descriptor, ".", O_TMPFILE | O_RDWR, 0600);
}

// The name under which the kernel shows the open file `descriptor` to its process, as a
// link that linkat follows to the file itself, unnamed or not.
struct DescriptorPath {
    char text[32];
};

DescriptorPath path_of_descriptor(int descriptor)
{
    DescriptorPath path;
    std::snprintf(path.text, sizeof path.text, "/proc/self/fd/%d", descriptor);
    return path;
}

// Whether the kernel lets this process link the open `descriptor` under a name by the
// descriptor alone (Linux 6.10 on, or with CAP_DAC_READ_SEARCH), learnt without making a
// name: the target "." always exists, so the link fails with EEXIST once the descriptor
// has been accepted, and with ENOENT when it is refused.
bool links_by_descriptor(const OutputFolder& folder, int descriptor)
{
    return linkat(descriptor, "", folder.descriptor, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST;
}

// Whether /proc shows the open `descriptor` as a link to its file, which linkat can follow.
bool reachable_through_proc(int descriptor)
{
    struct stat opened;
    struct stat through_proc;
    return fstat(descriptor, &opened) == 0 && stat(path_of_descriptor(descriptor).text, &through_proc) == 0
        && opened.st_dev == through_proc.st_dev && opened.st_ino == through_proc.st_ino;
}

// How `folder` can make the files of images, learnt from one unnamed file made there and
// let go: the file system may not have them (vfat, exfat, many FUSE and network file
// systems), and they may have no way to a name: neither by descriptor nor through /proc
// (a container without it). A failure for any other reason (a full disk, no permission)
// says nothing about the file system: the folder stays untried, and the image's own
// create meets the failure.
NewFiles new_files_of(const OutputFolder& folder)
{
    const int descriptor = create_unnamed(folder);
    if (descriptor < 0)
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? NewFiles::exclusive : NewFiles::untried;
    NewFiles new_files = NewFiles::exclusive;
    if (links_by_descriptor(folder, descriptor))
        new_files = NewFiles::unnamed_linked_by_descriptor;
    else if (reachable_through_proc(descriptor))
        new_files = NewFiles::unnamed_linked_through_proc;
    close(descriptor);
    return new_files;
}

bool link_unnamed(const OutputFolder& folder, int descriptor, const char* leaf)
{
    if (folder.new_files == NewFiles::unnamed_linked_by_descriptor)
        return linkat(descriptor, "", folder.descriptor, leaf, AT_EMPTY_PATH) == 0;
    return linkat(AT_FDCWD, path_of_descriptor(descriptor).text, folder.descriptor, leaf, AT_SYMLINK_FOLLOW) == 0;
}

// ".out000.jpg.AbC123" beside "out000.jpg": hidden, and longer than every name of the
// output sequence, whose names all keep the reference name's length. The suffix mixes
// the process, the time and the `attempt`, so that two savers rarely try the same name;
// when they do, the second one's exclusive step fails and it tries the next.
void make_hidden_name(const char* leaf, unsigned attempt, char* hidden)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Asked once: the kernel is asked each time, and a replacement makes a hidden name.
    static const pid_t process = getpid();
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t mixed = (static_cast<std::uint64_t>(process) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec)
        ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^ (attempt * 0x9E3779B97F4A7C15U);
    // The finaliser of splitmix64 spreads every input bit over the whole value.
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9U;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBU;
    mixed ^= mixed >> 31;
    const std::size_t kept = std::min(std::strlen(leaf), longest_name_in_hidden_name);
    hidden[0] = '.';
    std::memcpy(hidden + 1, leaf, kept);
    hidden[kept + 1] = '.';
    char* suffix = hidden + kept + 2;
    const std::size_t letters = sizeof alphabet - 1;
    for (std::size_t index = 0; index < hidden_suffix_length; ++index) {
        suffix[index] = alphabet[mixed % letters];
        mixed /= letters;
    }
    suffix[hidden_suffix_length] = '\0';
}

// Whether a rename that must not replace failed only because the file system cannot
// promise that (many FUSE file systems, older kernels).
bool cannot_rename_without_replacing(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// Moves the hidden name `from` in `folder` to the free name `to`, never replacing a file
// there. Where the file system cannot rename so, a second name is given and the hidden
// one removed, as a link never replaces a file either; but not where FUSE serves it
// (`served_by_fuse`), whose server may not have taken the file's close yet when the hidden
// name goes, and keeps it then under a name of its own, which a full disk may never let it
// remove. There, and where the file system has no links either, `to` is looked at first,
// which leaves a moment in which another program could put a file there.
bool move_to_free_name(int folder, const char* from, const char* to, bool served_by_fuse)
{
    if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0)
        return true;
    if (!cannot_rename_without_replacing(errno))
        return false;
    if (!served_by_fuse) {
        if (linkat(folder, from, folder, to, 0) == 0) {
            unlinkat(folder, from, 0);
            return true;
        }
        if (errno != EPERM && errno != ENOTSUP)
            return false;
    }
    struct stat held;
    if (fstatat(folder, to, &held, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        errno = EEXIST;
        return false;
    }
    return renameat(folder, from, folder, to) == 0;
}

// Whether the name `leaf` in `folder` holds the file `identity`.
bool name_holds(int folder, const char* leaf, const FileIdentity& identity)
{
    struct stat held;
    return fstatat(folder, leaf, &held, AT_SYMLINK_NOFOLLOW) == 0
        && static_cast<std::uint64_t>(held.st_dev) == identity.volume
        && static_cast<std::uint64_t>(held.st_ino) == identity.index;
}

// Whether the name `leaf` in `folder` holds the open file `descriptor`. Asked while the
// file is open: once it is closed, its number could go to a file that took the name.
bool name_holds_open_file(int folder, const char* leaf, int descriptor)
{
    FileFacts own;
    return examine_descriptor(descriptor, own) && name_holds(folder, leaf, own.identity);
}

// Removes what a failed exclusive create of `name` in `folder` left there: FUSE can make
// the file and then fail the call (a full fuse2fs does). The name was free before it, so
// an empty regular file of this process's user with one name, as the call would have made,
// is taken for the one it made; anything else is left alone.
void remove_left_by_failed_create(int folder, const char* name)
{
    struct stat left;
    if (fstatat(folder, name, &left, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(left.st_mode) && left.st_size == 0
        && left.st_nlink == 1 && left.st_uid == geteuid())
        unlinkat(folder, name, 0);
}

} // namespace

bool open_closed_standard_files()
{
    bool output_was_open = true;
    for (int standard = 0; standard <= 2; ++standard) {
        // The lowest free number is the one the open gets.
        if (fcntl(standard, F_GETFD) < 0 && errno == EBADF) {
            open("/dev/null", O_RDWR);
            output_was_open = output_was_open && standard != STDOUT_FILENO;
        }
    }
    return output_was_open;
}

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

int open_for_reading(const char* name) { return open_retrying(AT_FDCWD, name, O_RDONLY | open_flag_no_waiting, 0); }

std::int64_t read_at(int descriptor, unsigned char* into, std::int32_t length, std::int64_t offset)
{
    return pread(descriptor, into, static_cast<std::size_t>(length), static_cast<off_t>(offset));
}

// A folder is opened only to work in it, so closing it can report nothing.
OutputFolder::~OutputFolder()
{
    if (descriptor >= 0)
        close(descriptor);
}

namespace {

// Puts the open `descriptor` of a folder with the `facts` into `folder`, in place of what
// it held.
void hold_folder(int descriptor, const FileFacts& facts, NewFiles new_files, OutputFolder& folder)
{
    if (folder.descriptor >= 0)
        close(folder.descriptor);
    folder.descriptor = descriptor;
    folder.facts = facts;
    folder.new_files = new_files;
}

// Leaves `folder` closed after a failed open, keeping the open's errno.
bool open_failed(OutputFolder& folder)
{
    const int error = errno;
    hold_folder(-1, {}, NewFiles::untried, folder);
    errno = error;
    return false;
}

} // namespace

bool open_output_folder(const OutputFolder* base, const char* path, OutputFolder& folder)
{
    const int descriptor
        = open_retrying(base != nullptr ? base->descriptor : AT_FDCWD, path[0] != '\0' ? path : ".", folder_flags, 0);
    FileFacts facts {};
    if (descriptor >= 0 && !examine_descriptor(descriptor, facts)) {
        close(descriptor);
        return open_failed(folder);
    }
    if (descriptor < 0)
        return open_failed(folder);
    hold_folder(descriptor, facts, NewFiles::untried, folder);
    // A file system that cannot be asked counts as one whose numbers may mislead.
    struct statfs file_system;
    const bool asked = fstatfs(descriptor, &file_system) == 0;
    const auto type = asked ? static_cast<unsigned long>(file_system.f_type) : 0;
    folder.numbers_identify_files = asked && !numbers_may_mislead(type);
    folder.closes_report_nothing = asked && closes_report_nothing(type);
    folder.served_by_fuse = asked && type == FUSE_SUPER_MAGIC;
    return true;
}

bool is_open(const OutputFolder& folder) { return folder.descriptor >= 0; }

void learn_new_files(OutputFolder& folder)
{
    if (folder.new_files != NewFiles::untried)
        return;
    folder.new_files = new_files_of(folder);
}

std::size_t leaf_offset(const char* path)
{
    const char* last_separator = std::strrchr(path, '/');
    return last_separator != nullptr ? static_cast<std::size_t>(last_separator + 1 - path) : 0;
}

bool examine_in_folder(const OutputFolder& folder, const char* leaf, FileFacts& facts)
{
    struct stat status;
    if (fstatat(folder.descriptor, leaf, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    facts = facts_of(status);
    return true;
}

bool examine_through_link(const OutputFolder& folder, const char* leaf, FileFacts& facts)
{
    struct stat status;
    if (fstatat(folder.descriptor, leaf, &status, 0) != 0)
        return false;
    facts = facts_of(status);
    return true;
}

bool read_link_in_folder(const OutputFolder& folder, const char* leaf, char* text, std::size_t capacity)
{
    const ssize_t length = readlinkat(folder.descriptor, leaf, text, capacity);
    if (length < 0)
        return false;
    if (static_cast<std::size_t>(length) >= capacity) {
        errno = ENAMETOOLONG;
        return false;
    }
    text[length] = '\0';
    return true;
}

bool write_all(int descriptor, const unsigned char* data, std::int32_t length)
{
    std::int32_t written = 0;
    while (written < length) {
        const ssize_t result = write(descriptor, data + written, static_cast<std::size_t>(length - written));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        written += static_cast<std::int32_t>(result);
    }
    return true;
}

// Linux closes the descriptor even when the close is interrupted.
bool close_written_file(int descriptor) { return close(descriptor) == 0 || errno == EINTR; }

int open_in_place(const OutputFolder& folder, const char* leaf)
{
    const int descriptor = open_retrying(folder.descriptor, leaf, O_WRONLY | open_flag_no_waiting, 0);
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

namespace {

// How many descriptors numbered below `limit` the process holds, as /proc tells; 0 where
// it does not. Only those take room: an open may not get a number of `limit` or above.
std::size_t descriptors_held_below(std::size_t limit)
{
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr)
        return 0;
    const int own = dirfd(listing);
    std::size_t held = 0;
    while (const dirent* entry = readdir(listing)) {
        char* end = nullptr;
        const unsigned long number = std::strtoul(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && number != static_cast<unsigned long>(own) && number < limit)
            ++held;
    }
    closedir(listing);
    return held;
}

} // namespace

std::size_t files_that_may_still_open()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    const auto most = static_cast<std::size_t>(limit.rlim_cur);
    return most - std::min(most, descriptors_held_below(most));
}

StagedFile::StagedFile(StagedFile&& other) noexcept { *this = std::move(other); }

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept
{
    if (this != &other) {
        discard();
        descriptor_ = std::exchange(other.descriptor_, -1);
        folder_descriptor_ = std::exchange(other.folder_descriptor_, -1);
        unnamed_ = other.unnamed_;
        std::memcpy(hidden_name_, other.hidden_name_, sizeof hidden_name_);
        other.hidden_name_[0] = '\0';
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

// The hidden name goes while the file is still open, and only then is the file closed:
// FUSE keeps a file whose name goes while it is open under a ".fuse_hidden" name, which it
// removes at the close, whereas a name that goes after the close can reach the server
// before it has taken that close, and libfuse 2 then keeps the file under such a name for
// good. A name that cannot go while the file is open goes after the close. The hidden name
// of an unnamed file, which a lost replacement left it, goes only while it holds the file.
void StagedFile::discard()
{
    if (unnamed_ && hidden_name_[0] != '\0' && !name_holds_open_file(folder_descriptor_, hidden_name_, descriptor_))
        hidden_name_[0] = '\0';
    if (hidden_name_[0] != '\0' && descriptor_ >= 0 && unlinkat(folder_descriptor_, hidden_name_, 0) == 0)
        hidden_name_[0] = '\0';
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = -1;
    if (hidden_name_[0] != '\0')
        unlinkat(folder_descriptor_, hidden_name_, 0);
    hidden_name_[0] = '\0';
    if (folder_descriptor_ >= 0)
        ::close(folder_descriptor_);
    folder_descriptor_ = -1;
}

// A failed close can be the first report of a failed write-back, so it counts too.
bool StagedFile::close_checked()
{
    const int descriptor = std::exchange(descriptor_, -1);
    return descriptor < 0 || close_written_file(descriptor);
}

bool StagedFile::create(const OutputFolder& folder, const char* leaf)
{
    discard();
    unnamed_ = folder.new_files == NewFiles::unnamed_linked_by_descriptor
        || folder.new_files == NewFiles::unnamed_linked_through_proc;
    if (unnamed_) {
        descriptor_ = create_unnamed(folder);
    } else {
        // Its own descriptor of the folder, by which its hidden name is removed however
        // long it outlives the folder's other holders.
        folder_descriptor_ = fcntl(folder.descriptor, F_DUPFD_CLOEXEC, 0);
        for (unsigned attempt = 0; folder_descriptor_ >= 0 && attempt < attempts_at_a_free_name; ++attempt) {
            make_hidden_name(leaf, attempt, hidden_name_);
            descriptor_ = open_retrying(folder_descriptor_, hidden_name_, O_RDWR | O_CREAT | O_EXCL, 0600);
            if (descriptor_ >= 0 || errno != EEXIST)
                break;
        }
        if (descriptor_ < 0 && hidden_name_[0] != '\0' && errno != EEXIST) {
            const int error = errno;
            remove_left_by_failed_create(folder_descriptor_, hidden_name_);
            errno = error;
        }
        if (descriptor_ < 0)
            hidden_name_[0] = '\0';
    }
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
    // A file system that makes unnamed files reports a failed write at the write, so
    // its close can come after the name, and on another thread.
    if (unnamed_ && hidden_name_[0] == '\0')
        return link_unnamed(folder, descriptor_, leaf);
    if (!unnamed_ && !close_checked()) {
        discard();
        errno = EIO;
        return false;
    }
    if (!move_to_free_name(folder_descriptor_, hidden_name_, leaf, folder.served_by_fuse))
        return false;
    hidden_name_[0] = '\0';
    ::close(std::exchange(folder_descriptor_, -1));
    return true;
}

// Links the unnamed file under a free hidden name beside `leaf` in `folder`, from which
// it can be renamed: a rename moves only a file that has a name.
bool StagedFile::link_under_hidden_name(const OutputFolder& folder, const char* leaf)
{
    for (unsigned attempt = 0; attempt < attempts_at_a_free_name; ++attempt) {
        make_hidden_name(leaf, attempt, hidden_name_);
        if (link_unnamed(folder, descriptor_, hidden_name_))
            return true;
        if (errno != EEXIST)
            break;
    }
    hidden_name_[0] = '\0';
    return false;
}

bool StagedFile::replace(const OutputFolder& folder, const char* leaf, const FileIdentity& replaced)
{
    const int at = folder.descriptor;
    // A file that has a name of its own is closed before it takes the name's place, so
    // that a failed close leaves the name as it was.
    if (!unnamed_ && !close_checked()) {
        discard();
        errno = EIO;
        return false;
    }
    if (unnamed_ && hidden_name_[0] == '\0' && !link_under_hidden_name(folder, leaf))
        return false;
    bool exchanged = renameat2(at, hidden_name_, at, leaf, RENAME_EXCHANGE) == 0;
    if (!exchanged && cannot_rename_without_replacing(errno)) {
        // The man page's race: whatever the name holds now is replaced.
        if (renameat(at, hidden_name_, at, leaf) != 0)
            exchanged = false;
        else
            hidden_name_[0] = '\0';
    } else if (exchanged && !name_holds(at, hidden_name_, replaced)) {
        // Another file came out: it goes back, and this one under its hidden name.
        renameat2(at, hidden_name_, at, leaf, RENAME_EXCHANGE);
        exchanged = false;
        errno = EEXIST;
    } else if (exchanged) {
        unlinkat(at, hidden_name_, 0);
        hidden_name_[0] = '\0';
    }
    const bool named = hidden_name_[0] == '\0';
    if (!named) {
        const int error = errno;
        if (unnamed_)
            keep_hidden_name(at);
        errno = error;
        return false;
    }
    // An unnamed file stays open, as after `commit`, for `close`; a file that had a name
    // of its own was closed before.
    if (folder_descriptor_ >= 0)
        ::close(std::exchange(folder_descriptor_, -1));
    return true;
}

// The next turn names the unnamed file from the hidden name that a lost replacement left
// it, by its own descriptor of the folder `folder`, which also removes the name if the
// file is discarded. A name that no longer holds the file is let go, and so is one that
// no such descriptor can be had for.
void StagedFile::keep_hidden_name(int folder)
{
    const bool holds = name_holds_open_file(folder, hidden_name_, descriptor_);
    if (holds && folder_descriptor_ < 0)
        folder_descriptor_ = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (holds && folder_descriptor_ >= 0)
        return;
    if (holds)
        unlinkat(folder, hidden_name_, 0);
    hidden_name_[0] = '\0';
}

namespace {

// Opens the regular file `name` relative to `folder` for comparing its bytes, without
// waiting for a FIFO that took its place and, where this process may, without writing its
// access time. Returns the descriptor and its length, or -1.
int open_for_comparing(int folder, const char* name, int follow, std::uint64_t& length)
{
    const int flags = O_RDONLY | open_flag_no_waiting | follow;
    int descriptor = open_retrying(folder, name, flags | O_NOATIME, 0);
    // Only the file's owner (or a privileged process) may leave its access time alone.
    if (descriptor < 0 && errno == EPERM)
        descriptor = open_retrying(folder, name, flags, 0);
    struct stat status;
    if (descriptor >= 0 && (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))) {
        close(descriptor);
        return -1;
    }
    if (descriptor >= 0)
        length = static_cast<std::uint64_t>(status.st_size);
    return descriptor;
}

constexpr std::size_t comparing_chunk = 64 * 1024;

// Reads `length` bytes at `offset` of `descriptor` into `into`. Returns false when they
// cannot all be read.
bool read_whole(int descriptor, unsigned char* into, std::size_t length, std::uint64_t offset)
{
    for (std::size_t done = 0; done < length;) {
        const ssize_t read = pread(descriptor, into + done, length - done, static_cast<off_t>(offset + done));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            return false;
        done += static_cast<std::size_t>(read);
    }
    return true;
}

// How two sources of bytes compare, chunk by chunk.
enum class Comparison { same, different, unreadable };

// Compares the `length` bytes of `descriptor` with what `next_chunk` gives for each of
// its chunks (offset, length: a pointer to the bytes, or null when they cannot be read).
template <typename NextChunk> Comparison compare_with(int descriptor, std::uint64_t length, NextChunk next_chunk)
{
    unsigned char held[comparing_chunk];
    for (std::uint64_t offset = 0; offset < length; offset += comparing_chunk) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(comparing_chunk, length - offset));
        const unsigned char* other = next_chunk(offset, chunk);
        if (other == nullptr || !read_whole(descriptor, held, chunk, offset))
            return Comparison::unreadable;
        if (std::memcmp(held, other, chunk) != 0)
            return Comparison::different;
    }
    return Comparison::same;
}

} // namespace

bool numbers_may_not_identify_files(const char* path)
{
    struct statfs file_system;
    return statfs(path, &file_system) == 0 && numbers_may_mislead(static_cast<unsigned long>(file_system.f_type));
}

bool may_hold_bytes(const OutputFolder& folder, const char* leaf, const unsigned char* data, std::uint64_t length)
{
    std::uint64_t held_length = 0;
    const int descriptor = open_for_comparing(folder.descriptor, leaf, O_NOFOLLOW, held_length);
    if (descriptor < 0)
        return true;
    const Comparison compared = held_length != length
        ? Comparison::different
        : compare_with(descriptor, length, [&](std::uint64_t offset, std::size_t) { return data + offset; });
    close(descriptor);
    return compared != Comparison::different;
}

bool may_hold_same_bytes(const OutputFolder& folder, const char* leaf, const char* path)
{
    std::uint64_t held_length = 0;
    std::uint64_t other_length = 0;
    const int descriptor = open_for_comparing(folder.descriptor, leaf, O_NOFOLLOW, held_length);
    const int other = open_for_comparing(AT_FDCWD, path, 0, other_length);
    Comparison compared = Comparison::unreadable;
    if (descriptor >= 0 && other >= 0 && held_length != other_length) {
        compared = Comparison::different;
    } else if (descriptor >= 0 && other >= 0) {
        unsigned char other_bytes[comparing_chunk];
        compared = compare_with(descriptor, held_length, [&](std::uint64_t offset, std::size_t chunk) {
            return read_whole(other, other_bytes, chunk, offset) ? other_bytes : nullptr;
        });
    }
    if (descriptor >= 0)
        close(descriptor);
    if (other >= 0)
        close(other);
    return compared != Comparison::different;
}
