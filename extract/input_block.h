#pragma once

#include <cstdint>

/// Allocate a block of `size` bytes to read an input into; a request for zero bytes
/// still yields a usable block. Returns nullptr when the memory cannot be had.
unsigned char* allocate_input_block(std::int32_t size);

/// Release a block from `allocate_input_block`.
void release_input_block(unsigned char* block);
