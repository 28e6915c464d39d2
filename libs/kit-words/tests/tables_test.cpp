// Invariants of the embedded translation tables, over every table present.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit-words/words.hpp"

namespace {

using kit::words::embedded_table_text;
using kit::words::kTableLanguages;
using kit::words::load_words;
using kit::words::parse_table;
using kit::words::Table;
using kit::words::TableKind;
using kit::words::translate;
using kit::words::translate_base;

// All ten languages are carried, each with both tables.
constexpr bool kAllLanguagesRequired = true;

// A language counts as present when either table exists. One that carries a single table is
// therefore still listed, and the test for both tables can report the gap. The order is that of
// kTableLanguages.
std::vector<std::string_view> present_languages() {
    std::vector<std::string_view> present;
    for (const auto language : kTableLanguages) {
        if (embedded_table_text("vobi", TableKind::base, language) ||
            embedded_table_text("vobi", TableKind::supplement, language)) {
            present.push_back(language);
        }
    }
    return present;
}

// A missing text and one that does not parse both come back as an empty table. Loops over such a
// table run no checks, so the presence and parse tests are the ones that report these cases.
Table table_of(TableKind kind, std::string_view language) {
    const auto text = embedded_table_text("vobi", kind, language);
    if (!text) return {};
    auto table = parse_table(*text);
    return table ? std::move(*table) : Table{};
}

// Drops the values, so tables of different languages can be compared by their keys alone.
std::set<std::string> keys_of(const Table& table) {
    std::set<std::string> keys;
    for (const auto& [key, value] : table) keys.insert(key);
    return keys;
}

// The arguments a template uses, as (index, conversion) pairs, read with the
// formatter's rules; anything but "%@", "%d", their positional forms and
// "%%" is reported as a stray specifier.
struct Placeholders {
    // Indexes count from 0. A multiset keeps repeats, so using one argument twice differs from
    // using it once.
    std::multiset<std::pair<std::size_t, char>> used;
    std::vector<std::string> strays;
    bool positional = false;
    // Counted from 1 as written in the text, unlike the indexes in used.
    std::vector<std::size_t> positions_in_order;  // positions as they appear
};

// Scans left to right; plain specifiers are numbered by a counter that positional ones do not
// move. "%@ of %@" and "%2$@ of %1$@" both give the pairs (0, @) and (1, @) in used, so a
// translation may reorder its arguments and still compare equal. Only positions_in_order tells the
// two apart.
Placeholders placeholders_of(std::string_view text) {
    Placeholders result;
    std::size_t counter = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // Both signs are skipped together; otherwise the second one in "%%d" would be read as the
        // start of "%d".
        if (i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t position = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            position = position * 10 + static_cast<std::size_t>(text[j] - '0');
            ++j;
        }
        // Digits are accepted only as a position: a "$" and then "@" or "d" must follow, and the
        // number must be at least 1. A width as in "%5d" and the position in "%0$@" both end up
        // among the strays.
        if (j > i + 1) {
            if (j + 1 < text.size() && text[j] == '$' && position >= 1 && (text[j + 1] == '@' || text[j + 1] == 'd')) {
                // Shifted to count from 0 so that it matches the counter of plain specifiers:
                // "%2$@" is stored as (1, @).
                result.used.insert({position - 1, text[j + 1]});
                result.positional = true;
                result.positions_in_order.push_back(position);
                // Stops on the conversion letter; the loop's own increment then steps past it.
                i = j + 1;
                continue;
            }
            // Takes the digits and up to two characters after them, and substr shortens this at
            // the end of the text. The index stays on the percent sign, so the scan goes on with
            // the very next character.
            result.strays.emplace_back(text.substr(i, j + 2 - i));
            continue;
        }
        if (j < text.size() && (text[j] == '@' || text[j] == 'd')) {
            result.used.insert({counter++, text[j]});
            i = j;
            continue;
        }
        // Also reached by a percent sign that ends the text, where substr yields just "%". A
        // literal percent sign therefore has to be written "%%" in the tables.
        result.strays.emplace_back(text.substr(i, 2));
    }
    return result;
}

// The stored form: one member per line, two spaces of indentation, keys in
// ascending byte order, a line feed after the closing brace.
std::string canonical_text(const Table& table) {
    // The order comes from iterating the table, which the byte-order test of parse_table covers.
    // An empty table would give an opening brace, a blank line and a closing brace.
    std::string out = "{\n";
    bool first = true;
    for (const auto& [key, value] : table) {
        // The comma goes before every member but the first, so none is left before the closing
        // brace.
        if (!first) out += ",\n";
        first = false;
        out += "  " + nlohmann::json(key).dump() + ": " + nlohmann::json(value).dump();
    }
    out += "\n}\n";
    return out;
}

TEST(Tables, EnglishIsPresentAndEveryPresentLanguageHasBothTables) {
    const auto present = present_languages();
    // Stops the test if English is missing, since the other languages are measured against its
    // keys and placeholders.
    ASSERT_NE(std::ranges::find(present, "en"), present.end());
    if (kAllLanguagesRequired) {
        EXPECT_EQ(present.size(), std::size(kTableLanguages));
    }
    for (const auto language : present) {
        EXPECT_TRUE(embedded_table_text("vobi", TableKind::base, language)) << language;
        EXPECT_TRUE(embedded_table_text("vobi", TableKind::supplement, language)) << language;
    }
}

TEST(Tables, StoredTextIsCanonicalAndParses) {
    for (const auto language : present_languages()) {
        for (const auto kind : {TableKind::base, TableKind::supplement}) {
            const auto text = embedded_table_text("vobi", kind, language);
            ASSERT_TRUE(text) << language;
            const auto table = parse_table(*text);
            // Must stop here on failure, because the next check dereferences the result. The error
            // text is read only when the assertion fails.
            ASSERT_TRUE(table.has_value()) << language << ": " << table.error();
            // A repeated key or a member out of byte order changes the text.
            EXPECT_EQ(canonical_text(*table), *text) << language;
        }
    }
}

// With value equal to key, a lookup that finds an English base entry and one that falls back to
// the key read the same. The counts are exact, so adding or removing a key means updating them.
TEST(Tables, EnglishBaseValuesAreTheirKeys) {
    const auto base = table_of(TableKind::base, "en");
    ASSERT_EQ(base.size(), 745u);
    for (const auto& [key, value] : base) EXPECT_EQ(value, key);
    std::size_t with_number = 0;
    std::size_t with_ellipsis = 0;
    for (const auto& [key, value] : base) {
        // Counts keys, not specifiers: "step %d of %d" adds one.
        if (key.find("%d") != std::string::npos) ++with_number;
        if (key.find("…") != std::string::npos) ++with_ellipsis;
    }
    EXPECT_EQ(with_number, 4u);
    EXPECT_EQ(with_ellipsis, 36u);
}

TEST(Tables, EnglishSupplementIsPcWording) {
    const auto base = table_of(TableKind::base, "en");
    const auto supplement = table_of(TableKind::supplement, "en");
    ASSERT_EQ(supplement.size(), 82u);
    std::vector<std::string> unchanged;
    for (const auto& [key, value] : supplement) {
        EXPECT_TRUE(base.contains(key)) << key;
        if (key == value) unchanged.push_back(key);
    }
    // The list is in the table's byte order, where "Open Settings" precedes "Open at Login"
    // because "S" sorts before "a". An entry unchanged in English can still matter elsewhere:
    // "Settings…" is "Paramètres…" in the French supplement but "Réglages…" in the base.
    EXPECT_EQ(unchanged, (std::vector<std::string>{"Open Settings", "Open at Login", "Settings…"}));
}

// The programs run on Linux: no supplement text may send the user to
// another system's wording, and the start-at-login switch reads as the
// base table has it in every language.
TEST(Tables, SupplementNamesNoOtherSystem) {
    for (const auto language : present_languages()) {
        const auto base = table_of(TableKind::base, language);
        const auto supplement = table_of(TableKind::supplement, language);
        for (const auto& [key, value] : supplement) {
            // Looks at values only and is case-sensitive.
            EXPECT_EQ(value.find("Windows"), std::string::npos) << language << ": " << key << " -> " << value;
        }
        // at() throws if either table lacks the key, which fails the test as well.
        EXPECT_EQ(supplement.at("Open at Login"), base.at("Open at Login")) << language;
    }
}

// Whole sets are compared, so a missing key and an extra one both fail.
TEST(Tables, AllLanguagesHaveTheSameKeys) {
    const auto en_base = keys_of(table_of(TableKind::base, "en"));
    const auto en_supplement = keys_of(table_of(TableKind::supplement, "en"));
    for (const auto language : present_languages()) {
        EXPECT_EQ(keys_of(table_of(TableKind::base, language)), en_base) << language;
        EXPECT_EQ(keys_of(table_of(TableKind::supplement, language)), en_supplement) << language;
    }
}

TEST(Tables, TranslationsKeepEveryPlaceholder) {
    // For the supplement the English value is the reference, not the key. One System Settings key
    // holds "%@" while its English value has none, so its translations must have none either.
    const auto en_supplement = table_of(TableKind::supplement, "en");
    for (const auto language : present_languages()) {
        for (const auto& [key, value] : table_of(TableKind::base, language)) {
            const auto want = placeholders_of(key);
            const auto got = placeholders_of(value);
            // Keys use plain forms, so the order of specifiers in the key is the order in which
            // callers pass the arguments.
            EXPECT_FALSE(want.positional) << "positional placeholder in key: " << key;
            EXPECT_TRUE(got.strays.empty()) << language << ": " << value;
            // Order is ignored but the conversion letter counts: for "step %d of %d" a value with
            // "%2$d" before "%1$d" passes, one with "%@" does not.
            EXPECT_EQ(got.used, want.used) << language << ": " << key << " -> " << value;
        }
        for (const auto& [key, value] : table_of(TableKind::supplement, language)) {
            // A supplementary value follows the placeholders of the English
            // PC wording, which may drop one the key has.
            const auto want = placeholders_of(en_supplement.at(key));
            const auto got = placeholders_of(value);
            EXPECT_TRUE(got.strays.empty()) << language << ": " << value;
            EXPECT_EQ(got.used, want.used) << language << ": " << key << " -> " << value;
        }
    }
}

TEST(Tables, TextsAreNonEmptyAndKeepTheEllipsis) {
    for (const auto language : present_languages()) {
        for (const auto kind : {TableKind::base, TableKind::supplement}) {
            for (const auto& [key, value] : table_of(kind, language)) {
                EXPECT_FALSE(value.empty()) << language << ": " << key;
                // Three ASCII dots are refused because the tables use the single character "…".
                EXPECT_EQ(value.find("..."), std::string::npos) << language << ": " << value;
            }
        }
    }
}

TEST(Tables, PositionalFormsWhereALanguageReordersArguments) {
    // Key, languages that put the second argument first, languages that
    // write positions in the English order. All others use plain forms.
    const std::vector<std::tuple<std::string, std::set<std::string>, std::set<std::string>>> keys = {
        {"%@ calls, the last on %@", {}, {"de", "es", "fr", "it", "ja", "ko", "pt", "zh-Hans", "zh-Hant"}},
        {"Captions in %@ said %@", {}, {"de", "es", "fr", "it", "ja", "ko", "pt", "zh-Hans", "zh-Hant"}},
        {"First sync: %@ of %@ calls", {"ja", "ko"}, {}},
        {"Receiving %@ of %@ calls", {"ja", "ko"}, {}},
        {"Seen in a %@ call on %@", {"ja", "ko", "zh-Hans", "zh-Hant"}, {"de", "es", "fr", "it", "pt"}},
        {"Send to %@ on %@", {"ja", "ko", "zh-Hans", "zh-Hant"}, {"de", "es", "fr", "it", "pt"}},
        {"Spoke while %@ showed %@ speaking", {}, {"de", "es", "fr", "it", "ja", "ko", "pt", "zh-Hans", "zh-Hant"}},
        {"Synced with %@ %@ ago", {"de", "ja", "ko", "zh-Hans", "zh-Hant"}, {}},
        {"step %d of %d", {"ko"}, {}},
    };
    for (const auto language_view : present_languages()) {
        // The sets hold std::string and their contains() does not accept a string_view, hence the
        // copy.
        const std::string language(language_view);
        const auto base = table_of(TableKind::base, language);
        for (const auto& [key, swapped, in_order] : keys) {
            const auto got = placeholders_of(base.at(key));
            if (swapped.contains(language)) {
                // Comparing the whole list also requires both specifiers to be positional, as
                // plain ones are not recorded in it.
                EXPECT_EQ(got.positions_in_order, (std::vector<std::size_t>{2, 1})) << language << ": " << key;
            } else if (in_order.contains(language)) {
                EXPECT_EQ(got.positions_in_order, (std::vector<std::size_t>{1, 2})) << language << ": " << key;
            } else {
                // English always ends up here, since no row names it.
                EXPECT_FALSE(got.positional) << language << ": " << key;
            }
        }
    }
    // No other base key uses positional forms in any language.
    std::set<std::string> reordered;
    // A translation that newly needs positional forms must get its key listed above, or the loop
    // below fails.
    for (const auto& entry : keys) reordered.insert(std::get<0>(entry));
    for (const auto language : present_languages()) {
        for (const auto& [key, value] : table_of(TableKind::base, language)) {
            if (!reordered.contains(key)) {
                EXPECT_FALSE(placeholders_of(value).positional) << language << ": " << value;
            }
        }
    }
}

// The formatter only fills in arguments and does not choose a word form, so the singular has its
// own key with the 1 written out.
TEST(Tables, SingularAndPluralAreSeparateKeys) {
    const auto base = table_of(TableKind::base, "en");
    for (const char* key :
         {"1 call, on %@", "%@ calls, the last on %@", "And 1 left out of memory", "And %@ left out of memory",
          "Waiting for 1 recording before it", "Waiting for %@ recordings before it",
          "Recording stopped at 1 hour, the longest Vobi keeps. Your audio is kept.",
          "Recording stopped at %d hours, the longest Vobi keeps. Your audio is kept."}) {
        EXPECT_TRUE(base.contains(key)) << key;
    }
}

// Lookups through the loaded tables of each language, where the language is
// carried.
struct Lookup {
    const char* language;
    // Selects translate_base, which passes over the supplement.
    bool base_only;
    std::string key;
    std::vector<kit::words::PlaceholderArg> args;
    std::string expected;
};

// Arguments are given in the English order and the template places them: "Pixel" and "5 min"
// become "Vor 5 min mit Pixel synchronisiert" in German.
TEST(Tables, LookupsPerLanguage) {
    const std::vector<Lookup> lookups = {
        {"en", false, "Settings…", {}, "Settings…"},
        {"en", false, "Synced with %@ %@ ago", {"Pixel", "5 min"}, "Synced with Pixel 5 min ago"},
        {"de", false, "Synced with %@ %@ ago", {"Pixel", "5 min"}, "Vor 5 min mit Pixel synchronisiert"},
        {"fr", false, "Settings…", {}, "Paramètres…"},
        {"fr", true, "Settings…", {}, "Réglages…"},
        {"ko", false, "step %d of %d", {std::int64_t{2}, std::int64_t{5}}, "5단계 중 2단계"},
        {"ja", false, "First sync: %@ of %@ calls", {"3", "10"}, "最初の同期：10件中3件の通話"},
        {"de", false, "Hello %@", {"Ann"}, "Hello Ann"},
        {"zh-Hant", false, "Hello %@", {}, "Hello %@"},
    };
    const auto present = present_languages();
    for (const auto& l : lookups) {
        if (std::ranges::find(present, std::string_view(l.language)) == present.end()) continue;
        const auto words = load_words("vobi", l.language);
        EXPECT_EQ(words.language, l.language);
        const auto got = l.base_only ? translate_base(words, l.key, l.args) : translate(words, l.key, l.args);
        EXPECT_EQ(got, l.expected) << l.language << ": " << l.key;
    }
}

TEST(Tables, SupplementWinsOverBaseInEveryLanguage) {
    for (const auto language : present_languages()) {
        const auto words = load_words("vobi", language);
        for (const auto& [key, value] : words.supplement) {
            // Without arguments the text comes back unformatted, so it can be compared with the
            // raw table value even where it holds specifiers.
            EXPECT_EQ(translate(words, key), value);
            // Relies on each supplement key also being in the base table; at() throws otherwise.
            EXPECT_EQ(translate_base(words, key), words.base.at(key));
        }
    }
}

}  // namespace
