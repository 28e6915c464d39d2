/*
 * Looks up interface texts by key and fills in their placeholders. load_words picks a language,
 * finds the embedded JSON texts for it and parses them into two tables, which the translate
 * functions then search. The supplement is asked before the base table, and a key found in neither
 * serves as its own text. Lookups therefore always produce a string, even when a table could not
 * be loaded.
 */
#include "kit-words/words.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "embedded_tables.hpp"

namespace kit::words {
namespace {

// The match is exact, and an unknown language becomes English. The returned view refers to the
// language table, not to the argument.
std::string_view choose_language(std::string_view language) {
    const auto* found = std::ranges::find(kTableLanguages, language);
    return found != std::end(kTableLanguages) ? *found : std::string_view("en");
}

// A missing text and one that does not parse both give an empty table, so the error message from
// parse_table is dropped here and lookups fall through to the next source.
Table load_table(std::string_view set_key, TableKind kind, std::string_view language) {
    const auto text = embedded_table_text(set_key, kind, language);
    if (!text) return {};
    auto table = parse_table(*text);
    return table ? std::move(*table) : Table{};
}

std::string fill(std::string_view tpl, std::span<const PlaceholderArg> args) {
    // Without arguments the template is shown as written, "%%" included.
    if (args.empty()) return std::string(tpl);
    return format_placeholders(tpl, args);
}

// The pointer leads into the table and is valid only while that entry exists; nullptr means the
// key is absent. An entry with an empty text counts as found.
const std::string* find(const Table& table, std::string_view key) {
    const auto it = table.find(key);
    return it != table.end() ? &it->second : nullptr;
}

}  // namespace

std::optional<std::string_view> embedded_table_text(std::string_view set_key, TableKind kind,
                                                    std::string_view language) {
    // Only the product's set carries texts; the foreign set is accepted by
    // load_words but none of its tables are part of this program.
    if (set_key != kProductSet) return std::nullopt;
    for (const auto& table : detail::embedded_tables()) {
        if (table.kind == kind && table.language == language) return table.text;
    }
    return std::nullopt;
}

// The result is all or nothing: one value that is not a string rejects the whole table, including
// the entries already read.
std::expected<Table, std::string> parse_table(std::string_view text) {
    nlohmann::json json;
    // The parser reports bad syntax by throwing; the exception is turned into an error value so
    // that it does not reach callers.
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("kit-words: table does not parse: ") + e.what());
    }
    if (!json.is_object()) return std::unexpected(std::string("kit-words: table is not an object"));
    Table table;
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) {
            return std::unexpected("kit-words: value of \"" + key + "\" is not a string");
        }
        table.insert_or_assign(key, value.get<std::string>());
    }
    return table;
}

Words load_words(std::string_view set_key, std::string_view language) {
    Words words;
    words.language = std::string(choose_language(language));
    // Uses the language chosen above, not the argument, so both tables and the recorded language
    // agree.
    words.base = load_table(set_key, TableKind::base, words.language);
    words.supplement = load_table(set_key, TableKind::supplement, words.language);
    return words;
}

std::string translate(const Words& words, std::string_view key, std::span<const PlaceholderArg> args) {
    if (const auto* text = find(words.supplement, key)) return fill(*text, args);
    return translate_base(words, key, args);
}

std::string translate(const Words& words, std::string_view key, PlaceholderArg one) {
    const PlaceholderArg args[] = {std::move(one)};
    return translate(words, key, args);
}

// Skips the supplement, for callers that want the base wording. A missing key is still treated as
// a template: "%d files" with the argument 3 gives "3 files".
std::string translate_base(const Words& words, std::string_view key, std::span<const PlaceholderArg> args) {
    if (const auto* text = find(words.base, key)) return fill(*text, args);
    return fill(key, args);
}

}  // namespace kit::words
