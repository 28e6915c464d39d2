/*
 * Pins down the text rules that speaker naming rests on, with literal inputs and exact results.
 * The expectations climb from Unicode trimming and comparison, through grapheme-aligned search and
 * word splitting, to telling real names from placeholders and sorting speaker labels, and end with
 * evidence sentences filled in from a translation table. The tests share no state, so they pass or
 * fail independently.
 */
#include "vobi-core/naming/naming_text.hpp"
#include "../src/naming_detail.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace vobi {
namespace {

using Words = std::vector<std::string>;

TEST(NamingText, HelpersOfTheTextLayer) {
    EXPECT_EQ(trim_unicode_space("\u200B Anna\u3000"), "Anna");
    EXPECT_EQ(trim_unicode_space("\u00A0"), "");
    EXPECT_TRUE(text_eq_nfc("\u00E9", "e\u0301"));
    EXPECT_FALSE(text_eq_nfc("ABC", "abc"));
    // The last Σ becomes σ, not the word-final ς: lowering looks at one character at a time,
    // without context. One character may still grow into two, as İ does below.
    EXPECT_EQ(lowercase_chars("ΣΟΦΟΣ"), "σοφοσ");
    EXPECT_EQ(lowercase_chars("\u0130X"), "i\u0307x");
}

TEST(NamingText, GraphemeAwarePrefixAndSearch) {
    EXPECT_TRUE(starts_with_nfc("speaker 2", "speaker"));
    EXPECT_FALSE(starts_with_nfc("speak", "speaker"));
    // The accent fuses with the final r into one grapheme, so the prefix would end inside a
    // character and does not count.
    EXPECT_FALSE(starts_with_nfc("speaker\u0301 x", "speaker"));
    EXPECT_TRUE(starts_with_nfc("caf\u00E9 noir", "cafe\u0301"));
    EXPECT_EQ(find_grapheme_aligned("an unknown caller", "unknown"), 3U);
    EXPECT_EQ(find_grapheme_aligned("unknowns", "unknown"), 0U);
    EXPECT_FALSE(find_grapheme_aligned("unknown\u0301", "unknown"));
    // Offsets are in bytes: 7 for the accented word's letters, 2 for the accent, 1 for the space,
    // giving 10.
    EXPECT_EQ(find_grapheme_aligned("unknown\u0301 unknown", "unknown"), 10U);
    EXPECT_EQ(grapheme_count("a\r\nb"), 3U);
    EXPECT_EQ(grapheme_count("abc"), 3U);
    EXPECT_EQ(grapheme_count("e\u0301a"), 2U);
}

TEST(NamingText, NameWords) {
    // An ASCII apostrophe vanishes and joins its neighbours, while the typographic one in the next
    // case splits the word.
    EXPECT_EQ(name_words("Rock'n'Roll, 2nd-best"), (Words{"rocknroll", "2nd", "best"}));
    EXPECT_EQ(name_words("Rock\u2019n\u2019Roll, 2nd-best"), (Words{"rock", "n", "roll", "2nd", "best"}));
    EXPECT_EQ(name_words("Hello, HELLO  Zoë"), (Words{"hello", "hello", "zoë"}));
    EXPECT_EQ(name_words("' -- '"), Words{});
}

TEST(NamingText, RealNames) {
    const std::pair<std::string_view, bool> cases[] = {
        {"  Unknown ", false},
        {"N/A", false},
        {"NA", false},
        {"?", false},
        {"Me", false},
        {"Nobody", false},
        {"Not Mentioned", false},
        {"Speaker 3", false},
        {"speakers", false},
        {"Unknown caller", false},
        {"person unknown", false},
        {"", false},
        {"\u00A0", false},
        {"Anna", true},
        {"Zoë", true},
        {"Mehmet", true},
        {"Naomi", true},
    };
    for (const auto& [text, real] : cases) EXPECT_EQ(is_real_name(text), real) << text;
}

TEST(NamingText, SpeakerLabelOrder) {
    EXPECT_EQ(speaker_label_key("Speaker 007").number, 7U);
    EXPECT_EQ(speaker_label_key("Speaker 7").kind, 1);
    EXPECT_EQ(speaker_label_key("Speaker +7").number, 7U);
    // This is the largest 64-bit value; one more no longer fits, and the label drops to kind 2
    // with the other texts.
    EXPECT_EQ(speaker_label_key("Speaker 18446744073709551615").kind, 1);
    EXPECT_EQ(speaker_label_key("Speaker 18446744073709551616").kind, 2);
    EXPECT_EQ(speaker_label_key("Speaker ").kind, 2);
    EXPECT_EQ(speaker_label_key("Speaker +").kind, 2);
    EXPECT_EQ(speaker_label_key("Speaker -1").kind, 2);
    EXPECT_EQ(speaker_label_key("Me").kind, 0);
    EXPECT_EQ(speaker_label_key("me").kind, 2);
    // Both 2s have the same number and std::sort is not stable, so the comparator itself must
    // break the tie, putting "02" first.
    std::vector<std::string> labels{"Guest", "Speaker 10", "Speaker 2", "Me", "Speaker 02"};
    std::sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return speaker_label_less(a, b); });
    EXPECT_EQ(labels, (Words{"Me", "Speaker 02", "Speaker 2", "Speaker 10", "Guest"}));
}

TEST(NamingText, EvidenceInTheUsersLanguage) {
    kit::words::Words words;
    words.base["Captions in %@ said %@"] = "Sous-titres de %@ : %@";
    EXPECT_EQ(evidence_text({"Captions in %@ said %@", {"Zoom", "Anna"}}, words), "Sous-titres de Zoom : Anna");
    // The table lacks this sentence, so the English is used; the empty argument still consumes its
    // placeholder, leaving two spaces.
    EXPECT_EQ(evidence_text({"Spoke while %@ showed %@ speaking", {"", "Bob"}}, words),
              "Spoke while  showed Bob speaking");
    EXPECT_EQ(evidence_text({"Known voice", {}}, {}), "Known voice");
}

}  // namespace
}  // namespace vobi
