#include "input_block.h"

#include <cstddef>

#include "system/memory.h"

unsigned char* allocate_input_block(std::int32_t size)
{
    // An empty block may legally be a null pointer, which would read as a failure.
    const std::size_t request = size > 0 ? static_cast<std::size_t>(size) : 1;
    return static_cast<unsigned char*>(allocate_large_block(request));
}

void release_input_block(unsigned char* block) { release_large_block(block); }
