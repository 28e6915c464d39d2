/*
 * Checks by table that fold_name trims a name, joins runs of whitespace into one space, and drops
 * case and accents.
 */
#include "vobi-core/records/text_helpers.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vobi;

TEST(FoldName, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The folding is not a full compatibility one: the fi ligature and sharp s stay, and a last
    // capital sigma becomes the ordinary small one. A Hangul syllable comes out as its separate
    // letters.
    for (const Case& c : std::initializer_list<Case>{
             {"", ""},
             {" \t\u3000 ", ""},
             {"  Zo\u00EB   Smith\t", "zoe smith"},
             {"Zoe\u0308", "zoe"},
             {"\u00C5ngstr\u00F6m", "angstrom"},
             {"\u01C4", "\u01C6"},
             {"\uFB01", "\uFB01"},
             {"\u0130stanbul", "istanbul"},
             {"\u03A3\u039F\u03A3", "\u03C3\u03BF\u03C3"},
             {"Stra\u00DFe", "stra\u00DFe"},
             {"\uFF21", "\uFF41"},
             {"\uD55C", "\u1112\u1161\u11AB"},
             {"Jos\u00E9 Garc\u00EDa", "jose garcia"},
         }) {
        EXPECT_EQ(fold_name(c.in), c.out) << c.in;
    }
}

}  // namespace
