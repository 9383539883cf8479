#include "next_file_name.h"

#include <cstring>

#include "console.h"
#include "messages.h"
#include "system/files.h"

namespace {

enum class CounterScan { searching, carrying, done };

bool is_digit(char character) { return character >= '0' && character <= '9'; }

// The name before its last '.'; a name without any '.' is all stem.
std::size_t stem_length(const FileName& name)
{
    const char* extension = std::strrchr(name, '.');
    return extension != nullptr ? static_cast<std::size_t>(extension - name) : std::strlen(name);
}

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

// Prints why the names have run out, when the carry has failed.
std::int32_t reported(NameAdvance advance)
{
    if (advance != NameAdvance::carry_failed)
        return 0;
    write_line(message_names_exhausted);
    return -1;
}

} // namespace

NameAdvance advance_name(FileName& name, const FileName& reference_name)
{
    // The name as it was brings back a failed advance, and tells a name that did not move.
    FileName written_name;
    std::strcpy(written_name, name);
    if (!count_up_stem(name, stem_length(name))) {
        std::strcpy(name, written_name);
        return NameAdvance::carry_failed;
    }
    // An odometer only comes back to a name it has shown by wrapping to the start.
    if (std::strcmp(name, written_name) == 0 || std::strcmp(name, reference_name) == 0)
        return NameAdvance::wrapped;
    return NameAdvance::advanced;
}

std::int32_t next_file_name(FileName& name, const FileName& reference_name, NameSequence& sequence)
{
    const NameAdvance advance = advance_name(name, reference_name);
    if (advance != NameAdvance::advanced)
        sequence = NameSequence::exhausted;
    return reported(advance);
}

bool names_stay_in_folder(const FileName& reference_name)
{
    FileName next;
    std::strcpy(next, reference_name);
    if (advance_name(next, reference_name) != NameAdvance::advanced)
        return false;
    std::size_t last_counted = std::strlen(reference_name);
    while (last_counted > 0 && next[last_counted - 1] == reference_name[last_counted - 1])
        --last_counted;
    return last_counted > leaf_offset(reference_name);
}
