#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "arguments.h"
#include "console.h"
#include "console_texts.h"
#include "extract_frames.h"
#include "file_name.h"
#include "messages.h"

namespace {

// Exit statuses.
constexpr int run_succeeded = 0;
constexpr int extraction_failed = 1;
constexpr int bad_arguments = 2;

int show_help(const FileName& fic, const FileName& foc)
{
    print_info(section_banner, help_usage, fic, foc, nullptr);
    print_info(section_parameters, help_example, fic, foc, nullptr);
    return run_succeeded;
}

int reject_arguments(const FileName& fic, const FileName& foc)
{
    print_info(section_banner, help_none, fic, foc, nullptr);
    write_line(message_bad_arguments);
    return bad_arguments;
}

int extract(const FileName& fic, FileName& foc, const ReportRequest& report)
{
    print_info(section_banner, help_none, fic, foc, report.name);
    print_info(section_parameters, help_none, fic, foc, report.name);
    return extract_frames(fic, foc, report) < 0 ? extraction_failed : run_succeeded;
}

// Whether two names of the run are one, ignoring the case of ASCII letters: the
// reference name and the input's, or the report's and either of them, which it would
// write over.
bool names_clash(const FileName& fic, const FileName& foc, const char* frc)
{
    return strcasecmp(fic, foc) == 0 || (frc != nullptr && (strcasecmp(frc, fic) == 0 || strcasecmp(frc, foc) == 0));
}

// Output that never reached standard output (a full disk, /dev/full, or none at all:
// the run started with it closed) is a failure of the run, though there is nowhere left
// to say so.
int finish_output(int status, bool console_present)
{
    const bool output_lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !console_present;
    return output_lost && status == run_succeeded ? extraction_failed : status;
}

} // namespace

int main(int argc, char** argv)
{
    const bool console_present = prepare_console();
    FileName fic;
    FileName foc;
    std::strcpy(fic, "in.mov");
    std::strcpy(foc, "out000.jpg");
    ReportRequest report { nullptr, argc, argv };

    int status;
    if (argc == 1)
        status = show_help(fic, foc);
    else if (parse_arguments(argc, argv, fic, foc, report.name) != 0 || names_clash(fic, foc, report.name))
        status = reject_arguments(fic, foc);
    else
        status = extract(fic, foc, report);
    return finish_output(status, console_present);
}
