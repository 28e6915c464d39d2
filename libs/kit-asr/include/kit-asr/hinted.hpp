#pragma once
// Word lists, lexicons and hint words of the language road.
//
//   SpeechLanguage          English or French (records.hpp)
//   language_word_list      the built-in, sorted word list of a language
//   parse_word_list         a word-list text -> its words
//   Lexicon                 a word list plus lowercased hint words
//   lexicon_contains        whole-word lookup
//   extend_pending_word     spelling a word token by token
//   lexicon_covers_text     every word of a text is a lexicon word
//   first_covering_language / covered_by_first_lexicon

#include "kit-asr/records.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit::asr {

// Letters: ASCII letters and Alphabetic characters from U+00AA up. Numeric:
// ASCII digits and characters from U+00B2 up of category Nd, Nl or No.
// Everything else separates words.
bool is_word_letter(char32_t c);
bool is_word_numeric(char32_t c);

std::vector<std::string_view> parse_word_list(std::string_view text);

// Parsed once per process, on first use; the views point into the program's
// read-only data.
const std::vector<std::string_view>& language_word_list(SpeechLanguage language);

struct Lexicon {
    std::span<const std::string_view> words;  // sorted by bytes
    std::vector<std::string> hint_words;      // lowercased, caller's order
};

// Lowercases the hint words (full Unicode lower case), in order.
std::vector<std::string> lowercase_hint_words(std::span<const std::string> hints);

Lexicon make_lexicon(SpeechLanguage language, std::vector<std::string> lowercased_hints);

bool lexicon_contains(const Lexicon& lexicon, std::string_view word);
std::optional<std::string> extend_pending_word(const Lexicon& lexicon, std::string_view pending,
                                               std::string_view token_text);
bool lexicon_covers_text(const Lexicon& lexicon, std::string_view text);
std::optional<SpeechLanguage> first_covering_language(std::span<const SpeechLanguage> languages,
                                                      std::span<const Lexicon> lexicons, std::string_view text);
bool covered_by_first_lexicon(std::span<const Lexicon> lexicons, std::string_view text);

}  // namespace kit::asr
