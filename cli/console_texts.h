#pragma once

#include <cstdint>

/// Sections of `print_info`: what the tool is, and the parameters with their values.
constexpr std::int32_t section_banner = 0;
constexpr std::int32_t section_parameters = 1;

/// Help texts of `print_info`, printed after the section.
constexpr std::int32_t help_none = 0;
constexpr std::int32_t help_usage = 1;
constexpr std::int32_t help_example = 2;

/// Print the text of `section` (the parameter table shows `fic`, `foc` and, unless it is
/// nullptr, `frc`), then the help text of `help`. Values that name no text print nothing.
void print_info(std::int32_t section, std::int32_t help, const char* fic, const char* foc, const char* frc);
