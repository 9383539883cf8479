#pragma once

#include <cstdint>

#include "file_name.h"
#include "output_names.h"
#include "write_file.h"

/// Write one image of `length` bytes at `data` to the file named by `name` with
/// `write_file`, committing `staged` when it was staged for that name. When every byte
/// is written, add one to `image_count` and advance `name` along the sequence of
/// `names`. An image offered to an exhausted sequence is refused with a message, so that
/// no image overwrites another of the same run. Returns 0, or -1 when it printed an
/// error line; `error_line` is set to the line that tells why the image was not saved,
/// or nullptr when it was.
std::int32_t save_frame(std::int32_t& image_count, FileName& name, const unsigned char* data, std::int32_t length,
    OutputNames& names, const NamesFolder& folder, StagedImage& staged, const char*& error_line);
