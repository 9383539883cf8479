#include "write_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include "console.h"
#include "open_flags.h"

namespace {

// Opens `name` for writing without truncating it, so that its identity can be checked
// against the input before any byte of it is lost. Returns the descriptor or -1.
int open_for_writing(const char* name)
{
    int descriptor;
    do {
        descriptor = open(name, O_WRONLY | O_CREAT | open_binary | open_close_on_exec, 0600);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// Writes until all `length` bytes are out: one request may legally take fewer.
bool write_all(int descriptor, const unsigned char* data, std::int32_t length)
{
    std::int32_t written = 0;
    while (written < length) {
        const ssize_t result = write(descriptor, data + written, static_cast<unsigned>(length - written));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        written += static_cast<std::int32_t>(result);
    }
    return true;
}

// Empties the opened file, as opening with truncation would have. Only regular files
// can be truncated; a device such as /dev/null has nothing to empty, and a file just
// created is empty already (skipping that call per image is measurable on many images).
bool empty_file(int descriptor, const struct stat& output_file)
{
    return !S_ISREG(output_file.st_mode) || output_file.st_size == 0 || ftruncate(descriptor, 0) == 0;
}

} // namespace

std::int32_t write_file(
    const char* name, const unsigned char* data, std::int32_t length, const FileIdentity& input_file)
{
    const int descriptor = open_for_writing(name);
    struct stat output_file;
    FileIdentity output_identity;
    if (descriptor < 0 || fstat(descriptor, &output_file) != 0
        || read_file_identity(descriptor, &output_identity) != 0) {
        write_line("Chyba: soubor nelze otevrit");
        if (descriptor >= 0)
            close(descriptor);
        return -1;
    }
    if (is_same_file(output_identity, input_file)) {
        write_line("Chyba: vystupni soubor by prepsal vstupni soubor");
        close(descriptor);
        return -1;
    }

    std::int32_t result = 0;
    if (!empty_file(descriptor, output_file) || !write_all(descriptor, data, length))
        result = -1;
    // A failed close can be the first report of a failed write-back, so it counts too.
    if (close(descriptor) != 0 && errno != EINTR)
        result = -1;
    if (result < 0)
        write_line("Chyba: nelze zapsat data");
    return result;
}
