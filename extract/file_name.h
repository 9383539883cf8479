#pragma once

#include <cstddef>

/// Room for a NUL-terminated file name of at most 127 characters. The two names of
/// a run live in buffers of this type for the whole run and are edited in place.
constexpr std::size_t file_name_capacity = 128;
using FileName = char[file_name_capacity];
