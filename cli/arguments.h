#pragma once

#include <cstdint>

#include "file_name.h"

/// 1 when `word` is a label: a '-' not followed by a decimal digit (a lone '-' counts,
/// "-5" does not), else 0.
std::int32_t is_label(const char* word);

/// Set `fic` and `foc` from the labels `-fic` and `-foc` among the `word_count` words
/// (the first, the program's name, is skipped), and point `frc` at the value of `-frc`.
/// Other labels are ignored with their value, words that are not labels are ignored.
/// Returns 0, or -1 after printing an error line for each label without a value and
/// each name too long for a FileName.
std::int32_t parse_arguments(
    std::int32_t word_count, const char* const* words, FileName& fic, FileName& foc, const char*& frc);
