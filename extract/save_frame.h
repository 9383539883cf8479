#pragma once

#include <cstdint>

#include "file_name.h"
#include "output_names.h"
#include "system/process.h"
#include "write_file.h"

/// Write one image of `length` bytes at `data` to the file named by `name` with
/// `write_file`, with what `save` holds for it. When every byte is written, add one to
/// `image_count` and advance `name` along the sequence of the names of `save`. An image
/// offered to an exhausted sequence is refused with a message, so that no image
/// overwrites another of the same run. Returns 0, or -1 when it printed an error line
/// (then `save.error_line`) or gave up for an interrupt.
std::int32_t save_frame(
    std::int32_t& image_count, FileName& name, const unsigned char* data, std::int32_t length, ImageSave& save);
