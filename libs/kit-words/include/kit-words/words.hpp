#pragma once
// Translation tables compiled into the programs and their lookup. Every key
// is the English source text; a lookup falls back from the supplementary
// table (PC wording) to the base table to the key itself, so it never fails.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit-words/placeholders.hpp"

namespace kit::words {

// Keys in plain byte-wise order (a prefix sorts first).
using Table = std::map<std::string, std::string, std::less<>>;

// The ten table languages, in ascending byte order.
inline constexpr std::string_view kTableLanguages[] = {"de", "en", "es", "fr",      "it",
                                                       "ja", "ko", "pt", "zh-Hans", "zh-Hant"};

// The product's table set.
inline constexpr std::string_view kProductSet = "vobi";
// The set of another application: accepted, carried without texts.
inline constexpr std::string_view kForeignSet = "zelk";

// The loaded tables of one language; never changed after loading.
struct Words {
    std::string language;  // the table language actually chosen
    Table base;
    Table supplement;
};

// Chooses the language (exactly one of the ten codes, else "en") and loads
// that language's tables of the set. Never fails: an unknown set or a table
// that does not parse gives empty maps.
Words load_words(std::string_view set_key, std::string_view language);

// Supplementary table, then base table, then the key; the chosen template is
// filled with the arguments when there are any, and returned untouched when
// there are none.
std::string translate(const Words& words, std::string_view key, std::span<const PlaceholderArg> args = {});
// The same for a template of one argument, the commonest kind.
std::string translate(const Words& words, std::string_view key, PlaceholderArg one);

// The same without the supplementary table.
std::string translate_base(const Words& words, std::string_view key, std::span<const PlaceholderArg> args = {});

// Reads one table text: a JSON object whose values are all strings.
std::expected<Table, std::string> parse_table(std::string_view text);

// Which of the two tables of a set.
enum class TableKind { base, supplement };

// The stored text of one embedded table, when the program carries it.
std::optional<std::string_view> embedded_table_text(std::string_view set_key, TableKind kind,
                                                    std::string_view language);

}  // namespace kit::words
