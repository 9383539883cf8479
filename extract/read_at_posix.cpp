/*
 * Maps positioned reads onto pread, which takes the offset as an argument.
 */
#include "read_at.h"

#include <unistd.h>

std::int64_t read_at(int descriptor, unsigned char* into, std::int32_t length, std::int64_t offset)
{
    return pread(descriptor, into, static_cast<std::size_t>(length), static_cast<off_t>(offset));
}
