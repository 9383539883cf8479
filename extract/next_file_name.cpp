#include "next_file_name.h"

#include <cstring>

#include "console.h"

namespace {

enum class CounterScan { searching, carrying, done };

bool is_digit(char character) { return character >= '0' && character <= '9'; }

// Counts up the rightmost digit run of `stem` in place. Returns false when the carry
// meets a non-digit, in which case `stem` holds a half-done result that must be dropped.
bool count_up_stem(char* stem, std::size_t stem_length)
{
    CounterScan state = CounterScan::searching;
    for (std::size_t index = stem_length; index > 0 && state != CounterScan::done; --index) {
        char& character = stem[index - 1];
        if (character == '9') {
            character = '0';
            state = CounterScan::carrying;
        } else if (is_digit(character)) {
            ++character;
            state = CounterScan::done;
        } else if (state == CounterScan::carrying) {
            return false;
        }
    }
    return true;
}

// Advances `name` in place as `next_file_name` does, silently. Returns false, with
// `name` untouched, when the carry meets a non-digit.
bool count_up_name(FileName& name)
{
    // The new name is assembled in a copy, so that a failed advance leaves `name` as it
    // was. A name without any '.' is all stem, with an empty extension.
    const char* extension = std::strrchr(name, '.');
    const std::size_t stem_length
        = extension != nullptr ? static_cast<std::size_t>(extension - name) : std::strlen(name);
    FileName working;
    std::strcpy(working, name);
    if (!count_up_stem(working, stem_length))
        return false;
    std::strcpy(name, working);
    return true;
}

// An odometer only comes back to a name it has shown by wrapping to the start, so a
// name that did not change or came back to the reference name ends the sequence.
bool ends_the_sequence(const FileName& next_name, const FileName& written_name, const FileName& reference_name)
{
    return std::strcmp(next_name, written_name) == 0 || std::strcmp(next_name, reference_name) == 0;
}

} // namespace

std::int32_t next_file_name(FileName& name)
{
    if (count_up_name(name))
        return 0;
    write_line("Chyba: nelze generovat dalsi jmeno souboru");
    return -1;
}

std::int32_t advance_output_name(FileName& name, const FileName& reference_name, NameSequence& sequence)
{
    FileName written_name;
    std::strcpy(written_name, name);
    const std::int32_t advance = next_file_name(name);
    if (advance < 0 || ends_the_sequence(name, written_name, reference_name))
        sequence = NameSequence::exhausted;
    return advance;
}

bool advance_output_name_silently(FileName& name, const FileName& reference_name)
{
    FileName written_name;
    std::strcpy(written_name, name);
    return count_up_name(name) && !ends_the_sequence(name, written_name, reference_name);
}
