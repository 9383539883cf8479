#pragma once

#include <cstddef>

// What the tool asks of the operating system about memory: a large block that is filled
// once and then read through. Each system has one source for it (memory_linux.cpp,
// memory_windows.cpp).

/// Allocate a block of `size` bytes, `size` above 0, laid out so that filling it costs
/// as few page faults as the system allows. Returns nullptr when the memory cannot be had.
void* allocate_large_block(std::size_t size);

/// Release a block from `allocate_large_block`.
void release_large_block(void* block);
