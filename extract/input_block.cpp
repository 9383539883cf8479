#include "input_block.h"

#include <cstdlib>

unsigned char* allocate_input_block(std::int32_t size)
{
    // malloc(0) may legally return a null pointer, which would read as a failure.
    const std::size_t request = size > 0 ? static_cast<std::size_t>(size) : 1;
    return static_cast<unsigned char*>(std::malloc(request));
}

void release_input_block(unsigned char* block) { std::free(block); }
