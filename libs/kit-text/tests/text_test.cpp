#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include "kit-text/text.hpp"

namespace kt = kit::text;

TEST(Utf8, ValidationAndDecoding) {
    EXPECT_TRUE(kt::valid_utf8(""));
    EXPECT_TRUE(kt::valid_utf8("h\xC3\xA9llo \xE2\x96\x81 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(kt::valid_utf8("\xC3"));              // truncated
    EXPECT_FALSE(kt::valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(kt::valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(kt::valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF

    EXPECT_EQ(kt::code_points("a\xC3\xA9\xE2\x96\x81"), (std::vector<char32_t>{U'a', 0xE9, 0x2581}));
    // Bad bytes decode as U+FFFD and never stall the walk.
    EXPECT_EQ(kt::code_points("a\xFF"
                              "b\xC3"),
              (std::vector<char32_t>{U'a', 0xFFFD, U'b', 0xFFFD}));

    std::string out;
    kt::append_utf8(out, 0x2581);
    kt::append_utf8(out, 0xD800);
    EXPECT_EQ(out, "\xE2\x96\x81\xEF\xBF\xBD");
}

TEST(Case, FullLowerCasing) {
    EXPECT_EQ(kt::lower("HeLLo \xC3\x89T\xC3\x89"), "hello \xC3\xA9t\xC3\xA9");
    // Final sigma in context: ΟΔΟΣ -> οδος with a final ς.
    EXPECT_EQ(kt::lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
    // İ has a two-character lower case.
    EXPECT_EQ(kt::lower("\xC4\xB0"), "i\xCC\x87");
    EXPECT_EQ(kt::lower_char(0x130), (std::u32string{U'i', 0x307}));
    EXPECT_EQ(kt::lower_char(U'A'), U"a");
    EXPECT_EQ(kt::lower_char(0x3A3), std::u32string(1, 0x3C3));  // no context: plain sigma
    EXPECT_EQ(kt::lower("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Classes, AlphabeticNumericWhiteSpace) {
    EXPECT_TRUE(kt::is_alphabetic(U'a'));
    EXPECT_TRUE(kt::is_alphabetic(0xE9));
    EXPECT_TRUE(kt::is_alphabetic(0xAA));
    EXPECT_TRUE(kt::is_alphabetic(0x439));  // й
    EXPECT_FALSE(kt::is_alphabetic(U'1'));
    EXPECT_FALSE(kt::is_alphabetic(0x2581));
    EXPECT_TRUE(kt::is_numeric(U'7'));
    EXPECT_TRUE(kt::is_numeric(0xB2));    // superscript two (No)
    EXPECT_TRUE(kt::is_numeric(0x2167));  // roman numeral eight (Nl)
    EXPECT_FALSE(kt::is_numeric(U'x'));
    EXPECT_TRUE(kt::is_white_space(0x3000));
    EXPECT_FALSE(kt::is_white_space(0x200B));
    // The ASCII answers are ICU's White_Space too (0x1C..0x1F are not).
    for (char32_t c = 0; c < 0x80; ++c)
        EXPECT_EQ(kt::is_white_space(c), u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0)
            << static_cast<int>(c);
    EXPECT_EQ(kt::trim_white_space("\xE3\x80\x80 en_US \t"), "en_US");
    EXPECT_EQ(kt::trim_white_space("   "), "");
}

TEST(Segmentation, GraphemesAndNormalization) {
    // e + combining acute, a flag of two regional indicators, a plain letter.
    const std::string text = "e\xCC\x81\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7x";
    const auto g = kt::graphemes(text);
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0], "e\xCC\x81");
    EXPECT_EQ(g[2], "x");
    EXPECT_TRUE(kt::graphemes("").empty());

    EXPECT_EQ(kt::nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(kt::nfd("\xC3\xA9"), "e\xCC\x81");
    EXPECT_EQ(kt::nfc("ok"), "ok");
}

// The one ASCII case rule of protocol words, digests and labels: only A-Z
// fold; other bytes, UTF-8 ones included, stand for themselves.
TEST(AsciiCase, LowerAndCompare) {
    EXPECT_EQ(kt::ascii_lower("Content-LENGTH: 5 \xC3\x89t\xC3\xA9"), "content-length: 5 \xC3\x89t\xC3\xA9");
    EXPECT_EQ(kt::ascii_lower('Z'), 'z');
    EXPECT_EQ(kt::ascii_lower('['), '[');
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"Speaker", "sPEAKER", true},
        {"ABCDEF0123", "abcdef0123", true},
        {"me", "me ", false},
        {"@", "`", false},  // the bytes just below 'A' and 'a'
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(kt::ascii_iequal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}
