/*
 * Thin POSIX calls that share the descriptor's position: right after seek_to_end, a regular file
 * has no byte to deliver.
 */
#include "system/descriptors.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

std::int64_t seek_to_end(int descriptor) { return lseek(descriptor, 0, SEEK_END); }

bool delivers_a_byte(int descriptor)
{
    unsigned char byte;
    ssize_t result;
    do {
        result = read(descriptor, &byte, 1);
    } while (result < 0 && errno == EINTR);
    // Zero is the end of the file, -1 an error.
    return result > 0;
}

void close_input(int descriptor) { close(descriptor); }

bool standard_output_is_terminal() { return isatty(fileno(stdout)) != 0; }
