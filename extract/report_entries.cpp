/*
 * Turns each outcome of the scan into one XML element appended to the caller's string, and makes
 * arbitrary bytes fit to stand in XML. append_xml_text walks its input character by character:
 * allowed_character_length decides whether the bytes at a position form a permitted character, and
 * a byte that starts none is escaped on its own. The entry functions send names and messages
 * through it and add numbers and digests directly. They keep no state, so the entries stand in the
 * order of the calls.
 */
#include "report_entries.h"

#include <cstring>

namespace {

// The length of the character that starts the `left` bytes at `text` when it is valid
// UTF-8 and one that XML 1.0 allows, else 0. Tab, line feed and carriage return are
// allowed, but a parser turns them into spaces in an attribute and a carriage return
// into a line feed in an element, so they count among the control characters.
std::size_t allowed_character_length(const unsigned char* text, std::size_t left)
{
    // Read before `left` is looked at, so at least one byte must remain; the loop in
    // append_xml_text sees to that.
    const unsigned char first = text[0];
    if (first < 0x80)
        return first >= 0x20 && first != 0x7F ? 1 : 0;
    std::size_t length;
    std::uint32_t code;
    // The smallest code that needs this many bytes. The bytes C0 AF give 0x2F, below 0x80, and are
    // refused as an overlong form.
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
        // A continuation byte with no lead before it, or a byte from 0xF8 up, starts no character.
        return 0;
    }
    // Keeps the loop below from reading past the end when the text stops inside a character.
    if (length > left)
        return 0;
    for (std::size_t at = 1; at < length; ++at) {
        if ((text[at] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 =
        // 0xE9.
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

// Two lower-case digits for each byte, the high half first, so 0x0F is written "0f".
void append_digest(std::string& xml, const ImageDigest& digest)
{
    constexpr char digits[] = "0123456789abcdef";
    for (const unsigned char byte : digest.bytes) {
        xml += digits[byte >> 4];
        xml += digits[byte & 0x0F];
    }
}

} // namespace

void append_xml_text(std::string& xml, const char* text, std::size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t at = 0; at < length;) {
        const std::size_t character = allowed_character_length(bytes + at, length - at);
        // A backslash is escaped although XML allows it, since a name that really contains the
        // text \x41 could otherwise not be told from an escaped byte.
        if (character == 0 || bytes[at] == '\\') {
            append_escaped_byte(xml, bytes[at]);
            // Moves on by one byte only, so that a valid character after a broken one is kept: E2
            // 82 41 becomes \xE2\x82A.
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
            // Copies all bytes of a longer character together; the cases above are single ASCII
            // bytes, which no lead byte of a longer one can equal.
            xml.append(text + at, character);
        }
        at += character;
    }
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
    // One run covers the whole file, because an image is a single unbroken stretch of the input;
    // its `len` therefore equals the file size.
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
    // Report::unsaved_image turns an empty name into nullptr, so the attribute is missing rather
    // than empty when no name was offered.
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
    // The length reaches to the end of the input: offset 900 with length 100 belongs to an input
    // of 1000 bytes.
    xml += "\" len=\"";
    append_number(xml, length);
    xml += "\"/>\n";
}
