/*
 * Checks how numbered file names are advanced, both by the silent advance_name and by
 * next_file_name, which also keeps the state of a sequence. One table advances a name several
 * times in a row with the same state and compares each name reached. The other gives both
 * functions copies of one name and checks that they agree on the next name, and that the outcome
 * matches the state and the status.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "next_file_name.h"

namespace {

struct NameCase {
    std::string reference_name;
    // The number of entries is also the number of advances made.
    std::vector<std::string> next_names; // each advance in turn
    // Only the return value of the final advance is compared: 0, or -1 when the carry has nowhere
    // to go.
    std::int32_t last_result;
};

TEST(NextFileName, CountsUpTheLastDigitRunBeforeTheLastDot)
{
    // The longest name a FileName holds keeps its length when the carry runs through it.
    const std::string longest = std::string(119, 'n') + "0999.jpg";
    // A carry may drop out only where the digits begin the name: 999.jpg becomes 000.jpg with
    // result 0. After another character it fails, so out999.jpg stays as it is with -1, and
    // a1b9.jpg doesn't carry on into the earlier 1. Digits after the last dot don't count, so
    // out000.j2k becomes out001.j2k.
    const std::vector<NameCase> cases = {
        { "out000.jpg", { "out001.jpg", "out002.jpg" }, 0 },
        { "out009.jpg", { "out010.jpg" }, 0 },
        { "out998.jpg", { "out999.jpg" }, 0 },
        { "img_09.jpg", { "img_10.jpg", "img_11.jpg" }, 0 },
        { "999.jpg", { "000.jpg", "001.jpg" }, 0 },
        { "99x.jpg", { "00x.jpg", "01x.jpg" }, 0 },
        { "clip-007b.jpg", { "clip-008b.jpg", "clip-009b.jpg", "clip-010b.jpg" }, 0 },
        { "a1b2.jpg", { "a1b3.jpg" }, 0 },
        { "frame.0099.x.jpg", { "frame.0100.x.jpg" }, 0 },
        { "out000.jpg.bak", { "out001.jpg.bak" }, 0 },
        { "out000.j2k", { "out001.j2k" }, 0 },
        { "run1/pic.jpg", { "run2/pic.jpg", "run3/pic.jpg" }, 0 },
        { "x.y", { "x.y" }, 0 },
        { ".jpg", { ".jpg" }, 0 },
        { "", { "" }, 0 },
        { "frame000", { "frame001", "frame002" }, 0 },
        { "frame", { "frame" }, 0 },
        { "99", { "00" }, 0 },
        { "\xff"
          "9.jpg",
            { "\xff"
              "9.jpg" },
            -1 },
        { "a1b9.jpg", { "a1b9.jpg" }, -1 },
        { "a9.jpg", { "a9.jpg" }, -1 },
        { "out999.jpg", { "out999.jpg" }, -1 },
        { longest, { std::string(119, 'n') + "1000.jpg" }, 0 },
    };
    for (const NameCase& name_case : cases) {
        SCOPED_TRACE(name_case.reference_name);
        FileName name;
        std::strcpy(name, name_case.reference_name.c_str());
        FileName reference_name;
        // Stays at the starting name while `name` moves on, since the advance takes both.
        std::strcpy(reference_name, name);
        NameSequence sequence = NameSequence::open;
        std::int32_t result = 0;
        for (const std::string& expected : name_case.next_names) {
            result = next_file_name(name, reference_name, sequence);
            EXPECT_EQ(std::string(name), expected);
        }
        EXPECT_EQ(result, name_case.last_result);
    }
}

struct AdvanceCase {
    std::string name;
    std::string reference_name;
    std::string next_name;
    // Wrapped means the new name equals the reference name: 99.jpg becomes 00.jpg, which wraps
    // from reference 00.jpg but merely advances from 50.jpg. A name without digits comes out
    // unchanged and so wraps at once.
    NameAdvance advance;
    bool stays_open; ///< Whether the sequence still offers names after the save's advance.
    std::int32_t status; ///< What the save's advance returns.
};

// The silent advance says by itself where the sequence ends, and the advance of a save
// marks it exhausted there, printing only when the carry fails.
TEST(NextFileName, TheSilentAdvanceSaysWhereTheSequenceEnds)
{
    // A wrap and a failed carry both close the sequence, but only the failed carry returns -1, so
    // the status alone doesn't show that the names have run out.
    const std::vector<AdvanceCase> cases = {
        { "out000.jpg", "out000.jpg", "out001.jpg", NameAdvance::advanced, true, 0 },
        { "out998.jpg", "out000.jpg", "out999.jpg", NameAdvance::advanced, true, 0 },
        { "out999.jpg", "out000.jpg", "out999.jpg", NameAdvance::carry_failed, false, -1 },
        { "99.jpg", "00.jpg", "00.jpg", NameAdvance::wrapped, false, 0 },
        { "99.jpg", "50.jpg", "00.jpg", NameAdvance::advanced, true, 0 },
        { "49.jpg", "50.jpg", "50.jpg", NameAdvance::wrapped, false, 0 },
        { "frame", "frame", "frame", NameAdvance::wrapped, false, 0 },
        { "run9/pic.jpg", "run1/pic.jpg", "run9/pic.jpg", NameAdvance::carry_failed, false, -1 },
    };
    for (const AdvanceCase& advance_case : cases) {
        SCOPED_TRACE(advance_case.name + " from " + advance_case.reference_name);
        FileName reference_name;
        std::strcpy(reference_name, advance_case.reference_name.c_str());
        FileName silent;
        std::strcpy(silent, advance_case.name.c_str());
        // Both functions change the name in place, so each needs its own copy of the starting
        // name.
        FileName saved;
        std::strcpy(saved, advance_case.name.c_str());
        NameSequence sequence = NameSequence::open;

        const NameAdvance advance = advance_name(silent, reference_name);
        const std::int32_t result = next_file_name(saved, reference_name, sequence);

        EXPECT_EQ(advance, advance_case.advance);
        EXPECT_EQ(std::string(silent), advance_case.next_name);
        EXPECT_EQ(std::string(saved), advance_case.next_name);
        EXPECT_EQ(sequence == NameSequence::open, advance_case.stays_open);
        EXPECT_EQ(result, advance_case.status);

        // A sequence that has run out stays so, whatever the next advance gives.
        std::strcpy(saved, advance_case.name.c_str());
        // Rows such as out000.jpg, whose advance succeeds, matter most here: a successful step
        // must not reopen the sequence.
        sequence = NameSequence::exhausted;
        next_file_name(saved, reference_name, sequence);
        EXPECT_EQ(sequence, NameSequence::exhausted);
    }
}

} // namespace
