/*
 * Builds the opening and closing text of the report's XML document by appending to a string the
 * caller owns; nothing here writes to a file. The opening leaves `dfxml` open and append_run_end
 * closes it, so append_report_start has to come first, append_run_end last, and everything else in
 * between. File names, command words and system strings go through append_xml_text, while fixed
 * markup, numbers and times are added as they are. No state is kept between calls.
 */
#include "report_document.h"

#include <cstdio>
#include <cstring>

#include "report_entries.h"
#include "system/digest.h"

namespace {

// The elements of the tool's own, for what the format has no words for.
constexpr char own_namespace[] = "urn:karvel:report";

// `text` must not be null, because its length is taken with strlen.
void append_text(std::string& xml, const char* text) { append_xml_text(xml, text, std::strlen(text)); }

void append_number(std::string& xml, long long number) { xml += std::to_string(number); }

// Seconds with microseconds, as XML Schema writes a float.
std::string seconds_text(double seconds)
{
    // 1.5 becomes "1.500000". The decimal point follows the C locale, which must stay one that
    // writes a dot for the value to read as an XML number.
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

// `<element>text</element>` on a line of its own, indented by `indent`; nothing for an
// empty text, which the system did not tell.
void append_text_element(std::string& xml, const char* indent, const char* element, const std::string& text)
{
    if (text.empty())
        return;
    xml += indent;
    xml += '<';
    xml += element;
    xml += '>';
    // Only the text is escaped; `element` and `indent` go in raw and must be valid markup already.
    append_xml_text(xml, text.data(), text.size());
    xml += "</";
    xml += element;
    xml += ">\n";
}

void append_library(std::string& xml, const char* indent, const char* name, const char* version)
{
    xml += indent;
    xml += "<library name=\"";
    append_text(xml, name);
    xml += '"';
    // An empty version leaves the attribute out, but a null one may not be passed, as its first
    // character is read here.
    if (version[0] != '\0') {
        xml += " version=\"";
        append_text(xml, version);
        xml += '"';
    }
    xml += "/>\n";
}

// The compiler that built the program, as it names itself.
const char* compiler()
{
#if defined(__clang__)
    // Clang defines __GNUC__ too, so it has to be tested first, or its builds would be named GCC.
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#else
    // The empty text makes append_text_element leave the `compiler` element out.
    return "";
#endif
}

// The command line as its words, each written as text, one space between them.
void append_command_line(std::string& xml, const ReportedRun& run)
{
    for (std::int32_t word = 0; word < run.word_count; ++word) {
        if (word > 0)
            xml += ' ';
        append_text(xml, run.words[word]);
    }
}

// `time` in UTC, as XML Schema writes a date and time.
void append_time(std::string& xml, std::time_t time)
{
    char text[32] = "";
    // gmtime may return storage that a later call overwrites, so the parts are used at once. For a
    // time it cannot convert it returns null, `text` stays empty and the element around it is
    // written with no content.
    const std::tm* parts = std::gmtime(&time);
    if (parts != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", parts);
    xml += text;
}

} // namespace

void append_report_start(std::string& xml, const ReportedRun& run)
{
    const RunEnvironment& environment = run.environment;
    xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<dfxml xmlns=\"http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML\""
           " xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:karvel=\"";
    // Completes the attribute value that the literal above left open. The `karvel:` prefix
    // declared here is the one used by append_run_end and the entries in report_entries.cpp, so it
    // can only change together with them.
    xml += own_namespace;
    // The tool's own elements of the opening stand first, the one place before the
    // file objects where both versions of the schema allow them.
    xml += "\" version=\"1.1.0\">\n";
    append_text_element(xml, "  ", "karvel:working_directory", environment.working_folder);
    xml += "  <karvel:image_size>";
    append_number(xml, run.input_size);
    xml += "</karvel:image_size>\n"
           "  <metadata>\n"
           "    <dc:type>Carve Report</dc:type>\n"
           "  </metadata>\n"
           "  <creator>\n"
           "    <program>karvel</program>\n"
           "    <version>" KARVEL_VERSION "</version>\n"
           "    <build_environment>\n";
    append_text_element(xml, "      ", "compiler", compiler());
    const DigestLibrary library = digest_library();
    append_library(xml, "      ", library.name, library.built_version);
    xml += "    </build_environment>\n"
           "    <execution_environment>\n";
    append_text_element(xml, "      ", "os_sysname", environment.os_sysname);
    append_text_element(xml, "      ", "os_release", environment.os_release);
    append_text_element(xml, "      ", "os_version", environment.os_version);
    append_text_element(xml, "      ", "host", environment.host);
    append_text_element(xml, "      ", "arch", environment.arch);
    xml += "      <command_line>";
    append_command_line(xml, run);
    xml += "</command_line>\n";
    append_text_element(xml, "      ", "uid", environment.uid);
    append_text_element(xml, "      ", "username", environment.username);
    xml += "      <start_time>";
    append_time(xml, run.start_time);
    xml += "</start_time>\n"
           "    </execution_environment>\n";
    // The same library a second time, with the version the program runs with; the one under
    // `build_environment` is the version it was built with, and the two can differ.
    append_library(xml, "    ", library.name, library.running_version);
    xml += "  </creator>\n"
           "  <source>\n"
           "    <image_filename>";
    append_text(xml, run.input_name);
    xml += "</image_filename>\n"
           "  </source>\n";
}

// Report::close adds this after the last saved image and before the records of what was not saved.
// Numbers never turn into empty text, so append_text_element skips none of them and a figure of
// zero is still written.
void append_usage(std::string& xml, const ResourceUsage& usage, double clock_seconds)
{
    xml += "  <rusage>\n";
    append_text_element(xml, "    ", "utime", seconds_text(usage.user_seconds));
    append_text_element(xml, "    ", "stime", seconds_text(usage.system_seconds));
    append_text_element(xml, "    ", "maxrss", std::to_string(usage.max_resident_kib));
    append_text_element(xml, "    ", "minflt", std::to_string(usage.minor_faults));
    append_text_element(xml, "    ", "majflt", std::to_string(usage.major_faults));
    append_text_element(xml, "    ", "nswap", std::to_string(usage.swaps));
    append_text_element(xml, "    ", "inblock", std::to_string(usage.blocks_in));
    append_text_element(xml, "    ", "oublock", std::to_string(usage.blocks_out));
    append_text_element(xml, "    ", "clocktime", seconds_text(clock_seconds));
    xml += "  </rusage>\n";
}

void append_run_end(std::string& xml, const RunEnd& end)
{
    xml += "  <karvel:run_end outcome=\"";
    // Reaching the end wins over an interrupt: with `went_to_end` set and an `interrupt` given,
    // the outcome is "complete" and the signal is still named below. "stopped" is left for a run
    // that ended early without an interrupt.
    xml += end.went_to_end ? "complete" : end.interrupt != nullptr ? "interrupted" : "stopped";
    xml += '"';
    if (end.interrupt != nullptr) {
        xml += " signal=\"";
        // Added without escaping, so it must be a plain signal name, free of quotes and markup.
        xml += end.interrupt;
        xml += '"';
    }
    xml += " searched_to=\"";
    // For a run that stopped early Report::close has put its own figure here: if the furthest
    // image told starts at 1000 and has 500 bytes, this is 1500.
    append_number(xml, end.searched_to);
    xml += "\" exit_status=\"";
    append_number(xml, end.exit_status);
    xml += "\"/>\n"
           "</dfxml>\n";
}
