#include "save_frame.h"

#include "console.h"
#include "messages.h"

std::int32_t save_frame(std::int32_t& image_count, FileName& name, const unsigned char* data, std::int32_t length,
    OutputNames& names, NamesFolder& folder, const HeldInterrupts& held, StagedFile& staged, const char*& error_line)
{
    if (names.sequence == NameSequence::exhausted) {
        write_line(message_names_exhausted);
        error_line = message_names_exhausted;
        return -1;
    }
    if (write_file(name, data, length, names, folder, held, staged, error_line) < 0)
        return -1;
    ++image_count;
    return next_file_name(name, names.reference_name, names.sequence);
}
