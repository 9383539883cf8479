// Feeds `parse_arguments` arbitrary argument vectors: the input split into words at its
// NUL bytes, after a program name. Each name buffer and each word is a heap block of its
// own exact size, so that AddressSanitizer sees any access past one. After the parse both
// names must be terminated inside their 128 bytes, each must still be its starting text
// or be one of the words, and the result must be 0 or -1.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "arguments.h"
#include "file_name.h"

namespace {

void add_word(std::vector<std::vector<char>>& words, const char* text, std::size_t length)
{
    std::vector<char> word(length + 1);
    std::memcpy(word.data(), text, length);
    word[length] = '\0';
    words.push_back(std::move(word));
}

std::vector<std::vector<char>> split_into_words(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::vector<char>> words;
    add_word(words, "karvel", std::strlen("karvel"));
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t word_start = 0;
    for (std::size_t index = 0; index <= size; ++index) {
        if (index == size || text[index] == '\0') {
            add_word(words, text + word_start, index - word_start);
            word_start = index + 1;
        }
    }
    return words;
}

bool is_terminated(const FileName& name) { return std::memchr(name, '\0', file_name_capacity) != nullptr; }

bool is_starting_text_or_word(
    const FileName& name, const char* starting_text, const std::vector<std::vector<char>>& words)
{
    if (std::strcmp(name, starting_text) == 0)
        return true;
    for (const std::vector<char>& word : words) {
        if (std::strcmp(name, word.data()) == 0)
            return true;
    }
    return false;
}

bool is_one_of(const char* name, const std::vector<const char*>& vector)
{
    return std::find(vector.begin(), vector.end(), name) != vector.end();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The parser prints its error lines; the run needs none of them.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::vector<char>> words = split_into_words(data, size);
    if (words.size() > INT32_MAX)
        return 0;
    std::vector<const char*> vector;
    for (const std::vector<char>& word : words)
        vector.push_back(word.data());
    vector.push_back(nullptr);

    FileName* fic = new FileName[1];
    FileName* foc = new FileName[1];
    std::strcpy(*fic, "in.mov");
    std::strcpy(*foc, "out000.jpg");
    const char* frc = nullptr;
    const std::int32_t result
        = parse_arguments(static_cast<std::int32_t>(words.size()), vector.data(), *fic, *foc, frc);

    if (result != 0 && result != -1)
        std::abort();
    // The report's name, when set, is one of the words themselves, short enough for a name.
    if (frc != nullptr && (!is_one_of(frc, vector) || std::strlen(frc) >= file_name_capacity))
        std::abort();
    if (!is_terminated(*fic) || !is_terminated(*foc))
        std::abort();
    if (!is_starting_text_or_word(*fic, "in.mov", words) || !is_starting_text_or_word(*foc, "out000.jpg", words))
        std::abort();
    delete[] fic;
    delete[] foc;
    return 0;
}
