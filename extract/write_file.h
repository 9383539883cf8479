#pragma once

#include <cstdint>

#include "protected_input.h"

/// Write the `length` bytes at `data` to the file `name`, so that a file appears under
/// the name only whole: an absent name is created (mode 0600) and removed again if the
/// write fails; an existing regular file is replaced whole by a new one, and stays as it
/// was on failure; a symbolic link is followed to the file it points to; a device or a
/// FIFO is written in place. A name that would write `input`, or a device that holds it,
/// is refused before anything is written. Returns 0 when every byte was written and -1
/// otherwise, after printing why.
std::int32_t write_file(const char* name, const unsigned char* data, std::int32_t length, const ProtectedInput& input);
