#include "system/descriptors.h"

#include <cstdio>
#include <io.h>

// The C runtime's calls on descriptors carry a leading underscore; a signal never cuts
// one short.

std::int64_t seek_to_end(int descriptor) { return _lseeki64(descriptor, 0, SEEK_END); }

bool delivers_a_byte(int descriptor)
{
    unsigned char byte;
    return _read(descriptor, &byte, 1) > 0;
}

void close_input(int descriptor) { _close(descriptor); }

bool standard_output_is_terminal() { return _isatty(_fileno(stdout)) != 0; }
