/*
 * Checks text against a language's word list plus the caller's hint words, letter by letter while
 * tokens are still being decoded and as a whole once the text is complete. make_lexicon joins both
 * sources, extend_pending_word carries an unfinished word from one token to the next, and
 * lexicon_covers_text judges a finished transcript. Matching is byte-exact, so words, hints and
 * token text must already be lower-case. The built-in lists must be sorted in the order of
 * byte_less, because lookups in them are binary searches.
 */
#include "kit-asr/hinted.hpp"

#include "kit-text/text.hpp"

#include <algorithm>
#include <mutex>

namespace kit::asr {

namespace detail {
// language_word_list keeps views into this text until the process ends, so the storage behind it
// has to last as long.
std::string_view builtin_words_en();
std::string_view builtin_words_fr();
}  // namespace detail

namespace {

// Byte order of UTF-8 (std::string_view compares chars, which may be signed).
bool byte_less(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

bool has_prefix(std::string_view word, std::string_view prefix) {
    return word.size() >= prefix.size() && word.substr(0, prefix.size()) == prefix;
}

// Words that start with `pending` sort at or directly after it, so the first word not less than it
// decides for the whole list: "hel" in {"he", "help", "hero"} lands on "help". Hints have no
// required order and are scanned one by one.
bool is_prefix_of_some_word(const Lexicon& lexicon, std::string_view pending) {
    const auto it = std::lower_bound(lexicon.words.begin(), lexicon.words.end(), pending, byte_less);
    if (it != lexicon.words.end() && has_prefix(*it, pending)) return true;
    for (const auto& h : lexicon.hint_words) {
        if (has_prefix(h, pending)) return true;
    }
    return false;
}

}  // namespace

bool is_word_letter(char32_t c) {
    // ASCII is settled by range; 0xAA is the lowest alphabetic code point above it, so the Unicode
    // lookup is skipped for anything in between.
    if (c < 0x80) return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
    return c >= 0xAA && kit::text::is_alphabetic(c);
}

bool is_word_numeric(char32_t c) {
    if (c < 0x80) return c >= U'0' && c <= U'9';
    return c >= 0xB2 && kit::text::is_numeric(c);
}

// Returns views into `text`, in file order and without sorting. Empty lines and lines starting
// with '#' are dropped. A '\r' is cut only before a '\n', so a last line without a newline keeps
// its own.
std::vector<std::string_view> parse_word_list(std::string_view text) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        words.push_back(line);
    }
    return words;
}

// Each list is parsed once, on first use, and shared afterwards. Any value other than English gets
// the French list.
const std::vector<std::string_view>& language_word_list(SpeechLanguage language) {
    if (language == SpeechLanguage::English) {
        static const std::vector<std::string_view> en = parse_word_list(detail::builtin_words_en());
        return en;
    }
    static const std::vector<std::string_view> fr = parse_word_list(detail::builtin_words_fr());
    return fr;
}

std::vector<std::string> lowercase_hint_words(std::span<const std::string> hints) {
    std::vector<std::string> out;
    out.reserve(hints.size());
    for (const auto& h : hints) out.push_back(kit::text::lower(h));
    return out;
}

Lexicon make_lexicon(SpeechLanguage language, std::vector<std::string> lowercased_hints) {
    return Lexicon{language_word_list(language), std::move(lowercased_hints)};
}

bool lexicon_contains(const Lexicon& lexicon, std::string_view word) {
    if (std::binary_search(lexicon.words.begin(), lexicon.words.end(), word, byte_less)) return true;
    return std::find(lexicon.hint_words.begin(), lexicon.hint_words.end(), word) != lexicon.hint_words.end();
}

// Returns the word still open after this token, or nullopt when the token cannot continue any
// known word. With "hel" pending, the token "lo wor" completes "hello", which must be in the
// lexicon, and returns "wor". A digit is refused outright.
std::optional<std::string> extend_pending_word(const Lexicon& lexicon, std::string_view pending,
                                               std::string_view token_text) {
    std::string word(pending);
    size_t at = 0;
    while (at < token_text.size()) {
        const auto d = kit::text::decode_at(token_text, at);
        const std::string_view bytes = token_text.substr(at, d.length);
        at += d.length;
        if (is_word_letter(d.code_point)) {
            word.append(bytes);
            if (!is_prefix_of_some_word(lexicon, word)) return std::nullopt;
        } else if (is_word_numeric(d.code_point)) {
            return std::nullopt;
        } else {
            // A separator closes the word, so a mere prefix no longer suffices. An empty word
            // means two separators in a row, or one at the start.
            if (!word.empty() && !lexicon_contains(lexicon, word)) return std::nullopt;
            word.clear();
        }
    }
    return word;
}

// Splits at every non-letter, so "l'eau" needs both "l" and "eau" in the lexicon.
bool lexicon_covers_text(const Lexicon& lexicon, std::string_view text) {
    const std::string lower = kit::text::lower(text);
    std::vector<std::string_view> words;
    size_t run_start = 0;
    bool in_run = false;
    bool numeric = false;
    kit::text::for_each_code_point(lower, [&](char32_t c, size_t at, size_t) {
        if (is_word_numeric(c)) numeric = true;
        const bool letter = is_word_letter(c);
        if (letter && !in_run) {
            in_run = true;
            run_start = at;
        } else if (!letter && in_run) {
            in_run = false;
            words.push_back(std::string_view(lower).substr(run_start, at - run_start));
        }
    });
    if (in_run) words.push_back(std::string_view(lower).substr(run_start));
    // A single numeric character rejects the whole text, and text without letters counts as not
    // covered.
    if (numeric || words.empty()) return false;
    return std::all_of(words.begin(), words.end(), [&](std::string_view w) { return lexicon_contains(lexicon, w); });
}

// Entry i of both spans belongs together, and the first match wins, so the order of `languages` is
// the priority.
std::optional<SpeechLanguage> first_covering_language(std::span<const SpeechLanguage> languages,
                                                      std::span<const Lexicon> lexicons, std::string_view text) {
    for (size_t i = 0; i < languages.size() && i < lexicons.size(); ++i) {
        if (lexicon_covers_text(lexicons[i], text)) return languages[i];
    }
    return std::nullopt;
}

bool covered_by_first_lexicon(std::span<const Lexicon> lexicons, std::string_view text) {
    return !lexicons.empty() && lexicon_covers_text(lexicons[0], text);
}

}  // namespace kit::asr
