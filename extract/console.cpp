#include "console.h"

#include <cstdlib>

#include "system/descriptors.h"
#include "system/files.h"
#include "system/process.h"

namespace {

constexpr std::size_t console_buffer_size = std::size_t { 1 } << 20;

} // namespace

bool prepare_console()
{
    const bool console_present = open_closed_standard_files();
    // Asked first: the stream that waits for a full console need not know its descriptor.
    const bool terminal = standard_output_is_terminal();
    survive_failed_writes();
    wait_for_a_full_console();
    if (terminal)
        return console_present;
    // The buffer belongs to standard output until the process ends, after the last
    // flush, so it is never released.
    char* buffer = static_cast<char*>(std::malloc(console_buffer_size));
    if (buffer != nullptr)
        std::setvbuf(stdout, buffer, _IOFBF, console_buffer_size);
    return console_present;
}
