/*
 * Learns vocabulary from a text edit by comparing the text before and after it. Changed lines are
 * paired, the words each pair shares at its start and end are stripped, and the run left in the
 * middle becomes a candidate phrase. Filters then drop rewrites, common words and phrases already
 * known. Words are compared exactly when the change is located, so a change of case counts, but in
 * lower case when lines are matched and duplicates are dropped.
 */
#include "vobi-core/notes/notes_vocab.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <kit-text/text.hpp>
#include <unicode/uchar.h>

namespace vobi {
namespace {

using kit::text::code_points;

// English then French; "on" stands in both.
constexpr std::array<std::string_view, 96> stop_words = {
    "a",     "an",    "and",  "are",  "as",   "at",    "be",    "but",   "by",   "for",   "from",  "had",
    "has",   "have",  "he",   "her",  "his",  "in",    "is",    "it",    "its",  "of",    "on",    "or",
    "our",   "she",   "that", "the",  "their", "them", "they",  "this",  "to",   "was",   "we",    "were",
    "will",  "with",  "you",  "your", "au",   "aux",   "avec",  "ce",    "ces",  "cette", "dans",  "de",
    "des",   "donc",  "du",   "elle", "elles", "en",   "est",   "et",    "il",   "ils",   "je",    "la",
    "le",    "les",   "leur", "leurs", "mais", "me",   "mon",   "ne",    "nos",  "notre", "nous",  "on",
    "ou",    "par",   "pas",  "plus", "pour", "que",   "qui",   "sa",    "se",   "ses",   "son",   "sont",
    "sur",   "ta",    "te",   "tes",  "ton",  "tout",  "tu",    "un",    "une",  "vos",   "votre", "vous"};

constexpr std::u32string_view mark_chars = U"#+-./@_";
// Some marks are in both sets, such as the full stop and the hyphen. They are stripped at the
// edges of a word, so they count as marks only inside it: "node.js." becomes "node.js", which
// still has one.
constexpr std::u32string_view trim_chars = U"!\"'()*,-.:;?[]_`\u00AB\u00BB\u2019\u201C\u201D\u2022";

// At least this many unchanged words around a change, so the phrase is a
// correction inside a sentence, not a rewritten line.
constexpr std::size_t min_frame_words = 2;
// A phrase is one to this many words on both sides of the edit.
constexpr std::size_t max_phrase_words = 4;
// A line shorter than this has too little around a change to tell it.
constexpr std::size_t min_line_words = 3;
// A lowercase correction shares this share of its distinct letters (per
// cent) with what it replaced: a respelling, not another word.
constexpr std::size_t min_shared_percent = 45;

bool is_upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0; }
// ASCII digits only, while is_alnum also takes the numerals of other scripts.
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_alnum(char32_t c) { return kit::text::is_alphabetic(c) || kit::text::is_numeric(c); }

template <class Pred>
bool any_char(std::string_view text, Pred pred) {
    const std::vector<char32_t> cps = code_points(text);
    return std::any_of(cps.begin(), cps.end(), pred);
}

// Lines are trimmed and blank ones dropped, so a change of indentation or spacing between lines
// yields no pair. The loop runs while at equals the size, to reach a last line without a line
// feed; end + 1 then passes the size and stops it.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = kit::text::trim_white_space(text.substr(at, end - at));
        if (!line.empty()) lines.emplace_back(line);
        at = end + 1;
    }
    return lines;
}

// Joins the half-open range from..to, so equal bounds give an empty string.
std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t k = from; k < to; ++k) {
        if (k > from) out += ' ';
        out += words[k];
    }
    return out;
}

struct Score {
    std::size_t shared = 0;
};

// How many of the candidate's words (with repetitions) the removed line
// has, when that is at least half of the longer line.
std::optional<Score> line_match_score(const std::set<std::string>& removed_words, std::size_t removed_count,
                                      std::string_view candidate) {
    // The caller passes removed_words in lower case, as only the candidate's words are lowered
    // here. With 6 words removed and 8 in the candidate, at least 4 must be shared.
    const std::vector<std::string> words = note_words(candidate);
    if (words.size() < min_line_words) return std::nullopt;
    std::size_t shared = 0;
    for (const std::string& w : words) shared += removed_words.contains(kit::text::lower(w)) ? 1 : 0;
    if (2 * shared < std::max(removed_count, words.size())) return std::nullopt;
    return Score{shared};
}

std::vector<std::pair<std::string, std::string>> changed_pairs(const std::vector<std::string>& old_lines,
                                                               const std::vector<std::string>& new_lines) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // With equal counts the lines are paired by position and no similarity is asked for; unrelated
    // pairs fall out later, when too few words frame the change. The pairs hold copies, so they
    // outlive the two lists.
    if (old_lines.size() == new_lines.size()) {
        for (std::size_t i = 0; i < old_lines.size(); ++i) {
            if (old_lines[i] != new_lines[i]) pairs.emplace_back(old_lines[i], new_lines[i]);
        }
        return pairs;
    }
    // Tests membership, not number: when one of two identical lines is deleted, the other still
    // matches and nothing is reported as removed.
    const auto missing_from = [](const std::vector<std::string>& from, const std::vector<std::string>& other) {
        std::vector<std::string> out;
        for (const std::string& line : from) {
            if (std::find(other.begin(), other.end(), line) == other.end()) out.push_back(line);
        }
        return out;
    };
    const std::vector<std::string> removed = missing_from(old_lines, new_lines);
    const std::vector<std::string> added = missing_from(new_lines, old_lines);
    std::vector<bool> used(added.size(), false);
    // Greedy matching in the order of the old text: an added line taken by one removed line is
    // gone for those after it.
    for (const std::string& line : removed) {
        const std::vector<std::string> words = note_words(line);
        if (words.size() < min_line_words) continue;
        std::set<std::string> lowered;
        for (const std::string& w : words) lowered.insert(kit::text::lower(w));
        std::optional<std::size_t> best;
        std::size_t best_shared = 0;
        for (std::size_t k = 0; k < added.size(); ++k) {
            if (used[k]) continue;
            const auto score = line_match_score(lowered, words.size(), added[k]);
            // Among equal scores the later candidate wins.
            if (score && (!best || score->shared >= best_shared)) {
                best = k;
                best_shared = score->shared;
            }
        }
        if (!best) continue;
        used[*best] = true;
        pairs.emplace_back(line, added[*best]);
    }
    return pairs;
}

// Compares code points as they are, so both sides must already be in the same case.
bool common_start(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
    return a.size() >= 2 && b.size() >= 2 && a[0] == b[0] && a[1] == b[1];
}

// Whether the changed words are worth teaching.
bool accepted_phrase(std::string_view phrase, std::string_view old_phrase, bool at_line_start, bool one_word) {
    const std::vector<char32_t> cps = code_points(phrase);
    // Length is counted in code points, not bytes, so accented letters don't use up the limit
    // faster.
    if (cps.size() < 2 || cps.size() > 40) return false;
    if (std::none_of(cps.begin(), cps.end(), kit::text::is_alphabetic)) return false;
    const bool digit = std::any_of(cps.begin(), cps.end(), is_digit);
    const bool mark = has_mark_char(phrase);
    if (at_line_start && one_word) {
        // A capital at a line's start only says where the line begins.
        const bool inner_upper = std::any_of(cps.begin() + 1, cps.end(), is_upper);
        if (!digit && !inner_upper && !mark) return false;
    }
    // From here the order matters: a digit or mark is accepted outright, a capital next, and just
    // the plain lowercase phrases must resemble what they replaced.
    if (digit || mark) return true;
    if (std::any_of(cps.begin(), cps.end(), is_upper)) {
        // A phrase with a space passes even if it contains common words; a single capitalised word
        // must not be one, so "The" is refused.
        if (std::find(cps.begin(), cps.end(), U' ') != cps.end()) return true;
        return !is_stop_word(phrase);
    }
    const std::string lowered = kit::text::lower(phrase);
    const std::string old_lowered = kit::text::lower(old_phrase);
    if (is_stop_word(lowered) || code_points(lowered).size() < 4) return false;
    if (common_start(code_points(old_lowered), code_points(lowered))) return true;
    const std::set<char32_t> a = alnum_char_set(old_lowered);
    const std::set<char32_t> b = alnum_char_set(lowered);
    if (a.empty()) return false;
    std::size_t shared = 0;
    for (const char32_t c : b) shared += a.contains(c) ? 1 : 0;
    // "cuber" for "kuber" shares 4 of 5 distinct letters, 400 against 225, and passes. "ticket"
    // for "house" shares only the e, 100 against 225, and fails.
    return shared * 100 >= min_shared_percent * std::max(a.size(), b.size());
}

}  // namespace

std::vector<std::string> note_words(std::string_view line) {
    std::vector<std::string> words;
    std::u32string piece;
    // Ends the current word. A piece made up of trimmed characters alone, such as a lone dash,
    // gives no word.
    const auto flush = [&] {
        std::size_t from = 0;
        std::size_t to = piece.size();
        while (from < to && trim_chars.find(piece[from]) != std::u32string_view::npos) ++from;
        while (to > from && trim_chars.find(piece[to - 1]) != std::u32string_view::npos) --to;
        if (to > from) {
            std::string word;
            for (std::size_t k = from; k < to; ++k) kit::text::append_utf8(word, piece[k]);
            words.push_back(std::move(word));
        }
        piece.clear();
    };
    for (const char32_t c : code_points(line)) {
        if (kit::text::is_white_space(c)) {
            flush();
        } else {
            piece.push_back(c);
        }
    }
    // The last word has no white space after it and would be lost without this call.
    flush();
    return words;
}

// Compares the whole text with single words, so a phrase of several words is not matched.
bool is_stop_word(std::string_view text) {
    const std::string lowered = kit::text::ascii_lower(text);
    return std::find(stop_words.begin(), stop_words.end(), lowered) != stop_words.end();
}

bool has_mark_char(std::string_view text) {
    return any_char(text, [](char32_t c) { return mark_chars.find(c) != std::u32string_view::npos; });
}

std::set<char32_t> alnum_char_set(std::string_view text) {
    std::set<char32_t> out;
    for (const char32_t c : code_points(text)) {
        if (is_alnum(c)) out.insert(c);
    }
    return out;
}

std::vector<std::string> vocab_words_from_edit(std::string_view before, std::string_view after,
                                               const std::vector<std::string>& known) {
    std::vector<std::string> result;
    std::set<std::string> seen;
    // Known words enter in lower case, so an edit that only changes the case of a known word
    // teaches nothing.
    for (const std::string& word : known) seen.insert(kit::text::lower(kit::text::trim_white_space(word)));
    for (const auto& [old_line, new_line] : changed_pairs(lines_of(before), lines_of(after))) {
        if (result.size() >= max_vocab_words_per_edit) break;
        const std::vector<std::string> old_words = note_words(old_line);
        const std::vector<std::string> new_words = note_words(new_line);
        if (old_words.size() < min_line_words || new_words.size() < min_line_words) continue;
        const std::size_t shorter = std::min(old_words.size(), new_words.size());
        std::size_t p = 0;
        while (p < shorter && old_words[p] == new_words[p]) ++p;
        // The bound shorter - p stops the suffix from reusing words of the prefix. It also keeps
        // old_end and new_end at p or above, so the unsigned differences below can't wrap.
        std::size_t q = 0;
        while (q < shorter - p && old_words[old_words.size() - 1 - q] == new_words[new_words.size() - 1 - q]) ++q;
        if (p + q < min_frame_words) continue;
        const std::size_t old_end = old_words.size() - q;
        const std::size_t new_end = new_words.size() - q;
        // Zero old words means a pure insertion, which corrects nothing. From "we ship on
        // cubernetes today" to "we ship on Kubernetes today", p is 3 and q is 1, leaving one word
        // on each side.
        if (old_end - p < 1 || old_end - p > max_phrase_words) continue;
        std::size_t s = p;
        if (p > 0 && new_end - (p - 1) <= max_phrase_words) {
            const std::vector<char32_t> before_change = code_points(new_words[p - 1]);
            // The number in front of the change is taken along ("3 GPUs").
            if (!before_change.empty() && std::all_of(before_change.begin(), before_change.end(), is_digit)) s = p - 1;
        }
        // Zero new words means a pure deletion. The number taken along counts towards the limit.
        if (new_end - s < 1 || new_end - s > max_phrase_words) continue;
        // The old phrase starts at p even when the new one starts at the number before it, so only
        // the replaced words are compared.
        const std::string old_phrase = joined(old_words, p, old_end);
        const std::string new_phrase = joined(new_words, s, new_end);
        if (!accepted_phrase(new_phrase, old_phrase, p == 0, new_end - s == 1)) continue;
        // Runs after the acceptance test, so a refused phrase is not marked as seen. The result
        // keeps the case the edit gave it.
        if (!seen.insert(kit::text::lower(new_phrase)).second) continue;
        result.push_back(new_phrase);
    }
    return result;
}

}  // namespace vobi
