// Checks `next_file_name` on arbitrary names of up to 127 bytes against the next name
// worked out the long way: find the stem, find the rightmost run of digits in it, and add
// one to that run as a decimal number of fixed width. The whole 128-byte buffer must then
// match, so a result that edits any other byte, changes the length, or leaves a trace
// after a reported failure is caught. The silent advance, from which the workers learn
// the names of images to come, must give that name too and say by itself whether the
// sequence goes on: it ends where the model's next name is the name itself or the
// reference name, or the carry fails. The advance of a save must end the sequence
// exactly where the silent one says.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_name.h"
#include "next_file_name.h"

namespace {

// Fills the buffer after the terminator, so that a write there shows.
constexpr char unused_byte = '\xA5';

bool is_digit(char character) { return character >= '0' && character <= '9'; }

std::size_t stem_length(const FileName& name, std::size_t length)
{
    for (std::size_t index = length; index > 0; --index) {
        if (name[index - 1] == '.')
            return index - 1;
    }
    return length;
}

bool is_all_nines(const FileName& name, std::size_t first, std::size_t end)
{
    for (std::size_t index = first; index < end; ++index) {
        if (name[index] != '9')
            return false;
    }
    return true;
}

// Advances `name` (of `length` characters) the way its owner would by hand. Returns 0,
// or -1 with `name` untouched when the run is all nines and a non-digit stands before it.
std::int32_t expected_next_name(FileName& name, std::size_t length)
{
    std::size_t run_end = stem_length(name, length);
    while (run_end > 0 && !is_digit(name[run_end - 1]))
        --run_end;
    if (run_end == 0)
        return 0;
    std::size_t run_start = run_end;
    while (run_start > 0 && is_digit(name[run_start - 1]))
        --run_start;

    if (is_all_nines(name, run_start, run_end)) {
        if (run_start > 0)
            return -1;
        std::memset(name, '0', run_end);
        return 0;
    }
    std::size_t index = run_end - 1;
    for (; name[index] == '9'; --index)
        name[index] = '0';
    ++name[index];
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A failed advance prints its message; a million of them would only slow the run.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t length = 0;
    while (length < size && length < file_name_capacity - 1 && data[length] != 0)
        ++length;

    FileName name;
    std::memset(name, unused_byte, file_name_capacity);
    std::memcpy(name, data, length);
    name[length] = '\0';
    FileName expected;
    std::memcpy(expected, name, file_name_capacity);

    FileName original;
    std::memcpy(original, name, file_name_capacity);
    FileName silent;
    FileName advanced;
    std::memcpy(silent, name, file_name_capacity);
    std::memcpy(advanced, name, file_name_capacity);

    const std::int32_t expected_result = expected_next_name(expected, length);
    NameSequence plain_sequence = NameSequence::open;
    const std::int32_t result = next_file_name(name, original, plain_sequence);
    if (result != expected_result || std::memcmp(name, expected, file_name_capacity) != 0)
        std::abort();

    // Without a NUL the reference is the next name itself, as when the sequence has
    // wrapped all the way round; otherwise it is the bytes after the NUL.
    FileName reference;
    std::memcpy(reference, expected, file_name_capacity);
    if (length < size) {
        const std::size_t rest = size - length - 1;
        const std::size_t reference_length = rest < file_name_capacity - 1 ? rest : file_name_capacity - 1;
        std::memcpy(reference, data + length + 1, reference_length);
        reference[reference_length] = '\0';
    }
    NameAdvance expected_advance = NameAdvance::advanced;
    if (expected_result < 0)
        expected_advance = NameAdvance::carry_failed;
    else if (std::strcmp(expected, original) == 0 || std::strcmp(expected, reference) == 0)
        expected_advance = NameAdvance::wrapped;
    const NameAdvance advance = advance_name(silent, reference);
    if (advance != expected_advance || std::memcmp(silent, expected, file_name_capacity) != 0)
        std::abort();

    NameSequence sequence = NameSequence::open;
    const std::int32_t saved_result = next_file_name(advanced, reference, sequence);
    if (saved_result != expected_result || (sequence == NameSequence::open) != (advance == NameAdvance::advanced)
        || std::memcmp(advanced, expected, file_name_capacity) != 0)
        std::abort();
    return 0;
}
