#pragma once

#include <cstdint>

#include "file_identity.h"

/// Create or truncate the file `name` (mode 0600 when created) and write the `length`
/// bytes at `data` into it. A name that refers to `input_file` itself, however it is
/// spelled, is refused before anything is truncated. Returns 0 when every byte was
/// written and -1 otherwise, after printing why.
std::int32_t write_file(
    const char* name, const unsigned char* data, std::int32_t length, const FileIdentity& input_file);
