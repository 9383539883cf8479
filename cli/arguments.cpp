#include "arguments.h"

#include <cstring>

#include "console.h"
#include "messages.h"

namespace {

// Copies `value` into `name`, unless it is too long to fit, which is reported instead.
std::int32_t store_name(FileName& name, const char* value)
{
    if (std::strlen(value) >= file_name_capacity) {
        write_line(message_name_too_long);
        return -1;
    }
    std::strcpy(name, value);
    return 0;
}

// The buffer that `label` sets, or nullptr for a label the tool does not know.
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

std::int32_t parse_arguments(std::int32_t word_count, const char* const* words, FileName& fic, FileName& foc)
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
        FileName* parameter = parameter_of(words[position], fic, foc);
        if (parameter != nullptr && store_name(*parameter, words[position + 1]) < 0)
            status = -1;
        position += 2;
    }
    return status;
}
