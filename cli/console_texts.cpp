/*
 * Prints the tool's fixed texts to standard output, picked by two independent codes, so one call
 * can give a section, a help text, both or neither.
 */
#include "console_texts.h"

#include <cstdio>

#include "console.h"
#include "messages.h"

namespace {

void print_banner()
{
    write_line(text_title);
    write_line(text_version);
    // The text is itself the format, so a literal percent sign in it must be doubled.
    std::printf(format_licence);
}

void print_parameters(const char* fic, const char* foc, const char* frc)
{
    write_line(text_parameters);
    write_line(text_parameter_columns);
    write_line(text_parameter_rule);
    std::printf(format_parameter_fic, fic);
    std::printf(format_parameter_foc, foc);
    std::printf(format_parameter_foc_end);
    // frc is null in the help run and when no -frc was given; printf must not receive a null
    // string.
    if (frc != nullptr)
        std::printf(format_parameter_frc, frc);
    write_line(text_parameters_end);
}

void print_usage() { write_line(text_usage); }

void print_example_and_notes()
{
    write_line(text_example);
    write_line(text_notes);
    write_line(text_note_names);
}

} // namespace

void print_info(std::int32_t section, std::int32_t help, const char* fic, const char* foc, const char* frc)
{
    if (section == section_banner)
        print_banner();
    else if (section == section_parameters)
        print_parameters(fic, foc, frc);

    if (help == help_usage)
        print_usage();
    else if (help == help_example)
        print_example_and_notes();
}
