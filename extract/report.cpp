#include "report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "console.h"
#include "messages.h"

namespace {

// The elements of the tool's own, for what the format has no words for.
constexpr char own_namespace[] = "urn:karvel:report";

// The text is written to the report's file in pieces of about this size, so that a
// report of millions of images takes no more memory than one piece.
constexpr std::size_t piece_size = 64 * 1024;

// The length of the character that starts the `left` bytes at `text` when it is valid
// UTF-8 and one that XML 1.0 allows, else 0. Tab, line feed and carriage return are
// allowed, but a parser turns them into spaces in an attribute and a carriage return
// into a line feed in an element, so they count among the control characters.
std::size_t allowed_character_length(const unsigned char* text, std::size_t left)
{
    const unsigned char first = text[0];
    if (first < 0x80)
        return first >= 0x20 && first != 0x7F ? 1 : 0;
    std::size_t length;
    std::uint32_t code;
    std::uint32_t least;
    if ((first & 0xE0) == 0xC0) {
        length = 2;
        code = first & 0x1Fu;
        least = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3;
        code = first & 0x0Fu;
        least = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4;
        code = first & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    if (length > left)
        return 0;
    for (std::size_t at = 1; at < length; ++at) {
        if ((text[at] & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (text[at] & 0x3Fu);
    }
    // Overlong forms, UTF-16's surrogates, the two non-characters XML leaves out, and
    // what lies beyond Unicode.
    const bool allowed
        = code >= least && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE && code != 0xFFFF;
    return allowed ? length : 0;
}

void append_escaped_byte(std::string& xml, unsigned char byte)
{
    constexpr char digits[] = "0123456789ABCDEF";
    xml += "\\x";
    xml += digits[byte >> 4];
    xml += digits[byte & 0x0F];
}

void append_text(std::string& xml, const char* text) { append_xml_text(xml, text, std::strlen(text)); }

void append_number(std::string& xml, long long number) { xml += std::to_string(number); }

// Seconds with microseconds, as XML Schema writes a float.
std::string seconds_text(double seconds)
{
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
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#else
    return "";
#endif
}

void append_digest(std::string& xml, const ImageDigest& digest)
{
    constexpr char digits[] = "0123456789abcdef";
    for (const unsigned char byte : digest.bytes) {
        xml += digits[byte >> 4];
        xml += digits[byte & 0x0F];
    }
}

// The command line as its words, each written as text, one space between them.
void append_command_line(std::string& xml, const ReportRequest& request)
{
    for (std::int32_t word = 0; word < request.word_count; ++word) {
        if (word > 0)
            xml += ' ';
        append_text(xml, request.words[word]);
    }
}

// `time` in UTC, as XML Schema writes a date and time.
void append_time(std::string& xml, std::time_t time)
{
    char text[32] = "";
    const std::tm* parts = std::gmtime(&time);
    if (parts != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", parts);
    xml += text;
}

// Gives up on `report` after a failed write, or when its text finds no memory, with
// `error_line`: its staged file is discarded, a file its name held stays as it was, and
// nothing more is collected.
void fail(Report& report, const char* error_line)
{
    write_line(error_line);
    report.file = StagedFile();
    report.spool = StagedFile();
    report.failed = true;
    std::string().swap(report.pending);
    std::string().swap(report.not_saved);
}

// Writes the text collected so far to the report's staged file once there is at least
// `at_least` of it. Without a staged file the whole text is kept for the end, and must
// fit the size of one write.
void write_pending(Report& report, std::size_t at_least)
{
    if (report.failed || report.pending.size() < at_least)
        return;
    if (!report.file.holds_file()) {
        if (report.pending.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            fail(report, message_cannot_write);
        return;
    }
    if (!report.file.write(reinterpret_cast<const unsigned char*>(report.pending.data()),
            static_cast<std::int32_t>(report.pending.size()))) {
        fail(report, message_cannot_write);
        return;
    }
    report.pending.clear();
}

// Writes the records of what was not saved, collected so far, to the spool of `report`
// once there is a piece of them; without a spool they are kept for the end.
void spool_not_saved(Report& report)
{
    if (report.failed || !report.spool.holds_file() || report.not_saved.size() < piece_size)
        return;
    if (!report.spool.write(reinterpret_cast<const unsigned char*>(report.not_saved.data()),
            static_cast<std::int32_t>(report.not_saved.size()))) {
        fail(report, message_cannot_write);
        return;
    }
    report.not_saved.clear();
}

// Copies what the spool of `report` holds into its staged file, through `pending`, which
// is written out and has room for a piece.
void write_spooled(Report& report)
{
    if (report.failed || !report.spool.holds_file())
        return;
    report.pending.resize(piece_size);
    auto* piece = reinterpret_cast<unsigned char*>(&report.pending[0]);
    std::int64_t offset = 0;
    for (;;) {
        const std::int64_t got = report.spool.read(piece, static_cast<std::int32_t>(piece_size), offset);
        if (got <= 0) {
            report.pending.clear();
            if (got < 0)
                fail(report, message_cannot_write);
            return;
        }
        if (!report.file.write(piece, static_cast<std::int32_t>(got))) {
            fail(report, message_cannot_write);
            return;
        }
        offset += got;
    }
}

// Adds to `report` what `append` makes of its text, `text` being the saved images'
// (`pending`) or the records of what was not saved, and marks everything before
// `told_to` told. A shortage of memory gives the report up, not the run.
template <typename Append> void tell(Report& report, std::string& text, std::int64_t told_to, Append&& append)
{
    if (report.failed)
        return;
    try {
        append(text);
    } catch (const std::bad_alloc&) {
        fail(report, message_no_memory);
        return;
    }
    report.told_to = std::max(report.told_to, told_to);
    write_pending(report, piece_size);
    spool_not_saved(report);
}

} // namespace

void append_xml_text(std::string& xml, const char* text, std::size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t at = 0; at < length;) {
        const std::size_t character = allowed_character_length(bytes + at, length - at);
        if (character == 0 || bytes[at] == '\\') {
            append_escaped_byte(xml, bytes[at]);
            ++at;
            continue;
        }
        switch (bytes[at]) {
        case '<':
            xml += "&lt;";
            break;
        case '>':
            xml += "&gt;";
            break;
        case '&':
            xml += "&amp;";
            break;
        case '"':
            xml += "&quot;";
            break;
        default:
            xml.append(text + at, character);
        }
        at += character;
    }
}

void append_report_start(std::string& xml, const ReportedRun& run)
{
    const RunEnvironment& environment = run.environment;
    xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<dfxml xmlns=\"http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML\""
           " xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:karvel=\"";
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
    append_command_line(xml, run.request);
    xml += "</command_line>\n";
    append_text_element(xml, "      ", "uid", environment.uid);
    append_text_element(xml, "      ", "username", environment.username);
    xml += "      <start_time>";
    append_time(xml, run.start_time);
    xml += "</start_time>\n"
           "    </execution_environment>\n";
    append_library(xml, "    ", library.name, library.running_version);
    xml += "  </creator>\n"
           "  <source>\n"
           "    <image_filename>";
    append_text(xml, run.input_name);
    xml += "</image_filename>\n"
           "  </source>\n";
}

void append_saved_image(
    std::string& xml, const char* name, std::int32_t start, std::int32_t length, const ImageDigest& digest)
{
    xml += "  <fileobject>\n"
           "    <filename>";
    append_text(xml, name);
    xml += "</filename>\n"
           "    <filesize>";
    append_number(xml, length);
    xml += "</filesize>\n"
           "    <byte_runs>\n"
           "      <byte_run file_offset=\"0\" img_offset=\"";
    append_number(xml, start);
    xml += "\" len=\"";
    append_number(xml, length);
    xml += "\"/>\n"
           "    </byte_runs>\n"
           "    <hashdigest type=\"sha256\">";
    append_digest(xml, digest);
    xml += "</hashdigest>\n"
           "  </fileobject>\n";
}

void append_abandoned_start(std::string& xml, std::int32_t start)
{
    xml += "  <karvel:abandoned_start img_offset=\"";
    append_number(xml, start);
    xml += "\"/>\n";
}

void append_unsaved_image(
    std::string& xml, const char* name, std::int32_t start, std::int32_t length, const char* error_line)
{
    xml += "  <karvel:unsaved_image";
    if (name != nullptr) {
        xml += " filename=\"";
        append_text(xml, name);
        xml += '"';
    }
    xml += " img_offset=\"";
    append_number(xml, start);
    xml += "\" len=\"";
    append_number(xml, length);
    xml += "\" message=\"";
    append_text(xml, error_line);
    xml += "\"/>\n";
}

void append_unfinished_image(std::string& xml, std::int32_t start, std::int32_t length)
{
    xml += "  <karvel:unfinished_image img_offset=\"";
    append_number(xml, start);
    xml += "\" len=\"";
    append_number(xml, length);
    xml += "\"/>\n";
}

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
    xml += end.went_to_end ? "complete" : end.interrupt != nullptr ? "interrupted" : "stopped";
    xml += '"';
    if (end.interrupt != nullptr) {
        xml += " signal=\"";
        xml += end.interrupt;
        xml += '"';
    }
    xml += " searched_to=\"";
    append_number(xml, end.searched_to);
    xml += "\" exit_status=\"";
    append_number(xml, end.exit_status);
    xml += "\"/>\n"
           "</dfxml>\n";
}

std::int32_t open_report(Report& report, const ReportedRun& run, OutputNames& names)
{
    report.name = run.request.name;
    report.opened = std::chrono::steady_clock::now();
    report.staged_at = stage_for_name(report.name, names, report.folder, report.file);
    if (report.staged_at == StagedAt::refused) {
        report.failed = true;
        return -1;
    }
    // Room for a piece and the entry that fills it, taken before the first image: the
    // text of a staged report then needs no memory while the images are saved.
    report.pending.reserve(2 * piece_size);
    append_report_start(report.pending, run);
    // Without a spool the records of what was not saved wait in memory, as the whole text
    // does where nothing is staged.
    if (report.file.holds_file())
        report.spool.create(report.folder.folder, report.name + leaf_offset(report.name));
    keep_off_images(report.file, names);
    keep_off_images(report.spool, names);
    return 0;
}

void report_saved_image(
    Report& report, const char* name, std::int32_t start, std::int32_t length, const ImageDigest& digest)
{
    tell(report, report.pending, std::int64_t { start } + length,
        [&](std::string& xml) { append_saved_image(xml, name, start, length, digest); });
}

void report_unsaved_image(
    Report& report, const char* name, std::int32_t start, std::int32_t length, const char* error_line)
{
    // An image refused because the names ran out was offered no name of its own.
    const char* offered = error_line == message_names_exhausted ? nullptr : name;
    tell(report, report.not_saved, std::int64_t { start } + length,
        [&](std::string& xml) { append_unsaved_image(xml, offered, start, length, error_line); });
}

void report_abandoned_start(Report& report, std::int32_t start)
{
    tell(report, report.not_saved, start, [&](std::string& xml) { append_abandoned_start(xml, start); });
}

void report_unfinished_image(Report& report, std::int32_t start, std::int32_t length)
{
    tell(report, report.not_saved, std::int64_t { start } + length,
        [&](std::string& xml) { append_unfinished_image(xml, start, length); });
}

std::int32_t close_report(Report& report, RunEnd end, OutputNames& names)
{
    if (report.failed)
        return -1;
    if (!end.went_to_end)
        end.searched_to = report.told_to;
    ResourceUsage usage;
    describe_usage(usage);
    const std::chrono::duration<double> clock_time = std::chrono::steady_clock::now() - report.opened;
    try {
        append_usage(report.pending, usage, clock_time.count());
        write_pending(report, 0);
        write_spooled(report);
        if (report.failed)
            return -1;
        report.pending += report.not_saved;
        append_run_end(report.pending, end);
    } catch (const std::bad_alloc&) {
        fail(report, message_no_memory);
        return -1;
    }
    write_pending(report, 0);
    if (report.failed)
        return -1;
    report.spool = StagedFile();
    // The text is all here only where nothing was staged: a device, a FIFO, another folder.
    // A name that has come to lead elsewhere has the images' files looked at, which may
    // find no memory: the report is then given up, and the images stay counted.
    try {
        if (report.staged_at == StagedAt::aside) {
            if (copy_staged_in_place(report.name, names, report.folder, report.file) < 0)
                return -1;
        } else if (save_staged_file(report.name, report.pending, names, report.folder, report.file) < 0) {
            return -1;
        }
    } catch (const std::bad_alloc&) {
        fail(report, message_no_memory);
        return -1;
    }
    if (!report.file.close()) {
        write_line(message_cannot_write);
        return -1;
    }
    return 0;
}
