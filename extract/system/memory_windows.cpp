#include "system/memory.h"

#include <cstdlib>

// Large pages on Windows need a privilege that accounts lack unless an administrator
// grants it, so the block takes ordinary pages.

void* allocate_large_block(std::size_t size) { return std::malloc(size); }

void release_large_block(void* block) { std::free(block); }
