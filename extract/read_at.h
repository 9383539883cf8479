#pragma once

#include <cstdint>

/// Read up to `length` bytes from `offset` of the open file `descriptor` into `into`,
/// leaving the descriptor's own position alone, so that several threads can read one
/// file at once. Returns the bytes read (0 at the end of the file), or -1 with errno set.
std::int64_t read_at(int descriptor, unsigned char* into, std::int32_t length, std::int64_t offset);
