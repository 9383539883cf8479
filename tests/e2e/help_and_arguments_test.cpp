// The command line: the help text, every label and value, and the arguments that are refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_karvel.h"

namespace {

// Checks what the program prints and returns for a given command line, without any image being
// extracted. The expected texts are put together once from the shared helpers and the constants
// below, and then compared whole with what a run printed. One test covers a run without arguments;
// the other walks a table of command lines, each run in a fresh scratch folder against the same
// empty inputs. Since the inputs are empty, even an accepted command line ends with a summary of
// zero images and leaves no new file.
const std::string help_text = banner()
    + "  Pouziti: karvel -[parametr1] [argument1] -[parametr2] [argument2] ...\n"
      "\n"
    + parameter_table("in.mov", "out000.jpg")
    + "  Priklad: karvel -fic a.num -foc out000.jpg\n"
      "\n"
      "Poznamky:\n"
      "Jmena vystupnich souboru JPG se odvijeji od zadaneho referencniho jmena; referencni jmeno musi obsahovat "
      "spojity retezec cifer (nejcasteji nul).\n";

// Printed once for each label without a value, so "-fic -foc" gives it twice and "-fic -foc x.jpg"
// once.
const std::string missing_value = "Chyba: navesti nema argument\n";
const std::string too_long = "Chyba: jmeno souboru je prilis dlouhe\n";
// Follows the specific errors, if there are any. It stands alone when two names clash, which
// leaves no line of its own.
const std::string rejected = banner() + "Chyba: spatne argumenty\n\n";

// An extraction of an empty input: nothing found, nothing wrong.
std::string empty_extraction(const std::string& fic, const std::string& foc)
{
    return extraction_header(fic, foc) + "Velikost souboru: 0 bytu\n" + summary(0);
}

TEST(Help, NoArgumentsPrintsTheEighteenHelpLinesAndTouchesNoFile)
{
    const ScratchFolder folder;
    const RunResult result = folder.run({});
    EXPECT_EQ(result.standard_output, help_text);
    // The expected text comes partly from helpers, so a line added there would pass the comparison
    // above; the fixed count catches it.
    EXPECT_EQ(std::count(result.standard_output.begin(), result.standard_output.end(), '\n'), 18);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(list_folder(folder.work()).empty());
}

// Status 0 means the arguments were accepted, 1 that the input could not be opened, and 2 that the
// arguments were refused.
struct ArgumentCase {
    std::vector<std::string> words;
    std::string expected_output;
    int expected_status;
};

TEST(Arguments, EachCommandLineTakesItsPath)
{
    // 123 letters and ".mov" make 127 bytes, the longest name accepted; one more letter makes 128
    // and is refused.
    const std::string longest_name = std::string(123, 'n') + ".mov";
    const std::string overlong_name = std::string(124, 'n') + ".mov";
    // A dash followed by a digit starts a value, not a label: "-fic -0" tries to open "-0", while
    // "/" and ":", the neighbours of 0 and 9 in ASCII, make labels, so "-fic -/" lacks two values.
    // Names clash regardless of case, also with defaults: "-foc in.mov" meets the default input.
    std::vector<ArgumentCase> cases = {
        { { "-fic" }, missing_value + rejected, 2 },
        { { "-fic", "-foc", "x.jpg" }, missing_value + rejected, 2 },
        { { "-fic", "-foc" }, missing_value + missing_value + rejected, 2 },
        { { "-x" }, missing_value + rejected, 2 },
        { { "-" }, missing_value + rejected, 2 },
        { { "-fic", "a.mov", "-foc", "A.MOV" }, rejected, 2 },
        { { "-foc", "in.mov" }, rejected, 2 },
        { { "-fic", overlong_name }, too_long + rejected, 2 },
        { { "-frc" }, missing_value + rejected, 2 },
        { { "-frc", overlong_name }, too_long + rejected, 2 },
        { { "-frc", "IN.mov" }, rejected, 2 },
        { { "-frc", "out000.JPG" }, rejected, 2 },
        { { "-fic", "a.mov", "-foc", "b.jpg", "-frc", "B.jpg" }, rejected, 2 },
        { { "-foc", overlong_name, "-fic" }, too_long + missing_value + rejected, 2 },
        { { "-x", "y" }, empty_extraction("in.mov", "out000.jpg"), 0 },
        { { "-FIC", "a.mov" }, empty_extraction("in.mov", "out000.jpg"), 0 },
        { { "-5" }, empty_extraction("in.mov", "out000.jpg"), 0 },
        { { "-fic", "-5" }, empty_extraction("-5", "out000.jpg"), 0 },
        { { "-fic", "-0" }, extraction_header("-0", "out000.jpg") + "Chyba: soubor nelze otevrit\n" + summary(0), 1 },
        { { "-fic", "-9" }, extraction_header("-9", "out000.jpg") + "Chyba: soubor nelze otevrit\n" + summary(0), 1 },
        { { "-fic", "-/" }, missing_value + missing_value + rejected, 2 },
        { { "-fic", "-:" }, missing_value + missing_value + rejected, 2 },
        { { "x", "-fic", "a.mov", "y" }, empty_extraction("a.mov", "out000.jpg"), 0 },
        { { "-fic", "a.mov", "-fic", "b.mov" }, empty_extraction("b.mov", "out000.jpg"), 0 },
        { { "-foc", "-5.jpg", "-fic", "a.mov" }, empty_extraction("a.mov", "-5.jpg"), 0 },
        { { "-fic", longest_name }, empty_extraction(longest_name, "out000.jpg"), 0 },
        // "karvel --help" takes --help for a label without a value.
        { { "--help" }, missing_value + rejected, 2 },
        // A bare file name is ignored: "karvel clip.mov" reads in.mov.
        { { "clip.mov" }, empty_extraction("in.mov", "out000.jpg"), 0 },
    };
    // The limit counts the bytes of UTF-8, where each ž takes two: 60 of them and
    // 000.jpg make 127 bytes. Windows hands the program its words in its own code page.
#if !defined(_WIN32)
    std::string sixty_z_carons;
    for (int letter = 0; letter < 60; ++letter)
        sixty_z_carons += "\u017e";
    cases.push_back(
        { { "-foc", sixty_z_carons + "000.jpg" }, empty_extraction("in.mov", sixty_z_carons + "000.jpg"), 0 });
    // 61 letters and "000.jpg" are only 68 characters but 129 bytes, so a limit that counted
    // characters would let this name through.
    cases.push_back({ { "-foc", sixty_z_carons + "\u017e000.jpg" }, too_long + rejected, 2 });
#endif
    for (const ArgumentCase& argument_case : cases) {
        std::string command_line;
        for (const std::string& word : argument_case.words)
            command_line += " " + word;
        SCOPED_TRACE("karvel" + command_line);
        const ScratchFolder folder;
        // "-0" and "-9" are left out on purpose: their rows expect an input that cannot be opened.
        for (const std::string& input :
            { std::string("in.mov"), std::string("a.mov"), std::string("b.mov"), std::string("-5"), longest_name })
            write_bytes(folder.path(input), "");

        const RunResult result = folder.run(argument_case.words);
        EXPECT_EQ(result.standard_output, argument_case.expected_output);
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.exit_status, argument_case.expected_status);
        // The five are the inputs written above.
        EXPECT_EQ(list_folder(folder.work()).size(), 5U) << "no output file is written";
    }
}

} // namespace
