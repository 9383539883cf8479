#pragma once

#include <cstdint>

#include "file_identity.h"
#include "file_name.h"

/// Whether the output name sequence can still offer a name that no image of this run
/// has been written under.
enum class NameSequence { open, exhausted };

/// Write one image of `length` bytes at `data` to the file named by `name`. When every
/// byte is written, add one to `image_count` and advance `name` to the next name; when
/// that advance fails, leaves the name as it was or brings it back to `reference_name`,
/// mark `sequence` exhausted, so that no later image overwrites one of this run. An
/// image offered to an exhausted sequence is refused with a message. Never writes over
/// `input_file`. Returns 0, or -1 when it printed an error line.
std::int32_t save_frame(std::int32_t& image_count, FileName& name, const unsigned char* data, std::int32_t length,
    const char* reference_name, NameSequence& sequence, const FileIdentity& input_file);
