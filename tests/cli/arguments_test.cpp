/*
 * Checks which words count as labels, and how a whole command line becomes two file names, an
 * optional report name, a status and error lines. Both tests walk a table of cases. For each parse
 * case the two name buffers are filled anew with their starting texts and standard output is
 * captured around the call alone, so no case sees what the one before it left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arguments.h"

namespace {

TEST(IsLabel, HyphenNotFollowedByADigit)
{
    // In ASCII '/' comes just before '0' and ':' just after '9', so "-/" and "-:" catch a digit
    // test that is off by one at either end.
    const std::vector<std::pair<const char*, std::int32_t>> cases = {
        { "-fic", 1 },
        { "-", 1 },
        { "-x", 1 },
        { "--fic", 1 },
        { "-0", 0 },
        { "-5", 0 },
        { "-9", 0 },
        { "-/", 1 },
        { "-:", 1 },
        { "-5.mov", 0 },
        { "", 0 },
        { "fic", 0 },
        { "a-b", 0 },
    };
    for (const auto& [word, expected] : cases)
        EXPECT_EQ(is_label(word), expected) << '"' << word << '"';
}

struct ParseCase {
    std::vector<std::string> words; // after the program's name
    std::int32_t expected_status;
    std::string expected_fic;
    std::string expected_foc;
    std::string expected_output;
    const char* expected_frc = nullptr; ///< The report's name, or nullptr for none.
};

TEST(ParseArguments, SetsTheNamesAndReportsEachFault)
{
    // With its terminator, a text of 127 characters fills a 128-byte name exactly; one character
    // more is the shortest text that must be refused.
    const std::string longest = std::string(127, 'a');
    const std::string too_long = std::string(128, 'b');
    const std::string missing = "Chyba: navesti nema argument\n";
    // A fault does not end the parse. In `-fic -foc x.jpg` the word after -fic is a label and so
    // not its argument: that costs one message and the status -1, yet -foc still sets x.jpg. A
    // name that is too long leaves the starting text in place.
    const std::vector<ParseCase> cases = {
        { { "-fic", "a.mov", "-foc", "b.jpg" }, 0, "a.mov", "b.jpg", "" },
        { { "-foc", "b.jpg" }, 0, "in.mov", "b.jpg", "" },
        { { "x", "-fic", "a.mov", "y" }, 0, "a.mov", "out000.jpg", "" },
        { { "-fic", "a.mov", "-fic", "b.mov" }, 0, "b.mov", "out000.jpg", "" },
        { { "-x", "y", "-FIC", "z" }, 0, "in.mov", "out000.jpg", "" },
        { { "-fic", "-5" }, 0, "-5", "out000.jpg", "" },
        { { "-fic", "-0", "-foc", "-9" }, 0, "-0", "-9", "" },
        { { "-fic", "" }, 0, "", "out000.jpg", "" },
        { { "-fic", longest }, 0, longest, "out000.jpg", "" },
        { { "-fic" }, -1, "in.mov", "out000.jpg", missing },
        { { "-fic", "-foc", "x.jpg" }, -1, "in.mov", "x.jpg", missing },
        { { "-fic", "-foc" }, -1, "in.mov", "out000.jpg", missing + missing },
        { { "-fic", too_long, "-foc", "x.jpg" }, -1, "in.mov", "x.jpg", "Chyba: jmeno souboru je prilis dlouhe\n" },
        { { "-frc", "r.xml" }, 0, "in.mov", "out000.jpg", "", "r.xml" },
        { { "-frc", "a.xml", "-frc", "b.xml" }, 0, "in.mov", "out000.jpg", "", "b.xml" },
        { { "-frc", "" }, 0, "in.mov", "out000.jpg", "", "" },
        { { "-frc", longest }, 0, "in.mov", "out000.jpg", "", longest.c_str() },
        { { "-frc" }, -1, "in.mov", "out000.jpg", missing },
        { { "-frc", "-fic", "a.mov" }, -1, "a.mov", "out000.jpg", missing },
        { { "-frc", too_long }, -1, "in.mov", "out000.jpg", "Chyba: jmeno souboru je prilis dlouhe\n" },
        { { "-FRC", "r.xml" }, 0, "in.mov", "out000.jpg", "" },
    };
    for (const ParseCase& parse_case : cases) {
        // No null pointer ends this vector, so the parser has to stop by the count it is given.
        std::vector<const char*> words = { "karvel" };
        for (const std::string& word : parse_case.words)
            words.push_back(word.c_str());
        SCOPED_TRACE(::testing::PrintToString(parse_case.words));
        FileName fic;
        FileName foc;
        std::strcpy(fic, "in.mov");
        std::strcpy(foc, "out000.jpg");

        const char* frc = nullptr;

        ::testing::internal::CaptureStdout();
        const std::int32_t status
            = parse_arguments(static_cast<std::int32_t>(words.size()), words.data(), fic, foc, frc);
        const std::string output = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(status, parse_case.expected_status);
        EXPECT_EQ(std::string(fic), parse_case.expected_fic);
        EXPECT_EQ(std::string(foc), parse_case.expected_foc);
        EXPECT_EQ(output, parse_case.expected_output);
        // An empty report name differs from none: `-frc ""` must give a pointer to an empty text,
        // so nullptr is told apart before the texts are compared.
        if (parse_case.expected_frc == nullptr)
            EXPECT_EQ(frc, nullptr);
        else
            EXPECT_STREQ(frc, parse_case.expected_frc);
    }
}

} // namespace
