/*
 * Compares the report's XML fragments, byte for byte, with text written out by hand. Each append
 * function adds to a string that the caller owns, so a test can call several in turn and compare
 * the joined result once. The first test covers the escaping of names, the second the image
 * entries, and the third the resource usage and the closing of the document. Nothing here parses
 * the XML, so a change of indentation, attribute order or number format fails a test just as a
 * wrong value does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_document.h"
#include "report_entries.h"

namespace {

// One input and its escaped form. Valid UTF-8 stays as it is, while a byte that cannot stand in
// the XML becomes \x and two uppercase hex digits.
struct TextCase {
    const char* what;
    std::string text;
    std::string expected_xml;
};

TEST(ReportText, WritesEveryNameAsWellFormedTextThatTellsItsBytes)
{
    // The backslash is itself escaped so that the escapes stay unambiguous: the literal name
    // C:\x41 becomes C:\x5Cx41, which cannot be mistaken for C: followed by an escaped byte 0x41.
    // In the cut-short case the space after 0xC5 survives, so a broken sequence must not swallow
    // the byte that follows it.
    const std::vector<TextCase> cases = {
        { "a plain name", "out000.jpg", "out000.jpg" },
        { "the characters that XML spells as entities", "a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c'" },
        { "a backslash, which the escapes begin with", "C:\\x41", "C:\\x5Cx41" },
        { "UTF-8 of two, three and four bytes", "\xC5\xBE\xE2\x82\xAC\xF0\x9F\x93\xB7",
            "\xC5\xBE\xE2\x82\xAC\xF0\x9F\x93\xB7" },
        { "the last character before the surrogates and the first after", "\xED\x9F\xBF\xEE\x80\x80",
            "\xED\x9F\xBF\xEE\x80\x80" },
        { "the highest character", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF" },
        { "control characters, tab and line ends among them", std::string("\x01\t\n\r\x1F\x7F"),
            "\\x01\\x09\\x0A\\x0D\\x1F\\x7F" },
        { "bytes that start no character", "\x80\xBF\xF8\xFF", "\\x80\\xBF\\xF8\\xFF" },
        { "a character cut short, at the end and before another", "a\xC5 \xE2\x82", "a\\xC5 \\xE2\\x82" },
        { "overlong forms", "\xC0\xAF\xE0\x80\xAF\xF0\x80\x80\xAF", "\\xC0\\xAF\\xE0\\x80\\xAF\\xF0\\x80\\x80\\xAF" },
        { "a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80" },
        { "the two non-characters that XML leaves out", "\xEF\xBF\xBE\xEF\xBF\xBF", "\\xEF\\xBF\\xBE\\xEF\\xBF\\xBF" },
        { "beyond Unicode", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80" },
        { "the last character XML allows below the non-characters", "\xEF\xBF\xBD", "\xEF\xBF\xBD" },
    };
    for (const TextCase& text_case : cases) {
        SCOPED_TRACE(text_case.what);
        // Starts with a character that would be escaped if it were part of the name, which shows
        // that earlier content is neither replaced nor escaped again.
        std::string xml = "<";
        append_xml_text(xml, text_case.text.data(), text_case.text.size());
        EXPECT_EQ(xml, "<" + text_case.expected_xml) << "appended after what is there";
    }
}

TEST(ReportText, TellsEachImageInTheFormatsTerms)
{
    ImageDigest digest;
    // Gives each byte its own value, from 7 (07) to 31 * 8 + 7 = 255 (ff), so swapped bytes or a
    // dropped leading zero would show in the hex text.
    for (unsigned char at = 0; at < sizeof digest.bytes; ++at)
        digest.bytes[at] = static_cast<unsigned char>(at * 8 + 7);
    std::string xml;
    append_saved_image(xml, "f<1>.jpg", 1024, 2000, digest);
    append_abandoned_start(xml, 7);
    append_unsaved_image(xml, "f002.jpg", 5000, 300, "Chyba: nelze zapsat data");
    // With a null name the filename attribute is left out, not written empty.
    append_unsaved_image(xml, nullptr, 6000, 4, "Chyba: nelze generovat dalsi jmeno souboru");
    append_unfinished_image(xml, 7000, 30);
    EXPECT_EQ(xml,
        "  <fileobject>\n"
        "    <filename>f&lt;1&gt;.jpg</filename>\n"
        "    <filesize>2000</filesize>\n"
        "    <byte_runs>\n"
        "      <byte_run file_offset=\"0\" img_offset=\"1024\" len=\"2000\"/>\n"
        "    </byte_runs>\n"
        "    <hashdigest "
        "type=\"sha256\">070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff</hashdigest>\n"
        "  </fileobject>\n"
        "  <karvel:abandoned_start img_offset=\"7\"/>\n"
        "  <karvel:unsaved_image filename=\"f002.jpg\" img_offset=\"5000\" len=\"300\" message=\"Chyba: nelze "
        "zapsat data\"/>\n"
        "  <karvel:unsaved_image img_offset=\"6000\" len=\"4\" message=\"Chyba: nelze generovat dalsi jmeno "
        "souboru\"/>\n"
        "  <karvel:unfinished_image img_offset=\"7000\" len=\"30\"/>\n");
}

TEST(ReportText, EndsWithWhatTheRunUsedAndHowItEnded)
{
    // The fields not set here are expected as 0 in the text, so the test also relies on the
    // defaults of ResourceUsage.
    ResourceUsage usage;
    usage.user_seconds = 1.5;
    usage.system_seconds = 0.25;
    usage.max_resident_kib = 9000;
    usage.minor_faults = 12;
    usage.blocks_out = 80;
    const std::string usage_text = "  <rusage>\n"
                                   "    <utime>1.500000</utime>\n"
                                   "    <stime>0.250000</stime>\n"
                                   "    <maxrss>9000</maxrss>\n"
                                   "    <minflt>12</minflt>\n"
                                   "    <majflt>0</majflt>\n"
                                   "    <nswap>0</nswap>\n"
                                   "    <inblock>0</inblock>\n"
                                   "    <oublock>80</oublock>\n"
                                   "    <clocktime>2.000000</clocktime>\n"
                                   "  </rusage>\n";
    struct Case {
        const char* what;
        RunEnd end;
        std::string closing;
    };
    // The outcome follows from the first two values: true gives complete, false with a signal name
    // interrupted, and false with null stopped, without a signal attribute. The 143 is the shell's
    // convention of 128 plus SIGTERM's 15.
    const Case cases[] = {
        { "to the end", { true, nullptr, 5000, 0 },
            "  <karvel:run_end outcome=\"complete\" searched_to=\"5000\" exit_status=\"0\"/>\n" },
        { "interrupted", { false, "SIGTERM", 1200, 143 },
            "  <karvel:run_end outcome=\"interrupted\" signal=\"SIGTERM\" searched_to=\"1200\" "
            "exit_status=\"143\"/>\n" },
        { "stopped by a shortage of memory", { false, nullptr, 1200, 1 },
            "  <karvel:run_end outcome=\"stopped\" searched_to=\"1200\" exit_status=\"1\"/>\n" },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        std::string xml = "<";
        append_usage(xml, usage, 2.0);
        // Has to come last, because it also closes the root element.
        append_run_end(xml, row.end);
        EXPECT_EQ(xml, "<" + usage_text + row.closing + "</dfxml>\n");
    }
}

} // namespace
