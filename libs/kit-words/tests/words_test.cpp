/*
 * Exercises loading a product's tables, looking texts up and parsing a table. load_words picks a
 * language and returns its base and supplement tables; translate then tries the supplement, the
 * base and finally the key itself, while translate_base leaves out the supplement. Whatever text
 * is found is then filled with the arguments. The lookups run on the embedded "vobi" tables, so
 * changing their wording or size can break expectations here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit-words/words.hpp"

namespace {

using kit::words::load_words;
using kit::words::parse_table;
using kit::words::PlaceholderArg;
using kit::words::translate;
using kit::words::translate_base;

// Turns a braced list into the vector that translate takes, keeping such calls distinct from those
// that pass one argument as it stands.
std::vector<PlaceholderArg> args(std::initializer_list<PlaceholderArg> list) { return list; }

// Nothing is normalized: a different case, a region suffix, an underscore or a leading space each
// lead to English, as does an empty code.
TEST(LoadWords, ChoosesOnlyExactTableCodes) {
    const struct {
        const char* asked;
        const char* chosen;
    } cases[] = {
        {"de", "de"},    {"en", "en"},    {"zh-Hant", "zh-Hant"}, {"zh-Hans", "zh-Hans"},
        {"DE", "en"},    {"de-DE", "en"}, {"zh", "en"},           {"zh_TW", "en"},
        {"pt-BR", "en"}, {"", "en"},      {" de", "en"},          {"zh-hant", "en"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_words("vobi", c.asked).language, c.chosen) << c.asked;
    }
}

TEST(LoadWords, ProductSetHasBothTables) {
    const auto en = load_words("vobi", "en");
    EXPECT_EQ(en.base.size(), 745u);
    EXPECT_EQ(en.supplement.size(), 82u);
}

// The set name is matched whole, so "vobiX" finds nothing. The language asked for is kept even
// though both tables are empty, and the key is still formatted as a template.
TEST(LoadWords, UnknownAndForeignSetsGiveEmptyTables) {
    for (const char* set : {"abcd", "zelk", "", "vobiX"}) {
        const auto words = load_words(set, "de");
        EXPECT_EQ(words.language, "de") << set;
        EXPECT_TRUE(words.base.empty()) << set;
        EXPECT_TRUE(words.supplement.empty()) << set;
        EXPECT_EQ(translate(words, "Open at Login"), "Open at Login");
        EXPECT_EQ(translate(words, "Call on %@", args({"Monday"})), "Call on Monday");
    }
}

TEST(Translate, EnglishSupplementThenBaseThenKey) {
    const auto en = load_words("vobi", "en");
    EXPECT_EQ(translate(en, "Open at Login"), "Open at Login");
    EXPECT_EQ(translate_base(en, "Open at Login"), "Open at Login");
    EXPECT_EQ(translate(en, "Open Settings"), "Open Settings");
    EXPECT_EQ(translate(en, "This Mac"), "This PC");
    EXPECT_EQ(translate(en, "NEVER IN %@", args({"Zoom"})), "Never in Zoom");
    EXPECT_EQ(translate(en, "Untitled call"), "Untitled call");
    EXPECT_EQ(translate(en, "Synced with %@ %@ ago", args({"Pixel", "5 min"})), "Synced with Pixel 5 min ago");
    EXPECT_EQ(translate(en, "step %d of %d", args({std::int64_t{2}, std::int64_t{5}})), "step 2 of 5");
    // Not in any table: the key itself, formatted like a found template.
    EXPECT_EQ(translate(en, "Hello %@", args({"Ann"})), "Hello Ann");
    EXPECT_EQ(translate(en, "Hello %@"), "Hello %@");
    // With no arguments the template is returned untouched, so "%%" keeps both signs. One
    // argument, even an unused one, turns formatting on and gives "100%".
    EXPECT_EQ(translate(en, "100%%"), "100%%");
    EXPECT_EQ(translate(en, "100%%", args({"x"})), "100%");
    // One argument, given as it stands.
    EXPECT_EQ(translate(en, "NEVER IN %@", "Zoom"), "Never in Zoom");
    // The single argument fills the first "%d"; the second has none left and stays.
    EXPECT_EQ(translate(en, "step %d of %d", std::int64_t{2}), "step 2 of %d");
}

TEST(Translate, SupplementValueWithoutPlaceholderIgnoresArgument) {
    const auto en = load_words("vobi", "en");
    const std::string key =
        "In System Settings, Privacy & Security, %@: turn on Vobi. If Vobi is not in the list, "
        "add it with +.";
    EXPECT_EQ(translate(en, key, args({"Microphone"})),
              "In Settings, on the Microphone page, turn on “Let desktop apps access your "
              "microphone”.");
    // The base text keeps the specifier, so the same argument does appear here.
    EXPECT_EQ(translate_base(en, key, args({"Microphone"})),
              "In System Settings, Privacy & Security, Microphone: turn on Vobi. If Vobi is not "
              "in the list, add it with +.");
}

// A miss is not an error: the key comes back unchanged, so a wrong case or three dots in place of
// "…" shows up only as untranslated text.
TEST(Translate, NearMissKeysAreNotFound) {
    const auto en = load_words("vobi", "en");
    EXPECT_EQ(translate(en, "open at login"), "open at login");
    EXPECT_EQ(translate(en, "Settings..."), "Settings...");
    EXPECT_EQ(translate(en, "OPEN AT LOGIN"), "OPEN AT LOGIN");
}

TEST(ParseTable, AcceptsOnlyObjectsOfStrings) {
    const auto ok = parse_table(R"({"b": "2", "a": "1", "ab": "3"})");
    ASSERT_TRUE(ok.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : *ok) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));

    // The empty text and the unclosed object are broken JSON; the others are valid JSON of the
    // wrong shape. Both kinds must come back as an error with the same prefix.
    for (const char* bad :
         {"", "[]", "\"text\"", R"({"a": 1})", R"({"a": null})", "{\"a\": \"1\"", R"({"a": ["x"]})"}) {
        const auto result = parse_table(bad);
        ASSERT_FALSE(result.has_value()) << bad;
        EXPECT_TRUE(result.error().starts_with("kit-words: ")) << result.error();
    }
}

TEST(ParseTable, ByteOrderPutsPrefixFirstAndUpperBeforeLower) {
    const auto table = parse_table(R"({"ab": "", "a": "", "B": "", "é": "", "z": ""})");
    ASSERT_TRUE(table.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : *table) keys.push_back(key);
    // Keys compare as unsigned UTF-8 bytes: "B" is 0x42, "a" 0x61, "z" 0x7A, and "é" starts with
    // 0xC3, so it comes last.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "z", "é"}));
}

}  // namespace
