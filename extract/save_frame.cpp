#include "save_frame.h"

#include "console.h"

std::int32_t save_frame(std::int32_t& image_count, FileName& name, const unsigned char* data, std::int32_t length,
    OutputNames& names, NamesFolder& folder)
{
    if (names.sequence == NameSequence::exhausted) {
        write_line("Chyba: nelze generovat dalsi jmeno souboru");
        return -1;
    }
    if (write_file(name, data, length, names.input, folder) < 0)
        return -1;
    ++image_count;
    return advance_output_name(name, names.reference_name, names.sequence);
}
