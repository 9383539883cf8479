#include "report.h"

#include <cstring>
#include <limits>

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

// Gives up on `report` after a failed write: its staged file is discarded, a file its
// name held stays as it was, and nothing more is collected.
void fail(Report& report)
{
    write_line(message_cannot_write);
    report.file = StagedFile();
    report.failed = true;
    report.pending.clear();
    report.pending.shrink_to_fit();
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
            fail(report);
        return;
    }
    if (!report.file.write(reinterpret_cast<const unsigned char*>(report.pending.data()),
            static_cast<std::int32_t>(report.pending.size()))) {
        fail(report);
        return;
    }
    report.pending.clear();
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
    xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<dfxml xmlns=\"http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML\""
           " xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:karvel=\"";
    xml += own_namespace;
    xml += "\" version=\"1.1.0\">\n"
           "  <metadata>\n"
           "    <dc:type>Carve Report</dc:type>\n"
           "  </metadata>\n"
           "  <creator>\n"
           "    <program>karvel</program>\n"
           "    <version>" KARVEL_VERSION "</version>\n"
           "    <execution_environment>\n"
           "      <command_line>";
    append_command_line(xml, run.request);
    xml += "</command_line>\n"
           "      <start_time>";
    append_time(xml, run.start_time);
    xml += "</start_time>\n"
           "    </execution_environment>\n"
           "  </creator>\n"
           "  <source>\n"
           "    <image_filename>";
    append_text(xml, run.input_name);
    xml += "</image_filename>\n"
           "    <image_size>";
    append_number(xml, run.input_size);
    xml += "</image_size>\n"
           "  </source>\n";
}

void append_saved_image(std::string& xml, const char* name, std::int32_t start, std::int32_t length)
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

void append_report_end(std::string& xml) { xml += "</dfxml>\n"; }

std::int32_t open_report(Report& report, const ReportedRun& run, OutputNames& names)
{
    report.name = run.request.name;
    if (stage_for_name(report.name, names, report.folder, report.file) < 0) {
        report.failed = true;
        return -1;
    }
    // Room for a piece and the entry that fills it, taken before the first image: the
    // text of a staged report then needs no memory while the images are saved.
    report.pending.reserve(2 * piece_size);
    append_report_start(report.pending, run);
    return 0;
}

void report_image(Report& report, const char* name, std::int32_t start, std::int32_t length, const char* error_line)
{
    if (report.failed)
        return;
    if (error_line == nullptr)
        append_saved_image(report.pending, name, start, length);
    else
        // An image refused because the names ran out was offered no name of its own.
        append_unsaved_image(
            report.pending, error_line == message_names_exhausted ? nullptr : name, start, length, error_line);
    write_pending(report, piece_size);
}

void report_abandoned_start(Report& report, std::int32_t start)
{
    if (report.failed)
        return;
    append_abandoned_start(report.pending, start);
    write_pending(report, piece_size);
}

std::int32_t close_report(Report& report, OutputNames& names)
{
    if (report.failed)
        return -1;
    append_report_end(report.pending);
    write_pending(report, 0);
    if (report.failed)
        return -1;
    // The text is all here only where nothing was staged: a device, a FIFO, another folder.
    if (save_staged_file(report.name, reinterpret_cast<const unsigned char*>(report.pending.data()),
            static_cast<std::int32_t>(report.pending.size()), names, report.folder, report.file)
        < 0)
        return -1;
    if (!report.file.close()) {
        write_line(message_cannot_write);
        return -1;
    }
    return 0;
}
