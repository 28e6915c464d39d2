/*
 * Turns environment variables, keyboard settings and free-form locale names into short lower-case
 * language codes. Names first lose their encoding and modifier, then are reduced to a text table
 * tag, a language code or a region, depending on the caller. init_process_locale collects the raw
 * names and build_locale ranks them into one list without duplicates, which process_locale keeps
 * for the life of the process. The interface language takes a separate path that reads the
 * environment on each call. Speech languages come from a setting, with the ranked process list as
 * the fallback.
 */
#include "kit-words/locale.hpp"
#include <kit-text/text.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace kit::words {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the argument, so it is valid only as long as the caller's text. A
// string of blanks gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A variable counts as set only when its value is valid UTF-8.
std::optional<std::string> env(const char* name) {
    // The value is copied at once because a later setenv may invalidate the pointer that getenv
    // returns. A variable set to nothing yields an empty string here, not nullopt, and
    // init_process_locale depends on that difference for LC_TIME.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!kit::text::valid_utf8(text)) return std::nullopt;
    return text;
}

// Treats an empty variable like an unset one, so an empty LC_ALL lets the lookup go on to
// LC_MESSAGES and LANG.
std::optional<std::string> env_non_empty(const char* name) {
    auto value = env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b". Even an empty input gives one empty piece,
// so callers may use front() without a check. The pieces are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(sep, start);
        pieces.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return pieces;
}

std::string_view cut_before_any(std::string_view s, std::string_view chars) {
    const auto at = s.find_first_of(chars);
    return at == std::string_view::npos ? s : s.substr(0, at);
}

// A repeated value keeps its first, higher-ranked position.
void push_unique(std::vector<std::string>& list, std::string value) {
    if (std::ranges::find(list, value) == list.end()) list.push_back(std::move(value));
}

// Expects a lower-case layout name. These are keyboard layout codes, not language codes: "uk" here
// means English, while "ua" gives the language code "uk". Layouts missing from the table, such as
// "ch" or "jp", yield nothing.
std::optional<std::string_view> layout_language(std::string_view layout) {
    static constexpr std::pair<std::string_view, std::string_view> kLayouts[] = {
        {"us", "en"}, {"gb", "en"}, {"uk", "en"}, {"ie", "en"}, {"au", "en"}, {"ca", "en"},
        {"fr", "fr"}, {"be", "fr"}, {"de", "de"}, {"at", "de"}, {"es", "es"}, {"latam", "es"},
        {"it", "it"}, {"pt", "pt"}, {"br", "pt"}, {"nl", "nl"}, {"pl", "pl"}, {"cz", "cs"},
        {"sk", "sk"}, {"ro", "ro"}, {"hu", "hu"}, {"se", "sv"}, {"dk", "da"}, {"fi", "fi"},
        {"no", "no"}, {"ru", "ru"}, {"ua", "uk"}, {"bg", "bg"}, {"gr", "el"},
    };
    for (const auto& [code, language] : kLayouts) {
        if (code == layout) return language;
    }
    return std::nullopt;
}

// Expects two upper-case letters. Countries such as CH, BE and CA are not in the table, so they
// add no language.
std::optional<std::string_view> region_language(std::string_view region) {
    static constexpr std::pair<std::string_view, std::string_view> kRegions[] = {
        {"FR", "fr"}, {"MC", "fr"}, {"DE", "de"}, {"AT", "de"}, {"ES", "es"}, {"MX", "es"}, {"AR", "es"}, {"CO", "es"},
        {"CL", "es"}, {"PE", "es"}, {"IT", "it"}, {"SM", "it"}, {"PT", "pt"}, {"BR", "pt"}, {"NL", "nl"}, {"PL", "pl"},
        {"CZ", "cs"}, {"SK", "sk"}, {"RO", "ro"}, {"MD", "ro"}, {"HU", "hu"}, {"SE", "sv"}, {"DK", "da"}, {"FI", "fi"},
        {"NO", "no"}, {"RU", "ru"}, {"UA", "uk"}, {"BG", "bg"}, {"GR", "el"}, {"CY", "el"}, {"JP", "ja"}, {"KR", "ko"},
        {"CN", "zh"}, {"TW", "zh"}, {"HK", "zh"}, {"US", "en"}, {"GB", "en"}, {"AU", "en"}, {"NZ", "en"}, {"IE", "en"},
    };
    for (const auto& [code, language] : kRegions) {
        if (code == region) return language;
    }
    return std::nullopt;
}

// Looks only at the region and ignores the language in front of it: " it_IT.UTF-8" becomes
// "it_IT", then "IT", then "it", and "en_DE" would give "de". A name without a separator, such as
// "C" or an empty one, yields nothing.
std::optional<std::string> time_region_language(std::string_view name) {
    const auto base = cut_before_any(trim(name), "@.");
    const auto sep = base.find_first_of("_-");
    if (sep == std::string_view::npos) return std::nullopt;
    const auto rest = base.substr(sep + 1);
    // Only the subtag right after the first separator is examined, and it must be two characters
    // long to count as a region.
    std::string region(cut_before_any(rest, "_-"));
    std::ranges::transform(region, region.begin(), upper);
    if (region.size() != 2) return std::nullopt;
    const auto language = region_language(region);
    if (!language) return std::nullopt;
    return std::string(*language);
}

// The result refers to string constants, never to the argument, so current_ui_language can return
// it after its local copy of the variable is gone.
std::string_view ui_language_of(std::string_view name) { return table_language_for_tag(name).value_or("en"); }

}  // namespace

// Blanks are not trimmed, so " de" has a three-character first piece and is refused.
// "de_AT.UTF-8@euro" is cut to "de_AT", becomes "de-AT" and gives "de".
std::optional<std::string_view> table_language_for_tag(std::string_view tag) {
    std::string text(cut_before_any(tag, "@."));
    std::ranges::replace(text, '_', '-');
    const auto pieces = split(text, '-');
    const std::string language = kit::text::ascii_lower(pieces.front());
    if (language.size() != 2) return std::nullopt;
    if (language == "zh") {
        // One matching subtag anywhere after the language selects the traditional table, whatever
        // else the tag says: "zh-Hans-HK" gives "zh-Hant" because of "hk".
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            const auto subtag = kit::text::ascii_lower(pieces[i]);
            if (subtag == "tw" || subtag == "hk" || subtag == "mo" || subtag == "hant") {
                return "zh-Hant";
            }
        }
        return "zh-Hans";
    }
    static constexpr std::string_view kSelf[] = {"de", "en", "es", "fr", "it", "ja", "ko", "pt"};
    for (const auto code : kSelf) {
        if (code == language) return code;
    }
    return std::nullopt;
}

std::string_view current_ui_language() {
    if (const auto language = env("LANGUAGE")) {
        // The first non-empty entry decides even if there is no table for it: "xx:de" gives
        // English, not German. If LANGUAGE holds only separators, the loop ends and the variables
        // below are asked.
        for (const auto piece : split(*language, ':')) {
            if (!piece.empty()) return ui_language_of(piece);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // The first non-empty variable settles the answer, so LC_ALL=C.UTF-8 gives English even
        // when LANG names German.
        if (const auto value = env_non_empty(name)) return ui_language_of(*value);
    }
    return "en";
}

// Checks only the shape, two or three ASCII letters, not whether the language is known, so "xx"
// passes. " de_DE.UTF-8 " gives "de" and "ast_ES" gives "ast", while "english" and "e1" give
// nothing.
std::optional<std::string> primary_language(std::string_view tag) {
    const auto text = trim(cut_before_any(trim(tag), "@."));
    if (text.empty()) return std::nullopt;
    const auto folded = kit::text::ascii_lower(text);
    // Must follow the removal of the encoding, so that "C.UTF-8" is recognised as the neutral
    // locale too.
    if (folded == "c" || folded == "posix") return std::nullopt;
    const auto part = cut_before_any(text, "-_:");
    if (part.empty()) return std::nullopt;
    if (part.size() < 2 || part.size() > 3 || !std::ranges::all_of(part, is_alpha)) {
        return std::nullopt;
    }
    return kit::text::ascii_lower(part);
}

std::vector<std::string> keyboard_layout_languages(std::string_view layouts) {
    std::vector<std::string> languages;
    for (const auto raw : split(layouts, ',')) {
        const auto piece = trim(raw);
        if (piece.empty()) continue;
        // Drops the variant, so both "de(nodeadkeys)" and "fr:oss" reach the table as the bare
        // layout name.
        const auto layout = cut_before_any(piece, ":(");
        if (layout.empty()) continue;
        if (const auto language = layout_language(kit::text::ascii_lower(layout))) {
            push_unique(languages, std::string(*language));
        }
    }
    return languages;
}

std::vector<std::string> keyboard_file_languages(std::string_view file_text) {
    constexpr std::string_view kKey = "XKBLAYOUT=";
    for (auto line : split(file_text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        // The match is exact: lower-case keys, blanks before "=" and commented-out lines are
        // passed over.
        if (!line.starts_with(kKey)) continue;
        auto value = line.substr(kKey.size());
        while (!value.empty() && (value.front() == '\'' || value.front() == '"')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == '\'' || value.back() == '"')) {
            value.remove_suffix(1);
        }
        auto languages = keyboard_layout_languages(value);
        // A line whose layouts are all unknown does not end the search; a later XKBLAYOUT line may
        // still supply the answer.
        if (!languages.empty()) return languages;
    }
    return {};
}

// The order of the pushes below is the ranking: a possible lead language from the keyboard, the
// preferences, the keyboard languages and last the time region. Names without a usable code, such
// as "C", are dropped first and do not influence the ranking.
ProcessLocale build_locale(std::span<const std::string> preference_names,
                           const std::optional<std::string>& first_keyboard_language,
                           std::span<const std::string> keyboard_languages,
                           const std::optional<std::string>& time_locale) {
    std::vector<std::string> p;
    for (const auto& name : preference_names) {
        if (auto code = primary_language(name)) p.push_back(std::move(*code));
    }
    std::optional<std::string> k1;
    if (first_keyboard_language) k1 = primary_language(*first_keyboard_language);
    std::vector<std::string> k;
    for (const auto& name : keyboard_languages) {
        if (auto code = primary_language(name)) k.push_back(std::move(*code));
    }

    std::vector<std::string> list;
    // An English interface on a keyboard of another language: that language
    // leads, since the user likely speaks it.
    const bool all_english = !p.empty() && std::ranges::all_of(p, [](const std::string& c) { return c == "en"; });
    if (all_english) {
        // The first keyboard language leads if it is not English. Otherwise the keyboard list may
        // supply the lead, but only if English is nowhere in it: preferences {en} with keyboard
        // {en, de} stay en, de.
        if (k1 && *k1 != "en") {
            push_unique(list, *k1);
        } else if (!k.empty() && std::ranges::find(k, "en") == k.end()) {
            push_unique(list, k.front());
        }
    }
    for (const auto& code : p) push_unique(list, code);
    if (k1) push_unique(list, *k1);
    for (const auto& code : k) push_unique(list, code);
    if (time_locale) {
        if (auto code = time_region_language(*time_locale)) push_unique(list, std::move(*code));
    }
    // Guarantees at least one entry, which the front() call below and users of the primary
    // language rely on.
    if (list.empty()) list.emplace_back("en");
    ProcessLocale locale;
    // The primary is copied before the list is moved from.
    locale.primary = list.front();
    locale.languages = std::move(list);
    return locale;
}

ProcessLocale init_process_locale() {
    std::vector<std::string> names;
    if (const auto language = env("LANGUAGE")) {
        for (const auto piece : split(*language, ':')) {
            if (!piece.empty()) names.emplace_back(piece);
        }
    }
    // Unlike current_ui_language, this collects all the variables that are set: LC_ALL=it_IT.UTF-8
    // with LANG=en_GB.UTF-8 gives both "it" and "en".
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = env_non_empty(name)) names.push_back(std::move(*value));
    }

    std::vector<std::string> keyboard;
    if (const auto layout = env("XKB_DEFAULT_LAYOUT")) keyboard = keyboard_layout_languages(*layout);
    // The system file is also read when the variable is set but names no known layout.
    if (keyboard.empty()) {
        std::ifstream file("/etc/default/keyboard", std::ios::binary);
        if (file) {
            std::ostringstream text;
            text << file.rdbuf();
            if (!file.bad() && kit::text::valid_utf8(text.str())) {
                keyboard = keyboard_file_languages(text.str());
            }
        }
    }
    std::optional<std::string> first_keyboard;
    if (!keyboard.empty()) first_keyboard = keyboard.front();

    std::optional<std::string> time_locale = env("LC_TIME");
    // Only an unset LC_TIME, or one with invalid UTF-8, falls back to LANG. An empty one is kept
    // and yields no region.
    if (!time_locale) time_locale = env("LANG");

    return build_locale(names, first_keyboard, keyboard, time_locale);
}

// Environment changes made after the first call have no effect on the result, and each call
// returns a reference to the same object.
const ProcessLocale& process_locale() {
    // Built once; concurrent first callers wait for the one initialisation.
    static const ProcessLocale locale = init_process_locale();
    return locale;
}

// Compares exact lower-case codes, so "EN" and "eng" are not found. Some languages of Europe,
// among them "bg", "el", "ru" and "uk", are not in the list, and resolve_speech_languages adds no
// English for them.
bool is_european_language(std::string_view code) {
    static constexpr std::string_view kEuropean[] = {"en", "fr", "es", "de", "it", "pt", "ro", "nl", "da",
                                                     "sv", "fi", "hu", "et", "lv", "lt", "mt", "pl", "cs",
                                                     "sk", "sl", "hr", "bs", "no", "nb", "nn", "ca"};
    return std::ranges::find(kEuropean, code) != std::end(kEuropean);
}

SpeechLanguages resolve_speech_languages(std::string_view setting, const ProcessLocale& locale) {
    const auto value = kit::text::ascii_lower(trim(setting));
    // The empty result, without languages and without a primary, stands for no restriction.
    if (value == "*" || value == "all") return {};
    if (value != "auto" && !value.empty()) {
        std::vector<std::string> list;
        std::size_t start = 0;
        // The bound includes the end of the text, so a trailing separator gives one last empty
        // piece, which primary_language refuses. "fr, de_DE fr" gives "fr" and "de".
        while (start <= value.size()) {
            const auto at = value.find_first_of(" ,+", start);
            const auto piece =
                std::string_view(value).substr(start, at == std::string::npos ? std::string::npos : at - start);
            if (auto code = primary_language(piece)) push_unique(list, std::move(*code));
            if (at == std::string::npos) break;
            start = at + 1;
        }
        // A setting without one usable code, such as "12", is treated like "auto" below.
        if (!list.empty()) {
            SpeechLanguages result;
            result.primary = list.front();
            result.languages = std::move(list);
            return result;
        }
    }
    SpeechLanguages result;
    result.languages = locale.languages;
    // English goes to the end and the primary stays as it was: "de" becomes "de", "en", while "ja"
    // remains alone.
    if (is_european_language(locale.primary) && std::ranges::find(result.languages, "en") == result.languages.end()) {
        result.languages.emplace_back("en");
    }
    result.primary = locale.primary;
    return result;
}

}  // namespace kit::words
