#pragma once
// The user's languages from the POSIX locale environment: the interface
// language (one of the ten table codes, read afresh on every call) and the
// process locale (the languages the user likely speaks, computed once).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit::words {

struct ProcessLocale {
    std::string primary;                 // first entry of languages
    std::vector<std::string> languages;  // primary subtags, no repeats, never empty
    bool operator==(const ProcessLocale&) const = default;
};

struct SpeechLanguages {
    std::vector<std::string> languages;  // empty with no primary: every language
    std::optional<std::string> primary;
    bool operator==(const SpeechLanguages&) const = default;
};

// The interface language from LANGUAGE, then LC_ALL, LC_MESSAGES, LANG.
std::string_view current_ui_language();

// The table language of a locale name or language tag ("zh_TW.UTF-8" gives
// "zh-Hant"), or none.
std::optional<std::string_view> table_language_for_tag(std::string_view tag);

// The process's locale, built on the first call and kept for the process's
// lifetime; later changes of the environment are not seen.
const ProcessLocale& process_locale();

// Builds the process locale from the environment and the keyboard file; the
// one-time initialiser behind process_locale.
ProcessLocale init_process_locale();

// The primary language subtag ("de" of " de_DE.UTF-8 "), or none.
std::optional<std::string> primary_language(std::string_view tag);

// Languages of an XKB layout list ("us,de(nodeadkeys)"), without repeats.
std::vector<std::string> keyboard_layout_languages(std::string_view layouts);

// Languages of the first usable XKBLAYOUT= line of a keyboard file's text.
std::vector<std::string> keyboard_file_languages(std::string_view file_text);

ProcessLocale build_locale(std::span<const std::string> preference_names,
                           const std::optional<std::string>& first_keyboard_language,
                           std::span<const std::string> keyboard_languages,
                           const std::optional<std::string>& time_locale);

bool is_european_language(std::string_view code);

// The speech-recognition languages of a language setting ("auto", "all",
// "de+fr", ...).
SpeechLanguages resolve_speech_languages(std::string_view setting, const ProcessLocale& locale);

}  // namespace kit::words
