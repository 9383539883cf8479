#include "save_frame.h"

#include <cstring>

#include "console.h"
#include "next_file_name.h"
#include "write_file.h"

std::int32_t save_frame(std::int32_t& image_count, FileName& name, const unsigned char* data, std::int32_t length,
    const char* reference_name, NameSequence& sequence, const FileIdentity& input_file)
{
    if (sequence == NameSequence::exhausted) {
        write_line("Chyba: nelze generovat dalsi jmeno souboru");
        return -1;
    }
    if (write_file(name, data, length, input_file) < 0)
        return -1;
    ++image_count;

    FileName written_name;
    std::strcpy(written_name, name);
    const std::int32_t advance = next_file_name(name);
    // An odometer only comes back to a name it has shown by wrapping to the start.
    if (advance < 0 || std::strcmp(name, written_name) == 0 || std::strcmp(name, reference_name) == 0)
        sequence = NameSequence::exhausted;
    return advance;
}
