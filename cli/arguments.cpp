#include "arguments.h"

#include <cstring>

#include "console.h"
#include "messages.h"

namespace {

// Whether `value` fits a FileName, as every name of a run must; one too long is reported.
bool fits_file_name(const char* value)
{
    if (std::strlen(value) < file_name_capacity)
        return true;
    write_line(message_name_too_long);
    return false;
}

// The buffer that `label` sets, or nullptr for a label that sets none.
FileName* parameter_of(const char* label, FileName& fic, FileName& foc)
{
    if (std::strcmp(label, "-fic") == 0)
        return &fic;
    if (std::strcmp(label, "-foc") == 0)
        return &foc;
    return nullptr;
}

} // namespace

std::int32_t is_label(const char* word) { return word[0] == '-' && !(word[1] >= '0' && word[1] <= '9') ? 1 : 0; }

std::int32_t parse_arguments(
    std::int32_t word_count, const char* const* words, FileName& fic, FileName& foc, const char*& frc)
{
    std::int32_t status = 0;
    std::int32_t position = 1;
    while (position < word_count) {
        if (!is_label(words[position])) {
            ++position;
            continue;
        }
        if (position + 1 == word_count || is_label(words[position + 1])) {
            write_line(message_label_without_value);
            status = -1;
            ++position;
            continue;
        }
        const char* value = words[position + 1];
        FileName* parameter = parameter_of(words[position], fic, foc);
        // The report's name is used as the command line holds it: nothing edits it.
        const bool names_report = std::strcmp(words[position], "-frc") == 0;
        if ((parameter != nullptr || names_report) && !fits_file_name(value))
            status = -1;
        else if (parameter != nullptr)
            std::strcpy(*parameter, value);
        else if (names_report)
            frc = value;
        position += 2;
    }
    return status;
}
