#pragma once

#include <cstdint>

#include "system/files.h"

/// Read the whole file `name` into a new block, printing its size first. On success
/// stores the block in `data`, its size in `size` and what the file is in
/// `input_file`, and returns the number of bytes read (equal to `size`). On failure
/// prints why and returns -1; the caller then uses none of the outputs.
std::int32_t load_file(const char* name, unsigned char** data, std::int32_t* size, FileFacts* input_file);
