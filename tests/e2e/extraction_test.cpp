// The carving itself, run end to end: which bytes become images, under which names, with which lines.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "run_karvel.h"

namespace {

// A small image that is told apart from the others of a test by its `tag` byte.
std::string tagged_image(int tag) { return bytes("FF D8 FF") + static_cast<char>(tag) + bytes("FF D9"); }

TEST(Extraction, WorkedExampleSavesTwoImagesAndWarnsOnce)
{
    const ScratchFolder folder;
    // Counting from 0, the first image takes bytes 1 to 7. The start at 9 is cut short by the
    // start at 13, which gives the one warning, and the image from 13 ends at 18. The end pattern
    // at 19 finds no open image, and the start at 21 never ends; neither prints a line.
    write_bytes(
        folder.path("in.mov"), bytes("00 FF D8 FF E0 11 FF D9 22 FF D8 FF 33 FF D8 FF 44 FF D9 FF D9 FF D8 FF 55"));

    const RunResult result = folder.run({ "-fic", "in.mov" });

    EXPECT_EQ(result.standard_output,
        extraction_header("in.mov", "out000.jpg") + size_line(25) + fragment_warning + summary(2));
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
    // The exact listing also shows that the run leaves no temporary file behind.
    EXPECT_EQ(list_folder(folder.work()), (std::vector<std::string> { "in.mov", "out000.jpg", "out001.jpg" }));
    EXPECT_EQ(read_file(folder.path("out000.jpg")), bytes("FF D8 FF E0 11 FF D9"));
    EXPECT_EQ(read_file(folder.path("out001.jpg")), bytes("FF D8 FF 44 FF D9"));
    // Windows keeps no permission bits, only whether a file is read-only.
#if !defined(_WIN32)
    for (const char* output : { "out000.jpg", "out001.jpg" }) {
        struct stat status;
        ASSERT_EQ(stat(folder.path(output).c_str(), &status), 0);
        // The mask drops the file type and keeps the permission bits together with the set-user,
        // set-group and sticky bits.
        EXPECT_EQ(status.st_mode & 07777, 0600U) << output;
    }
#endif
}

struct ScanCase {
    const char* what;
    std::string input;
    std::string expected_lines; // between the size line and the summary
    std::vector<std::string> expected_images;
};

TEST(Extraction, ScanEdgeCases)
{
    // A start is FF D8 FF and an end is FF D9, and they may share the last FF: that is why FF D8
    // FF D9 is a whole image of four bytes. In "overlapping starts" the second start, at byte 2,
    // uses the first one's last FF, so the first becomes a fragment. In "embedded preview" the
    // inner start displaces the outer one, the inner end closes the image, and the outer end finds
    // nothing open.
    const std::vector<ScanCase> cases = {
        { "empty input", "", "", {} },
        { "no start", bytes("00 FF D9 FF D8 11 FF"), "", {} },
        { "start without end", bytes("FF D8 FF E0 00 01"), "", {} },
        { "two starts, one end", bytes("FF D8 FF 01 FF D8 FF 02 FF D9"), fragment_warning,
            { bytes("FF D8 FF 02 FF D9") } },
        { "ends with no open image", bytes("FF D9 FF D8 FF 01 FF D9 FF D9"), "", { bytes("FF D8 FF 01 FF D9") } },
        { "shortest image", bytes("FF D8 FF D9"), "", { bytes("FF D8 FF D9") } },
        { "overlapping starts", bytes("FF D8 FF D8 FF D9"), fragment_warning, { bytes("FF D8 FF D9") } },
        { "patterns cut off by the end", bytes("FF D8 FF 01 FF D8"), "", {} },
        { "end cut off by the end", bytes("FF D8 FF 01 FF"), "", {} },
        { "embedded preview", bytes("FF D8 FF E1 FF D8 FF DB 01 FF D9 02 FF D9"), fragment_warning,
            { bytes("FF D8 FF DB 01 FF D9") } },
    };
    for (const ScanCase& scan_case : cases) {
        SCOPED_TRACE(scan_case.what);
        const ScratchFolder folder;
        write_bytes(folder.path("in.bin"), scan_case.input);

        const RunResult result = folder.run({ "-fic", "in.bin" });

        const int image_count = static_cast<int>(scan_case.expected_images.size());
        EXPECT_EQ(result.standard_output,
            extraction_header("in.bin", "out000.jpg") + size_line(scan_case.input.size()) + scan_case.expected_lines
                + summary(image_count));
        EXPECT_EQ(result.exit_status, 0);
        // The one entry beside the images is the input, so a file saved for a fragment would show
        // here.
        EXPECT_EQ(list_folder(folder.work()).size(), scan_case.expected_images.size() + 1);
        for (int index = 0; index < image_count; ++index) {
            // A single digit is appended to "out00", so the names hold for cases of up to ten
            // images.
            const std::string name = "out00" + std::to_string(index) + ".jpg";
            EXPECT_EQ(read_file(folder.path(name)), scan_case.expected_images[static_cast<std::size_t>(index)]) << name;
        }
    }
}

struct SequenceCase {
    std::string reference_name;
    int images_in_input;
    std::vector<std::string> folders; // made before the run
    // The tag is the image's place in the input, counted from 0, so a file that a later image has
    // overwritten shows a wrong tag.
    std::map<std::string, int> expected_files; // output name -> tag of the image it holds
    std::vector<std::string> expected_lines_after; // message after each image, "" for none
    int expected_count;
};

TEST(Extraction, NameSequenceNeverWritesTwoImagesToOneFile)
{
    // A sequence ends in two ways. A carry that fails is reported right after the image that took
    // the last name, so out999.jpg prints a line even with one image. A sequence that comes back
    // to its first name, or has no digits to advance, ends silently, and only the images after it
    // print a line: 8.jpg gives ten names up to 7.jpg, and images eleven and twelve are refused.
    // In run1/pic.jpg the rightmost digits belong to the folder, so the third image looks for the
    // folder run3, which is not there.
    const std::vector<SequenceCase> cases = {
        { "out000.jpg", 3, {}, { { "out000.jpg", 0 }, { "out001.jpg", 1 }, { "out002.jpg", 2 } }, { "", "", "" }, 3 },
        { "out998.jpg", 4, {}, { { "out998.jpg", 0 }, { "out999.jpg", 1 } },
            { "", no_next_name, no_next_name, no_next_name }, 2 },
        { "x.y", 3, {}, { { "x.y", 0 } }, { "", no_next_name, no_next_name }, 1 },
        { ".jpg", 2, {}, { { ".jpg", 0 } }, { "", no_next_name }, 1 },
        { "out999.jpg", 1, {}, { { "out999.jpg", 0 } }, { no_next_name }, 1 },
        { "a1b9.jpg", 2, {}, { { "a1b9.jpg", 0 } }, { no_next_name, no_next_name }, 1 },
        { "999.jpg", 2, {}, { { "999.jpg", 0 }, { "000.jpg", 1 } }, { "", "" }, 2 },
        // The part before the last dot is the whole name, folder included: o/999.jpg does not wrap.
        { "o/999.jpg", 2, { "o" }, { { "o/999.jpg", 0 } }, { no_next_name, no_next_name }, 1 },
        { "8.jpg", 12, {},
            { { "8.jpg", 0 }, { "9.jpg", 1 }, { "0.jpg", 2 }, { "1.jpg", 3 }, { "2.jpg", 4 }, { "3.jpg", 5 },
                { "4.jpg", 6 }, { "5.jpg", 7 }, { "6.jpg", 8 }, { "7.jpg", 9 } },
            { "", "", "", "", "", "", "", "", "", "", no_next_name, no_next_name }, 10 },
        { "frame000", 2, {}, { { "frame000", 0 }, { "frame001", 1 } }, { "", "" }, 2 },
        { "out000.j2k", 2, {}, { { "out000.j2k", 0 }, { "out001.j2k", 1 } }, { "", "" }, 2 },
        { "run1/pic.jpg", 3, { "run1", "run2" }, { { "run1/pic.jpg", 0 }, { "run2/pic.jpg", 1 } },
            { "", "", "Chyba: soubor nelze otevrit\n" }, 2 },
    };
    for (const SequenceCase& sequence_case : cases) {
        SCOPED_TRACE(sequence_case.reference_name);
        const ScratchFolder folder;
        std::string input;
        // The images lie back to back, with nothing between one end and the next start.
        for (int tag = 0; tag < sequence_case.images_in_input; ++tag)
            input += tagged_image(tag);
        write_bytes(folder.path("in.bin"), input);
        for (const std::string& subfolder : sequence_case.folders)
            make_folder(folder.path(subfolder));

        const RunResult result = folder.run({ "-fic", "in.bin", "-foc", sequence_case.reference_name });

        std::string expected_lines;
        for (const std::string& line : sequence_case.expected_lines_after)
            expected_lines += line;
        EXPECT_EQ(result.standard_output,
            extraction_header("in.bin", sequence_case.reference_name) + size_line(input.size()) + expected_lines
                + summary(sequence_case.expected_count));
        // Each line this table expects reports an image or a name that failed, so any line at all
        // means status 1. A fragment warning, which leaves the status at 0, does not occur here.
        EXPECT_EQ(result.exit_status, expected_lines.empty() ? 0 : 1);
        std::size_t files_written = 0;
        for (const auto& [name, tag] : sequence_case.expected_files) {
            EXPECT_EQ(read_file(folder.path(name)), tagged_image(tag)) << name;
            // A file in a subfolder adds no entry to the working folder; its folder is counted
            // already.
            if (name.find('/') == std::string::npos)
                ++files_written;
        }
        // The 1 stands for the input. A stray file under a name the table does not list makes the
        // count too high.
        EXPECT_EQ(list_folder(folder.work()).size(), 1 + sequence_case.folders.size() + files_written);
    }
}

// An existing file under an output name is replaced by the image alone; files of an
// earlier run beyond this run's last name are left alone.
TEST(Extraction, ReplacesAnExistingOutputFileWithTheImageAlone)
{
    const ScratchFolder folder;
    write_bytes(folder.path("in.bin"), tagged_image(7));
    // The old file is far longer than the 6-byte image, so a save that wrote over it without
    // cutting it would leave a tail of x.
    write_bytes(folder.path("out000.jpg"), std::string(1000, 'x'));
    write_bytes(folder.path("out001.jpg"), "an image of an earlier run");
    write_bytes(folder.path("out002.jpg"), "another image of an earlier run");

    const RunResult result = folder.run({ "-fic", "in.bin" });

    EXPECT_EQ(result.standard_output, extraction_header("in.bin", "out000.jpg") + size_line(6) + summary(1));
    EXPECT_EQ(read_file(folder.path("out000.jpg")), tagged_image(7));
    EXPECT_EQ(read_file(folder.path("out001.jpg")), "an image of an earlier run");
    EXPECT_EQ(read_file(folder.path("out002.jpg")), "another image of an earlier run");
}

TEST(Extraction, CopiesEveryByteValueUnchanged)
{
    // Every byte value, with each FF followed by 00 so that none of them is a marker.
    std::string image = bytes("FF D8 FF E0");
    for (int value = 0; value < 256; ++value) {
        image += static_cast<char>(value);
        if (value == 0xFF)
            image += '\0';
    }
    // Line ends and the byte 1A are what a file opened in text mode on Windows would change or
    // take for the end of the file.
    image += "\r\n\n\r\x1a" + bytes("FF D9");
    const ScratchFolder folder;
    // The line ends around the image belong to the input but not to the image, so they must not be
    // in the saved file.
    write_bytes(folder.path("in.bin"), "\r\n" + image + "\n");

    const RunResult result = folder.run({ "-fic", "in.bin" });

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(folder.path("out000.jpg")), image);
}

// As the README runs it: six files, frames/frame000.jpg to frames/frame005.jpg, and the
// console ends in "Ulozeno snimku: 6".
TEST(Extraction, CarvesTheBundledSampleVideo)
{
    const std::string sample = read_file(KARVEL_SAMPLE);
    const ScratchFolder folder;
    // The run does not make folders: without this one, each save would fail to open its file.
    make_folder(folder.path("frames"));

    const RunResult result = folder.run({ "-fic", KARVEL_SAMPLE, "-foc", "frames/frame000.jpg" });

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.standard_output,
        extraction_header(KARVEL_SAMPLE, "frames/frame000.jpg") + size_line(sample.size()) + summary(6));
    // The search starts one character before the final newline, so it finds the newline that ends
    // the line before; the text after that is the last line.
    EXPECT_EQ(result.standard_output.substr(result.standard_output.rfind('\n', result.standard_output.size() - 2) + 1),
        "Ulozeno snimku: 6\n")
        << "the last line";
    const std::vector<std::string> frames = list_folder(folder.path("frames"));
    ASSERT_EQ(frames,
        (std::vector<std::string> {
            "frame000.jpg", "frame001.jpg", "frame002.jpg", "frame003.jpg", "frame004.jpg", "frame005.jpg" }));
    // Each search begins where the frame before ended, so the frames must come in the order of the
    // sample and must not overlap.
    std::size_t previous_end = 0;
    for (const std::string& name : frames) {
        const std::string frame = read_file(folder.path("frames/" + name));
        // Four bytes is the shortest image there can be, and the check keeps the `substr` calls
        // below within the frame.
        ASSERT_GE(frame.size(), 4U);
        EXPECT_EQ(frame.substr(0, 3), bytes("FF D8 FF")) << name;
        EXPECT_EQ(frame.substr(frame.size() - 2), bytes("FF D9")) << name;
        const std::size_t offset = sample.find(frame, previous_end);
        // The test must stop here when nothing is found, because `npos` plus the frame's size
        // would wrap round to a meaningless position.
        ASSERT_NE(offset, std::string::npos) << name << " is a slice of the sample, after the frame before it";
        previous_end = offset + frame.size();
    }
}

} // namespace
