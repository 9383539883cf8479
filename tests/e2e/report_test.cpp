// The report that -frc asks for: a Digital Forensics XML document, read back with a real
// XML parser (Python's) and held to the input, the files on disk and the console; the
// names it is refused under and the writes that fail; what an interrupt and a kill
// leave; and that a run without it is the same as before.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_karvel.h"

namespace {

// Reads a report with Python's XML parser, which refuses a document that is not well
// formed, and prints one line for each thing it tells, in its order; texts are printed
// as the hexadecimal of their bytes, the \xNN of the report turned back into bytes.
const char* const report_reader = R"(import sys
import xml.etree.ElementTree as tree
dfxml = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
own = '{urn:karvel:report}'
def raw(text):
    out = bytearray()
    at = 0
    text = text or ''
    while at < len(text):
        if text[at] == '\\':
            assert text[at + 1] == 'x', text
            out.append(int(text[at + 2:at + 4], 16))
            at += 4
        else:
            out += text[at].encode('utf-8')
            at += 1
    return out.hex() or '-'
root = tree.parse(sys.argv[1]).getroot()
assert root.tag == dfxml + 'dfxml', root.tag
assert root.find(dfxml + 'metadata') is not None
print('working_directory', raw(root.find(own + 'working_directory').text))
print('image_size', root.find(own + 'image_size').text)
creator = root.find(dfxml + 'creator')
print('program', raw(creator.find(dfxml + 'program').text))
print('version', raw(creator.find(dfxml + 'version').text))
environment = creator.find(dfxml + 'execution_environment')
for element in ('os_sysname', 'host', 'arch', 'uid'):
    print(element, raw(environment.find(dfxml + element).text))
print('command_line', raw(environment.find(dfxml + 'command_line').text))
print('start_time', environment.find(dfxml + 'start_time').text)
source = root.find(dfxml + 'source')
print('image_filename', raw(source.find(dfxml + 'image_filename').text))
for child in root:
    if child.tag == dfxml + 'fileobject':
        runs = child.findall(dfxml + 'byte_runs/' + dfxml + 'byte_run')
        assert len(runs) == 1
        digests = child.findall(dfxml + 'hashdigest')
        assert len(digests) == 1 and digests[0].get('type') == 'sha256'
        print('fileobject', raw(child.find(dfxml + 'filename').text), child.find(dfxml + 'filesize').text,
            runs[0].get('file_offset'), runs[0].get('img_offset'), runs[0].get('len'), digests[0].text)
    elif child.tag == dfxml + 'rusage':
        print('rusage', child.find(dfxml + 'utime').text, child.find(dfxml + 'maxrss').text,
            child.find(dfxml + 'clocktime').text)
    elif child.tag == own + 'abandoned_start':
        print('abandoned_start', child.get('img_offset'))
    elif child.tag == own + 'unsaved_image':
        print('unsaved_image', raw(child.get('filename')), child.get('img_offset'), child.get('len'),
            raw(child.get('message')))
    elif child.tag == own + 'unfinished_image':
        print('unfinished_image', child.get('img_offset'), child.get('len'))
    elif child.tag == own + 'run_end':
        print('run_end', child.get('outcome'), child.get('signal', '-'), child.get('searched_to'),
            child.get('exit_status'))
    elif child.tag not in (dfxml + 'metadata', dfxml + 'creator', dfxml + 'source', own + 'working_directory',
            own + 'image_size'):
        print('unknown', child.tag)
)";

std::string from_hex(const std::string& hex)
{
    if (hex == "-")
        return "";
    std::string text;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        text += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    return text;
}

// What a report tells, each line of the reader split into its words.
struct ReadReport {
    bool read = false; ///< Whether xmllint and the parser accepted it.
    std::string failure; ///< Otherwise what they printed.
    std::vector<std::vector<std::string>> lines;

    // The first field of the line that starts with `kind`, or "".
    std::string field(const std::string& kind) const
    {
        for (const std::vector<std::string>& line : lines)
            if (line[0] == kind && line.size() > 1)
                return line[1];
        return "";
    }
};

// Reads the report `path` of a run in `folder`: it must be valid against every version
// of the DFXML schema, then the parser must accept it.
ReadReport read_report(const ScratchFolder& folder, const std::string& path)
{
    ReadReport report;
    std::string output;
    report.failure = report_validation_failure(path);
    if (!report.failure.empty())
        return report;
    const std::string reader = folder.path("../read_report.py");
    write_bytes(reader, report_reader);
    if (!shell("python3 " + shell_word(reader) + " " + shell_word(path), &output)) {
        report.failure = "the parser: " + output;
        return report;
    }
    std::istringstream text(output);
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream words(line);
        std::vector<std::string> split;
        std::string word;
        while (words >> word)
            split.push_back(word);
        if (!split.empty())
            report.lines.push_back(split);
    }
    report.read = true;
    return report;
}

// The SHA-256 digests of `contents`, as sha256sum prints them, in their order: one run
// of it over copies of them in `scratch`.
std::vector<std::string> sha256sums(const std::string& scratch, const std::vector<std::string>& contents)
{
    mkdir(scratch.c_str(), 0700);
    std::string names;
    for (std::size_t index = 0; index < contents.size(); ++index) {
        write_bytes(scratch + "/" + std::to_string(index), contents[index]);
        names += " " + std::to_string(index);
    }
    std::string output;
    if (contents.empty() || !shell("cd " + shell_word(scratch) + " && sha256sum --" + names, &output))
        return {};
    std::vector<std::string> digests;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        digests.push_back(line.substr(0, line.find(' ')));
    return digests;
}

// The parameter table of a run with a report.
std::string table_with_report(const std::string& fic, const std::string& foc, const std::string& frc)
{
    const std::string table = parameter_table(fic, foc);
    return table.substr(0, table.size() - 1) + "frc     jmeno souboru zpravy             " + frc + "\n\n";
}

// The lines of `console` between the size line and the summary: the warnings and errors
// of the images, in order.
std::vector<std::string> image_lines(const std::string& console)
{
    std::vector<std::string> lines;
    std::istringstream text(console.substr(console.find("Velikost souboru: ")));
    std::string line;
    std::getline(text, line);
    while (std::getline(text, line) && !line.empty())
        lines.push_back(line + "\n");
    return lines;
}

// The file that the name `name` of a report means: relative names are relative to the
// working directory that the report tells.
std::string resolved(const ReadReport& report, const std::string& name)
{
    return name[0] == '/' ? name : from_hex(report.field("working_directory")) + "/" + name;
}

// Holds `report` to what the run left: each fileobject names, from the report's own
// working directory, a file that is the input's bytes at its offset (or, for a FIFO, the
// bytes that `received` says it passed on) and whose digest sha256sum computes, each
// entry of what was not saved is the line that the console printed in its place, an
// abandoned start is a start marker, an image not saved an image; the run's end comes
// last, after its use of the machine. Returns the report's entries in order, as the
// console's lines would show them ("saved NAME OFFSET LENGTH", or the console's line),
// the images saved first.
std::vector<std::string> check_report(const ScratchFolder& folder, const std::string& input, const std::string& console,
    const ReadReport& report, const std::map<std::string, std::string>& received = {})
{
    std::vector<std::string> entries;
    std::vector<std::string> not_saved;
    std::vector<std::string> held_files;
    std::vector<std::string> told_digests;
    for (const std::vector<std::string>& line : report.lines) {
        EXPECT_NE(line[0], "unknown") << "an element the report should not hold: " << line[1];
        if (line[0] == "fileobject") {
            EXPECT_EQ(entries.size(), held_files.size()) << "the fileobjects stand together, first";
            const std::string name = from_hex(line[1]);
            const std::size_t offset = std::stoul(line[4]);
            const std::size_t length = std::stoul(line[5]);
            EXPECT_EQ(line[2], line[5]) << name << ": filesize is the length of its one byte run";
            EXPECT_EQ(line[3], "0") << name;
            EXPECT_LE(offset + length, input.size()) << name;
            const auto passed_on = received.find(name);
            const std::string held
                = passed_on != received.end() ? passed_on->second : read_file(resolved(report, name));
            EXPECT_TRUE(held == input.substr(offset, length))
                << name << " holds the input's " << length << " bytes at " << offset;
            held_files.push_back(held);
            told_digests.push_back(line[6]);
            entries.push_back("saved " + name + " " + line[4] + " " + line[5]);
        } else if (line[0] == "abandoned_start") {
            EXPECT_EQ(input.substr(std::stoul(line[1]), 3), bytes("FF D8 FF")) << "a start at " << line[1];
            not_saved.push_back(fragment_warning);
            entries.push_back(fragment_warning);
        } else if (line[0] == "unsaved_image") {
            const std::string image = input.substr(std::stoul(line[2]), std::stoul(line[3]));
            EXPECT_EQ(image.substr(0, 3), bytes("FF D8 FF")) << "an image at " << line[2];
            EXPECT_EQ(image.substr(image.size() - 2), bytes("FF D9")) << "an image at " << line[2];
            const std::string message = from_hex(line[4]) + "\n";
            not_saved.push_back(message);
            entries.push_back(message);
        } else if (line[0] == "unfinished_image") {
            EXPECT_EQ(input.substr(std::stoul(line[1]), 3), bytes("FF D8 FF")) << "a start at " << line[1];
            EXPECT_EQ(std::stoul(line[1]) + std::stoul(line[2]), input.size()) << "it runs to the end";
        }
    }
    EXPECT_EQ(told_digests, sha256sums(folder.path("../digests"), held_files)) << "each file's SHA-256";
    EXPECT_EQ(report.lines.back()[0], "run_end") << "the run's end closes the report";
    EXPECT_NE(report.field("rusage"), "") << "what the run used";
    EXPECT_EQ(not_saved, image_lines(console)) << "each warning and error of an image, in the console's order";
    return entries;
}

// Everything the FIFO `read_end` gets until its writer closes it.
std::string drain(int read_end)
{
    fcntl(read_end, F_SETFL, fcntl(read_end, F_GETFL) & ~O_NONBLOCK);
    std::string content;
    char chunk[65536];
    ssize_t received;
    while ((received = read(read_end, chunk, sizeof chunk)) > 0)
        content.append(chunk, static_cast<std::size_t>(received));
    return content;
}

mode_t mode_of(const std::string& path)
{
    struct stat facts;
    return stat(path.c_str(), &facts) == 0 ? facts.st_mode : 0;
}

TEST(Report, TellsWhereEachImageCameFromAndWhatWasNotSaved)
{
    // A camera photo whose thumbnail abandons it, an image too large for the file-size
    // limit (its name takes the next image), and an image whose name leads to the input.
    const std::string thumbnail = image_of(500, 't');
    const std::string photo = bytes("FF D8 FF E1") + "exif" + thumbnail + std::string(300, 'p') + bytes("FF D9");
    const std::string first = image_of(1000, 'a');
    const std::string too_large = image_of(100 << 10, 'b');
    const std::string after_it = image_of(1000, 'c');
    const std::string refused = image_of(1000, 'd');
    // A photo cut off by the end of the input, which only the report tells.
    const std::string cut_off = bytes("FF D8 FF E0") + std::string(200, 'e');
    const std::string input = first + photo + too_large + after_it + refused + cut_off;
    const std::size_t photo_at = first.size();
    const std::size_t thumbnail_at = photo_at + 8;
    const std::size_t too_large_at = photo_at + photo.size();
    const std::size_t after_it_at = too_large_at + too_large.size();
    const std::size_t refused_at = after_it_at + after_it.size();
    const std::size_t cut_off_at = refused_at + refused.size();

    const ScratchFolder folder;
    write_bytes(folder.path("in.mov"), input);
    ASSERT_EQ(symlink("in.mov", folder.path("out003.jpg").c_str()), 0);
    RunOptions options;
    options.file_size_limit = 64 << 10;
    const std::vector<std::string> words = { "-fic", "in.mov", "-foc", "out000.jpg", "-frc", "report.xml" };
    const RunResult result = folder.run(words, options);

    const std::string console = banner() + table_with_report("in.mov", "out000.jpg", "report.xml")
        + size_line(input.size()) + fragment_warning + cannot_write + would_overwrite_input + summary(3);
    EXPECT_EQ(result.standard_output, console);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(mode_of(folder.path("report.xml")) & 07777, 0600U);
    const ReadReport report = read_report(folder, folder.path("report.xml"));
    ASSERT_TRUE(report.read) << report.failure;

    EXPECT_EQ(from_hex(report.field("program")), "karvel");
    EXPECT_EQ(from_hex(report.field("image_filename")), "in.mov");
    EXPECT_EQ(report.field("image_size"), std::to_string(input.size()));
    EXPECT_EQ(from_hex(report.field("os_sysname")), "Linux");
    EXPECT_EQ(from_hex(report.field("uid")), std::to_string(getuid()));
    EXPECT_NE(from_hex(report.field("host")), "");
    EXPECT_NE(from_hex(report.field("arch")), "");
    const std::string command_line = from_hex(report.field("command_line"));
    EXPECT_EQ(command_line.substr(command_line.find(" -fic")), " -fic in.mov -foc out000.jpg -frc report.xml");
    EXPECT_EQ(report.field("start_time").size(), 20U) << report.field("start_time");
    const std::vector<std::string> entries = check_report(folder, input, result.standard_output, report);
    const std::vector<std::string> expected = {
        "saved out000.jpg 0 1000",
        "saved out001.jpg " + std::to_string(thumbnail_at) + " 500",
        "saved out002.jpg " + std::to_string(after_it_at) + " 1000",
        fragment_warning,
        cannot_write,
        would_overwrite_input,
    };
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(report.field("unfinished_image"), std::to_string(cut_off_at));
    EXPECT_EQ(report.lines.back(),
        (std::vector<std::string> { "run_end", "complete", "-", std::to_string(input.size()), "1" }));
    // The two images not saved, with the names they were offered.
    std::vector<std::string> unsaved;
    for (const std::vector<std::string>& line : report.lines) {
        if (line[0] == "unsaved_image")
            unsaved.push_back(from_hex(line[1]) + " " + line[2] + " " + line[3]);
    }
    EXPECT_EQ(unsaved,
        (std::vector<std::string> {
            "out002.jpg " + std::to_string(too_large_at) + " " + std::to_string(too_large.size()),
            "out003.jpg " + std::to_string(refused_at) + " 1000" }));
    EXPECT_EQ(report.field("abandoned_start"), std::to_string(photo_at));

    // The same run without the label: the same console but for the table's row, the same
    // files but for the report, the same status.
    const ScratchFolder plain;
    write_bytes(plain.path("in.mov"), input);
    ASSERT_EQ(symlink("in.mov", plain.path("out003.jpg").c_str()), 0);
    const RunResult plain_result = plain.run({ "-fic", "in.mov", "-foc", "out000.jpg" }, options);
    EXPECT_EQ(plain_result.standard_output,
        extraction_header("in.mov", "out000.jpg") + size_line(input.size()) + fragment_warning + cannot_write
            + would_overwrite_input + summary(3));
    EXPECT_EQ(plain_result.exit_status, 1);
    std::vector<std::string> with_report = list_folder(folder.work());
    with_report.erase(std::find(with_report.begin(), with_report.end(), "report.xml"));
    EXPECT_EQ(list_folder(plain.work()), with_report);
    for (const std::string& name : list_folder(plain.work()))
        EXPECT_TRUE(read_file(plain.path(name)) == read_file(folder.path(name))) << name;
}

TEST(Report, WritesAnyNameSoThatItReadsBackByteForByte)
{
    // Control characters, bytes that are not UTF-8, an encoded surrogate and U+FFFE, the
    // characters that XML escapes, a backslash, and UTF-8 that stays as it is.
    const std::string odd = std::string("\x01\t\n\r\x7F\xFF\xC0\xAF\xED\xA0\x80\xEF\xBF\xBE<&>\"'\\\xC5\xBE ");
    const std::string input_name = "in" + odd + ".mov";
    const std::string reference = "o" + odd + "000.jpg";
    const std::string report_name = "r" + odd + ".xml";
    const std::string input = image_of(600, 'a') + bytes("FF D8 FF") + image_of(700, 'b');
    const ScratchFolder folder;
    write_bytes(folder.path(input_name), input);

    const RunResult result = folder.run({ "-fic", input_name, "-foc", reference, "-frc", report_name });
    EXPECT_EQ(result.exit_status, 0) << result.standard_output;
    const ReadReport report = read_report(folder, folder.path(report_name));
    ASSERT_TRUE(report.read) << report.failure;
    EXPECT_EQ(from_hex(report.field("image_filename")), input_name);
    const std::string command_line = from_hex(report.field("command_line"));
    EXPECT_EQ(command_line.substr(command_line.find(" -fic")),
        " -fic " + input_name + " -foc " + reference + " -frc " + report_name);
    const std::vector<std::string> entries = check_report(folder, input, result.standard_output, report);
    EXPECT_EQ(entries,
        (std::vector<std::string> {
            "saved " + reference + " 0 600", "saved o" + odd + "001.jpg 603 700", fragment_warning }));
}

TEST(Report, IsRefusedWhereAnImageWouldBeAndTheImagesAreSavedAllTheSame)
{
    // A warning between the images tells whether the error came before them or after.
    const std::vector<std::string> images = { image_of(600, 'a'), image_of(600, 'b') };
    const std::string input = images[0] + bytes("FF D8 FF") + images[1];
    struct Case {
        const char* what;
        std::string frc;
        std::string error;
        bool at_the_end; ///< Whether the error comes when the report is named, after the images.
        std::string kept_at_name; ///< What the report's name holds afterwards ("": the input itself).
    };
    const Case cases[] = {
        { "a hard link to the input", "link.xml", would_overwrite_input, false, "" },
        { "a symbolic link to the input", "symlink.xml", would_overwrite_input, false, "" },
        { "a folder that does not exist", "missing/report.xml", cannot_open, false, "" },
        { "the name of a later image of the run", "out001.jpg", cannot_open, true, images[1] },
        { "a report larger than the file-size limit, over an old one", "old.xml", cannot_write, true, "old report" },
        { "a device that takes no byte", "/dev/full", cannot_write, true, "" },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const ScratchFolder folder;
        write_bytes(folder.path("in.mov"), input);
        make_hard_link(folder.path("in.mov"), folder.path("link.xml"));
        ASSERT_EQ(symlink("in.mov", folder.path("symlink.xml").c_str()), 0);
        write_bytes(folder.path("old.xml"), "old report");
        RunOptions options;
        // Room for each image, not for the report.
        if (row.frc == "old.xml")
            options.file_size_limit = 700;

        const RunResult result = folder.run({ "-fic", "in.mov", "-frc", row.frc }, options);
        const std::string header
            = banner() + table_with_report("in.mov", "out000.jpg", row.frc) + size_line(input.size());
        EXPECT_EQ(result.standard_output,
            row.at_the_end ? header + fragment_warning + row.error + summary(2)
                           : header + row.error + fragment_warning + summary(2));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(read_file(folder.path("out000.jpg")) == images[0]);
        EXPECT_TRUE(read_file(folder.path("out001.jpg")) == images[1]);
        EXPECT_TRUE(read_file(folder.path("in.mov")) == input) << "the input is as it was";
        if (!row.kept_at_name.empty()) {
            EXPECT_TRUE(read_file(folder.path(row.frc)) == row.kept_at_name);
        }
        EXPECT_EQ(list_folder(folder.work()),
            (std::vector<std::string> { "in.mov", "link.xml", "old.xml", "out000.jpg", "out001.jpg", "symlink.xml" }))
            << "no report and no temporary file";
    }
}

TEST(Report, NamesItsFilesSoThatTheyResolveFromTheReportAlone)
{
    const std::string input = image_of(600, 'a') + image_of(700, 'b');
    const ScratchFolder folder;
    write_bytes(folder.path("in.mov"), input);
    ASSERT_EQ(mkdir(folder.path("carved").c_str(), 0700), 0);
    char working_folder[4096];
    ASSERT_NE(realpath(folder.work().c_str(), working_folder), nullptr);
    struct Case {
        const char* what;
        std::string foc;
        std::string frc;
    };
    const Case cases[] = {
        { "images and report in a folder below", "carved/photo00000.jpg", "carved/report.xml" },
        { "images named from the root", std::string(working_folder) + "/carved/abs000.jpg", "report.xml" },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const RunResult result = folder.run({ "-fic", "in.mov", "-foc", row.foc, "-frc", row.frc });
        EXPECT_EQ(result.exit_status, 0) << result.standard_output;
        const ReadReport report = read_report(folder, folder.path(row.frc));
        ASSERT_TRUE(report.read) << report.failure;
        EXPECT_EQ(from_hex(report.field("working_directory")), working_folder);
        const std::string second = row.foc.substr(0, row.foc.size() - 5) + "1.jpg";
        EXPECT_EQ(check_report(folder, input, result.standard_output, report),
            (std::vector<std::string> { "saved " + row.foc + " 0 600", "saved " + second + " 600 700" }));
    }
}

// Every start abandoned is a record of the report, which waits for the end beside the
// report's file: a run of half a million of them needs no more memory than a run of one
// image of the same size.
TEST(Report, KeepsWhatWasNotSavedOutOfMemory)
{
#ifdef KARVEL_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
    if (const std::string reason = address_space_limit_unavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    const int fragment_count = 500000;
    std::string many;
    for (int fragment = 0; fragment < fragment_count; ++fragment)
        many += bytes("FF D8 FF E0");
    many += image_of(100, 'a');
    const std::string one = image_of(many.size(), 'b');
    const ScratchFolder folder(memory_folder());
    write_bytes(folder.path("many.bin"), many);
    write_bytes(folder.path("one.bin"), one);
    RunOptions options;
    options.cpu_limit = 1;
    // The least limit, in steps of 64 KiB, under which the run of one image writes its report.
    const std::uint64_t base = least_address_space(
        1 << 16, 1 << 16, std::uint64_t { 1 } << 30, [&](std::uint64_t limit) {
            options.address_space_limit = limit;
            return folder.run({ "-fic", "one.bin", "-foc", "one000.jpg", "-frc", "one.xml" }, options).exit_status == 0;
        });
    // Room for a few pieces of the records, not for the 22 MB of all of them.
    options.address_space_limit = base + (4 << 20);

    const RunResult result = folder.run({ "-fic", "many.bin", "-frc", "report.xml" }, options);
    EXPECT_EQ(result.exit_status, 0) << result.standard_output.substr(result.standard_output.size() - 200);
    const ReadReport report = read_report(folder, folder.path("report.xml"));
    ASSERT_TRUE(report.read) << report.failure;
    const std::vector<std::string> entries = check_report(folder, many, result.standard_output, report);
    ASSERT_EQ(entries.size(), fragment_count + 1U);
    EXPECT_EQ(entries.front(), "saved out000.jpg " + std::to_string(4 * fragment_count) + " 100");
}

// A report to a device is held whole until the end; where its text finds no more memory
// the report is given up with its line, and every image is saved and counted all the same.
// A report's text waits in a file, also where it goes into a device at the end: under an
// address-space limit that leaves a run of 100,000 images 16 MiB more than it needs
// without a report, one with its 30 MB of text into /dev/null is saved whole. Only a name
// that leads into another folder keeps the text in memory: short of it, the report is
// given up, and every image is saved and counted all the same.
TEST(Report, ItsTextWaitsOutOfMemoryAndAShortageOfMemoryStopsNoImage)
{
#ifdef KARVEL_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
    if (const std::string reason = address_space_limit_unavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    const int image_count = 100000;
    std::string input;
    for (int image = 0; image < image_count; ++image)
        input += bytes("FF D8 FF 00 FF D9");
    struct Case {
        const char* what;
        std::string report_name;
        std::string error_line;
    };
    const Case cases[] = {
        { "into a device", "/dev/null", "" },
        { "through a link into another folder, in memory", "r.xml", "Chyba: nelze alokovat pamet\n" },
    };
    RunOptions options;
    const std::vector<std::string> words = { "-fic", "in.bin", "-foc", "out000000.jpg" };
    std::uint64_t base = 0;
    {
        const ScratchFolder without_report(memory_folder());
        write_bytes(without_report.path("in.bin"), input);
        base = least_address_space(1 << 20, 1 << 20, std::uint64_t { 1 } << 30, [&](std::uint64_t limit) {
            options.address_space_limit = limit;
            return without_report.run(words, options).exit_status == 0;
        });
    }
    options.address_space_limit = base + (16 << 20);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const ScratchFolder folder(memory_folder());
        write_bytes(folder.path("in.bin"), input);
        make_folder(folder.path("other"));
        ASSERT_EQ(symlink("other/r.xml", folder.path("r.xml").c_str()), 0);
        std::vector<std::string> with_report = words;
        with_report.insert(with_report.end(), { "-frc", row.report_name });

        const RunResult result = folder.run(with_report, options);

        EXPECT_EQ(result.standard_output,
            banner() + table_with_report("in.bin", "out000000.jpg", row.report_name) + size_line(input.size())
                + row.error_line + summary(image_count));
        EXPECT_EQ(result.exit_status, row.error_line.empty() ? 0 : 1);
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(list_folder(folder.work()).size(), image_count + 3U)
            << "the input, the images, the link and the other folder";
        EXPECT_EQ(read_file(folder.path("out099999.jpg")), bytes("FF D8 FF 00 FF D9"));
        EXPECT_EQ(list_folder(folder.path("other")), std::vector<std::string> {}) << "no part of a report";
    }
}

TEST(Report, ReplacesAnOldReportWholeByANewFile)
{
    const std::string input = image_of(1000, 'a');
    const ScratchFolder folder;
    write_bytes(folder.path("in.mov"), input);
    write_bytes(folder.path("report.xml"), "old report");
    chmod(folder.path("report.xml").c_str(), 0644);
    make_hard_link(folder.path("report.xml"), folder.path("other-name.xml"));

    const RunResult result = folder.run({ "-frc", "report.xml" });
    EXPECT_EQ(result.exit_status, 0) << result.standard_output;
    EXPECT_EQ(mode_of(folder.path("report.xml")) & 07777, 0600U);
    EXPECT_EQ(read_file(folder.path("other-name.xml")), "old report") << "the old file keeps its bytes";
    const ReadReport report = read_report(folder, folder.path("report.xml"));
    ASSERT_TRUE(report.read) << report.failure;
    EXPECT_EQ(check_report(folder, input, result.standard_output, report),
        std::vector<std::string> { "saved out000.jpg 0 1000" });
}

TEST(Report, TellsAnImageThatNoNameWasLeftForWithoutAName)
{
    // A reference name without digits holds the first image alone.
    const std::string input = image_of(600, 'a') + image_of(700, 'b');
    const ScratchFolder folder;
    write_bytes(folder.path("in.mov"), input);

    const RunResult result = folder.run({ "-fic", "in.mov", "-foc", "only.jpg", "-frc", "report.xml" });
    EXPECT_EQ(result.exit_status, 1);
    const ReadReport report = read_report(folder, folder.path("report.xml"));
    ASSERT_TRUE(report.read) << report.failure;
    EXPECT_EQ(check_report(folder, input, result.standard_output, report),
        (std::vector<std::string> { "saved only.jpg 0 600", no_next_name }));
    const std::vector<std::string>& unsaved = report.lines[report.lines.size() - 2];
    ASSERT_EQ(unsaved.size(), 5U);
    EXPECT_EQ(unsaved[0] + " " + unsaved[1] + " " + unsaved[2] + " " + unsaved[3], "unsaved_image - 600 700")
        << "no name";
    EXPECT_EQ(from_hex(unsaved[4]) + "\n", no_next_name);
}

TEST(Report, GoesToAFifoWholeAtTheEnd)
{
    const std::string input = image_of(600, 'a') + bytes("FF D8 FF") + image_of(700, 'b');
    const ScratchFolder folder;
    write_bytes(folder.path("in.mov"), input);
    ASSERT_EQ(mkfifo(folder.path("report.fifo").c_str(), 0600), 0);
    // Open before the run, so that the run finds a reader; the report is smaller than
    // what the pipe holds, so the run never waits for the test.
    const int fifo = open(folder.path("report.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);

    const RunResult result = folder.run({ "-fic", "in.mov", "-frc", "report.fifo" });
    EXPECT_EQ(result.exit_status, 0) << result.standard_output;
    write_bytes(folder.path("../report.xml"), drain(fifo));
    close(fifo);
    const ReadReport report = read_report(folder, folder.path("../report.xml"));
    ASSERT_TRUE(report.read) << report.failure;
    EXPECT_EQ(check_report(folder, input, result.standard_output, report),
        (std::vector<std::string> { "saved out000.jpg 0 600", "saved out001.jpg 603 700", fragment_warning }));
}

// A run whose images after the first 400 small ones go into a FIFO that the test reads
// only part of, so that the run waits in that image, with more than one piece of its
// report written, when the signal comes.
struct RunAtAFifo {
    static constexpr int images_before = 400;
    std::vector<std::string> images;
    ScratchFolder folder { memory_folder() };
    const std::string fifo_name = "out400.jpg";
    int fifo = -1;
    std::string first_bytes; ///< What the test read from the FIFO before it stopped reading.
    StartedRun started {};

    // Starts the run and returns once it waits for the FIFO, whose reader has stopped.
    bool start()
    {
        for (int image = 0; image < images_before; ++image)
            images.push_back(image_of(100, static_cast<char>('a' + image % 26)));
        images.push_back(image_of(1 << 20, 'B'));
        images.push_back(image_of(1000, 'C'));
        write_bytes(folder.path("in.mov"), concatenated(images));
        write_bytes(folder.path("report.xml"), "old report");
        if (mkfifo(folder.path(fifo_name).c_str(), 0600) != 0)
            return false;
        fifo = open(folder.path(fifo_name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo < 0)
            return false;
        started = folder.start({ "-fic", "in.mov", "-frc", "report.xml" });
        pollfd wanted { fifo, POLLIN, 0 };
        char chunk[4096];
        if (poll(&wanted, 1, 60000) != 1)
            return false;
        const ssize_t received = read(fifo, chunk, sizeof chunk);
        if (received <= 0)
            return false;
        first_bytes.assign(chunk, static_cast<std::size_t>(received));
        return eventually([this] { return pipe_full(fifo); });
    }
    ~RunAtAFifo()
    {
        if (fifo >= 0)
            close(fifo);
    }
};

TEST(Report, AnInterruptLeavesItWholeWithEveryImageSavedBeforeIt)
{
    if (!held_watcher_unavailable().empty())
        GTEST_SKIP() << held_watcher_unavailable();
    RunAtAFifo run;
    ASSERT_TRUE(run.start()) << "the run waits in the image at the FIFO";
    HeldWatcher watcher(run.started.process, SIGINT);
    ASSERT_EQ(watcher.failure(), "") << "the run has taken the signal while it waited for the FIFO";
    // The rest of the image lets the run go on to its next look for an interrupt.
    const std::string through_the_fifo = run.first_bytes + drain(run.fifo);
    EXPECT_TRUE(watcher.wait_for_the_release()) << "the run has come to its end";
    const RunResult result = ScratchFolder::finish(run.started);

    EXPECT_EQ(result.exit_status, -SIGINT);
    const std::string input = concatenated(run.images);
    EXPECT_EQ(result.standard_output,
        banner() + table_with_report("in.mov", "out000.jpg", "report.xml") + size_line(input.size()));
    const ReadReport report = read_report(run.folder, run.folder.path("report.xml"));
    ASSERT_TRUE(report.read) << report.failure;
    const std::vector<std::string> entries
        = check_report(run.folder, input, result.standard_output, report, { { run.fifo_name, through_the_fifo } });
    ASSERT_EQ(entries.size(), RunAtAFifo::images_before + 1U) << "every image up to the one at the FIFO";
    EXPECT_EQ(entries.back(), "saved out400.jpg 40000 1048576");
    EXPECT_EQ(report.lines.back(),
        (std::vector<std::string> { "run_end", "interrupted", "SIGINT", std::to_string(40000 + (1 << 20)), "130" }))
        << "the input was searched up to the end of the last image saved";
    EXPECT_EQ(list_folder(run.folder.work()).size(), RunAtAFifo::images_before + 3U) << "no later image";
}

// The report's text is written into a file staged where its name led at the start: a
// name that leads elsewhere by the end cannot be given the text, and is refused.
TEST(Report, ANameThatLeadsElsewhereByTheEndIsRefusedAndGetsNoPartOfIt)
{
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> make; ///< Puts it at the report's name.
    };
    const Case cases[] = {
        { "a FIFO with a reader", [](const std::string& name) { return mkfifo(name.c_str(), 0600) == 0; } },
        { "a link into another folder",
            [](const std::string& name) { return symlink("elsewhere/report.xml", name.c_str()) == 0; } },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        RunAtAFifo run;
        ASSERT_TRUE(run.start()) << "the run waits in the image at the FIFO, its report staged";
        ASSERT_EQ(mkdir(run.folder.path("elsewhere").c_str(), 0700), 0);
        ASSERT_EQ(unlink(run.folder.path("report.xml").c_str()), 0);
        ASSERT_TRUE(row.make(run.folder.path("report.xml")));
        const int reader = open(run.folder.path("report.xml").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        drain(run.fifo);
        const RunResult result = ScratchFolder::finish(run.started);

        EXPECT_EQ(result.exit_status, 1);
        const std::string input = concatenated(run.images);
        EXPECT_EQ(result.standard_output,
            banner() + table_with_report("in.mov", "out000.jpg", "report.xml") + size_line(input.size()) + cannot_open
                + summary(RunAtAFifo::images_before + 2));
        if (reader >= 0) {
            char byte;
            EXPECT_EQ(read(reader, &byte, 1), 0) << "the FIFO got no byte, and no writer holds it";
            close(reader);
        }
        EXPECT_EQ(list_folder(run.folder.path("elsewhere")), std::vector<std::string> {}) << "no report there";
        EXPECT_EQ(list_folder(run.folder.work()).size(), RunAtAFifo::images_before + 5U)
            << "the input, the images, the FIFO, the report's name and the other folder";
    }
}

TEST(Report, AKilledRunLeavesTheOldReportAndNoPartOfTheNew)
{
    RunAtAFifo run;
    ASSERT_TRUE(run.start()) << "the run waits in the image at the FIFO, part of its report written";
    kill(run.started.process, SIGKILL);
    const RunResult result = ScratchFolder::finish(run.started);

    EXPECT_EQ(result.exit_status, -SIGKILL);
    EXPECT_EQ(read_file(run.folder.path("report.xml")), "old report");
    const std::vector<std::string> left = list_folder(run.folder.work());
    EXPECT_EQ(left.size(), RunAtAFifo::images_before + 3U) << "the input, the images, the FIFO and the old report";
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& name) { return name[0] == '.'; }), 0)
        << "no hidden file";
}

// On a file system without unnamed files the report is staged under a hidden name beside
// its own, where another program can link a later image's name to it while the run
// waits: that name is refused as an image, and the report keeps its own text.
TEST(Report, ANameLinkedToTheStagedReportIsRefusedAsAnImage)
{
    const ScratchFolder folder(memory_folder());
    const TestFileSystem file_system(folder, "fuse2fs", 64 << 20, "fuse");
    if (!file_system.skip_reason.empty())
        GTEST_SKIP() << file_system.skip_reason;
    const std::string output = file_system.mount_point + "/o";
    make_folder(output);
    std::vector<std::string> images;
    for (int index = 0; index < 8; ++index)
        images.push_back(image_of(index == 3 ? 256 << 10 : 100, static_cast<char>('a' + index)));
    const std::string input = concatenated(images);
    write_bytes(folder.path("in.bin"), input);
    HeldFifo held(output + "/out003.jpg");

    const StartedRun started
        = folder.start({ "-fic", "in.bin", "-foc", output + "/out000.jpg", "-frc", output + "/r.xml" });
    ASSERT_TRUE(held.wait_until_full()) << "the run waits at image 3, its report staged";
    std::vector<std::string> staged_reports;
    for (const std::string& name : list_folder(output))
        if (name.rfind(".r.xml.", 0) == 0)
            staged_reports.push_back(name);
    ASSERT_FALSE(staged_reports.empty()) << "the report is staged under a hidden name";
    for (std::size_t link = 0; link < staged_reports.size(); ++link)
        ASSERT_EQ(
            symlink(staged_reports[link].c_str(), (output + "/out00" + std::to_string(5 + link) + ".jpg").c_str()), 0);
    EXPECT_TRUE(held.let_go() == images[3]);
    const RunResult result = ScratchFolder::finish(started);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_output,
        banner() + table_with_report("in.bin", output + "/out000.jpg", output + "/r.xml") + size_line(input.size())
            + cannot_open + cannot_open + cannot_open + summary(5));
    const ReadReport report = read_report(folder, output + "/r.xml");
    ASSERT_TRUE(report.read) << report.failure;
    EXPECT_EQ(report.lines.back()[0], "run_end");
}

// Naming the report over an earlier one looks at its name again, and at no image, so
// that a run of many images that an interrupt stops names its whole report at once:
// the trace of every look at a file shows none of an image's name once the last image
// is saved.
TEST(Report, OverAnEarlierOneItsNamingLooksAtNoImage)
{
    if (!shell("strace -f -qq --seccomp-bpf -e trace=/stat -o /dev/null /bin/true"))
        GTEST_SKIP() << "strace cannot trace the looks at files here";
    const int images_before = 20000;
    const ScratchFolder folder(memory_folder());
    std::vector<std::string> images;
    for (int image = 0; image < images_before; ++image)
        images.push_back(image_of(100, static_cast<char>('a' + image % 26)));
    images.push_back(image_of(1 << 20, 'B'));
    const std::string input = concatenated(images);
    write_bytes(folder.path("in.bin"), input);
    write_bytes(folder.path("r.xml"), "old report");
    make_folder(folder.path("o"));
    HeldFifo held(folder.path("o/out20000.jpg"));
    const std::string trace = folder.path("trace.txt");
    RunOptions options;
    options.wrapper = { "strace", "-f", "-qq", "--seccomp-bpf", "-o", trace, "-e", "trace=/stat" };
    if (const char* sanitizer_options = std::getenv("ASAN_OPTIONS"))
        options.wrapper.insert(
            options.wrapper.begin(), { "env", std::string("ASAN_OPTIONS=") + sanitizer_options + ":detect_leaks=0" });

    const StartedRun started = folder.start({ "-fic", "in.bin", "-foc", "o/out00000.jpg", "-frc", "r.xml" }, options);
    ASSERT_TRUE(held.wait_until_full()) << "the run waits at the last image";
    EXPECT_TRUE(held.let_go() == images.back());
    const RunResult result = ScratchFolder::finish(started);

    EXPECT_EQ(result.exit_status, 0);
    const ReadReport report = read_report(folder, folder.path("r.xml"));
    ASSERT_TRUE(report.read) << report.failure;
    EXPECT_EQ(report.lines.back(),
        (std::vector<std::string> { "run_end", "complete", "-", std::to_string(input.size()), "0" }));
    // The last look at the FIFO's name comes before its image: what follows names the report.
    std::size_t looks_at_images = 0;
    std::istringstream calls(read_file(trace));
    for (std::string call; std::getline(calls, call);) {
        if (call.find("out20000.jpg") != std::string::npos)
            looks_at_images = 0;
        else if (call.find("out0") != std::string::npos)
            ++looks_at_images;
    }
    EXPECT_LT(looks_at_images, 100U) << "the naming looked at each image";
}

} // namespace
