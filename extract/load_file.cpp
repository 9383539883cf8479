#include "load_file.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "input_block.h"
#include "open_flags.h"

namespace {

constexpr off_t largest_input_size = INT32_MAX;

int open_for_reading(const char* name)
{
    // Without O_NONBLOCK a FIFO with no writer would block the run forever; its size
    // cannot be learned anyway. Regular files and block devices ignore the flag.
    int descriptor;
    do {
        descriptor = open(name, O_RDONLY | open_binary | open_non_blocking | open_close_on_exec);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// Learns the size of the open file and checks that it can be held. Returns the size,
// or -1 after printing why not.
off_t input_size(int descriptor)
{
    const off_t end = lseek(descriptor, 0, SEEK_END);
    if (end < 0) {
        write_line("Chyba: nelze zjistit velikost souboru");
        return -1;
    }
    if (end > largest_input_size) {
        write_line("Chyba: soubor je prilis velky (nejvyse 2147483647 bytu)");
        return -1;
    }
    return end;
}

// Reads until `size` bytes are in or the file ends or fails: one request may legally
// deliver fewer, and Linux caps a single one below 2 GiB. Returns the bytes read.
std::int32_t read_all(int descriptor, unsigned char* block, std::int32_t size)
{
    std::int32_t received = 0;
    while (received < size) {
        const ssize_t result = read(descriptor, block + received, static_cast<unsigned>(size - received));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            break;
        received += static_cast<std::int32_t>(result);
    }
    return received;
}

// Fills a new block with the `size` bytes of the open file. Returns the bytes read, or
// -1 after printing why.
std::int32_t read_input(int descriptor, std::int32_t size, unsigned char** data)
{
    *data = allocate_input_block(size);
    if (*data == nullptr) {
        write_line("Chyba: nelze alokovat pamet");
        return -1;
    }
    if (lseek(descriptor, 0, SEEK_SET) != 0 || read_all(descriptor, *data, size) != size) {
        write_line("Chyba: nelze nacist data");
        release_input_block(*data);
        return -1;
    }
    return size;
}

} // namespace

std::int32_t load_file(const char* name, unsigned char** data, std::int32_t* size, FileIdentity* input_file)
{
    const int descriptor = open_for_reading(name);
    if (descriptor < 0) {
        write_line("Chyba: soubor nelze otevrit");
        return -1;
    }
    std::int32_t result = -1;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode) || read_file_identity(descriptor, input_file) != 0) {
        write_line("Chyba: soubor nelze otevrit");
    } else if (const off_t file_size = input_size(descriptor); file_size >= 0) {
        *size = static_cast<std::int32_t>(file_size);
        std::printf("Velikost souboru: %li bytu\n", static_cast<long>(*size));
        result = read_input(descriptor, *size, data);
    }
    close(descriptor);
    return result;
}
