/*
 * Pins down which bracketed speaker labels become plain words and which text stays as it is.
 */
#include "vobi-core/records/bracket_labels.hpp"

#include <gtest/gtest.h>

namespace {

TEST(BracketLabels, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Padding and leading zeros go, so "[ Speaker 02 ]" gives "Speaker 2", while 0 and 12345 are
    // left alone. In "[[me]" only the inner mark is replaced and the outer bracket stays.
    const Case cases[] = {
        {"[me] will send it", "Me will send it"},
        {"ask [ Speaker 02 ]", "ask Speaker 2"},
        {"[SPEAKER3] agreed", "Speaker 3 agreed"},
        {"[Speaker 0]", "[Speaker 0]"},
        {"[Speaker 12345]", "[Speaker 12345]"},
        {"[[me]", "[Me"},
        {"[note] Speaker 4", "[note] Speaker 4"},
        {"no closing [me", "no closing [me"},
        {"x[me]y", "xMey"},
        {"[ME]", "Me"},
        {"[speaker     7]", "Speaker 7"},
        {"[\u00a0me\u3000] caf\u00e9", "Me caf\u00e9"},
        {"[speaker 7a]", "[speaker 7a]"},
        {"[speaker]", "[speaker]"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(vobi::strip_bracket_marks(c.in), c.out) << c.in;
}

}  // namespace
