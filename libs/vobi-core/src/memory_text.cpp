#include "memory_text.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vobi::memory_detail {

namespace {

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
bool is_upper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)) != 0; }
bool is_lower(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)) != 0; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
    return true;
}

std::string_view trim_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, n] = char_at(s, begin);
        if (!is_space(c)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        auto [c, at] = char_before(s, end);
        if (!is_space(c)) break;
        end = at;
    }
    return s.substr(begin, end - begin);
}

bool clause_mark(char32_t c) {
    switch (c) {
        case U'.': case U'!': case U'?': case U':': case U';': case U'"': case U'\u201C': case U'\u00AB':
        case U'(': case U'-': case U'\u2022': case U'*': case U'\n': return true;
        default: return false;
    }
}

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// The alphanumeric run starting at `pos`.
std::string_view word_from(std::string_view text, std::size_t pos) {
    std::size_t end = pos;
    while (end < text.size()) {
        auto [c, n] = char_at(text, end);
        if (!is_alphanumeric(c)) break;
        end += n;
    }
    return text.substr(pos, end - pos);
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < s.size(); ++n) k += char_at(s, k).second;
    return n;
}

constexpr std::array<std::string_view, 18> clause_verbs{"is",   "was",  "has",  "had",   "can",   "may",
                                                        "did",  "and",  "will", "must",  "does",  "also",
                                                        "then", "would", "could", "might", "still", "should"};

}  // namespace

bool is_alphanumeric(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    if (u_isUAlphabetic(u)) return true;
    const auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t pos) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto k = static_cast<int32_t>(pos);
    UChar32 c = 0;
    U8_NEXT(bytes, k, static_cast<int32_t>(text.size()), c);
    if (c < 0) return {U'\uFFFD', std::max<std::size_t>(1, static_cast<std::size_t>(k) - pos)};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(k) - pos};
}

std::pair<char32_t, std::size_t> char_before(std::string_view text, std::size_t pos) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto k = static_cast<int32_t>(pos);
    UChar32 c = 0;
    U8_PREV(bytes, 0, k, c);
    if (c < 0) return {U'\uFFFD', static_cast<std::size_t>(k)};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(k)};
}

bool text_mostly_capitals(std::string_view text) {
    std::size_t words = 0;
    std::size_t upper = 0;
    std::size_t k = 0;
    while (k < text.size()) {
        while (k < text.size() && is_space(char_at(text, k).first)) k += char_at(text, k).second;
        const std::size_t begin = k;
        while (k < text.size() && !is_space(char_at(text, k).first)) k += char_at(text, k).second;
        if (k == begin) break;
        const std::string_view word = text.substr(begin, k - begin);
        if (count_chars(word) < 4) continue;
        ++words;
        if (is_upper(char_at(word, 0).first)) ++upper;
    }
    if (words < 3) return false;
    return 3 * upper >= 2 * words;
}

std::optional<FoundLabel> parse_bracket_label(std::string_view text) {
    if (text.empty() || text.front() != '[') return std::nullopt;
    const std::size_t close = text.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = trim_space(text.substr(1, close - 1));
    if (inner.size() == 2 && ascii_iequal(inner, "me")) return FoundLabel{"Me", close + 1};
    if (inner.size() < 7 || !ascii_iequal(inner.substr(0, 7), "speaker")) return std::nullopt;
    const std::string_view digits = trim_space(inner.substr(7));
    if (digits.empty() || digits.size() > 4 || !std::all_of(digits.begin(), digits.end(), is_ascii_digit))
        return std::nullopt;
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return std::nullopt;
    return FoundLabel{"Speaker " + std::string(digits.substr(first)), close + 1};
}

std::optional<FoundLabel> parse_speaker_number_label(std::string_view text) {
    if (!text.starts_with("Speaker ")) return std::nullopt;
    std::size_t k = 8;
    while (k < text.size() && is_ascii_digit(text[k])) ++k;
    const std::size_t digits = k - 8;
    if (digits == 0 || digits > 4) return std::nullopt;
    if (k < text.size() && is_alphanumeric(char_at(text, k).first)) return std::nullopt;
    return FoundLabel{std::string(text.substr(0, k)), k};
}

bool at_clause_start(std::string_view text) {
    if (text.empty()) return true;
    return clause_mark(char_before(text, text.size()).first);
}

bool match_me_label(std::string_view text, std::size_t pos) {
    if (pos + 2 > text.size() || text[pos] != 'M' || text[pos + 1] != 'e') return false;
    const std::size_t after = pos + 2;
    std::string_view next_word;
    if (after < text.size()) {
        auto [c, n] = char_at(text, after);
        if (is_apostrophe(c) && after + n < text.size() && text[after + n] == 's') {
            const std::size_t rest = after + n + 1;
            return rest >= text.size() || !is_alphanumeric(char_at(text, rest).first);
        }
        if (is_alphanumeric(c) || is_apostrophe(c)) return false;
        if (c == U' ' || c == U'\u00A0') {
            std::size_t k = after;
            while (k < text.size()) {
                auto [s, m] = char_at(text, k);
                if (s != U' ' && s != U'\u00A0') break;
                k += m;
            }
            next_word = word_from(text, k);
        }
    }
    // The text before, trailing white space removed.
    std::size_t end = pos;
    while (end > 0) {
        auto [c, at] = char_before(text, end);
        if (!is_space(c)) break;
        end = at;
    }
    const std::string_view before = text.substr(0, end);
    if (at_clause_start(before)) {
        if (std::find(clause_verbs.begin(), clause_verbs.end(), next_word) != clause_verbs.end()) return true;
        bool all_lower = !next_word.empty();
        for (std::size_t k = 0; k < next_word.size(); k += char_at(next_word, k).second)
            if (!is_lower(char_at(next_word, k).first)) all_lower = false;
        if (!all_lower || count_chars(next_word) <= 3) return false;
        if (next_word.ends_with("ed")) return true;
        return next_word.ends_with("s") && !next_word.ends_with("ss");
    }
    const auto [last, last_at] = char_before(before, before.size());
    if (is_alphanumeric(last)) {
        std::size_t start = last_at;
        while (start > 0) {
            auto [c, at] = char_before(before, start);
            if (!is_alphanumeric(c)) break;
            start = at;
        }
        if (is_upper(char_at(before, start).first)) {
            std::size_t front_end = start;
            while (front_end > 0) {
                auto [c, at] = char_before(before, front_end);
                if (!is_space(c)) break;
                front_end = at;
            }
            if (!at_clause_start(before.substr(0, front_end))) return false;
        }
    }
    return next_word.empty() || !is_upper(char_at(next_word, 0).first);
}

std::string strip_bracket_marks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t k = 0;
    while (k < text.size()) {
        if (text[k] == '[') {
            if (auto found = parse_bracket_label(text.substr(k))) {
                out += found->label;
                k += found->length;
                continue;
            }
        }
        const std::size_t n = char_at(text, k).second;
        out.append(text.substr(k, n));
        k += n;
    }
    return out;
}

std::string transcript_line_text(const Turn& turn) {
    if (turn.asides.empty()) return turn.text;
    std::vector<const Aside*> asides;
    for (const Aside& a : turn.asides) asides.push_back(&a);
    std::stable_sort(asides.begin(), asides.end(), [](const Aside* a, const Aside* b) { return a->at < b->at; });
    std::string out;
    auto append_words = [&out](std::string_view s) {
        std::size_t begin = 0;
        while (true) {
            const std::size_t space = s.find(' ', begin);
            if (!out.empty()) out += ' ';
            out.append(s.substr(begin, space == std::string_view::npos ? std::string_view::npos : space - begin));
            if (space == std::string_view::npos) break;
            begin = space + 1;
        }
    };
    std::vector<std::string_view> pieces;
    std::string_view s = turn.text;
    for (std::size_t begin = 0;;) {
        const std::size_t space = s.find(' ', begin);
        pieces.push_back(s.substr(begin, space == std::string_view::npos ? std::string_view::npos : space - begin));
        if (space == std::string_view::npos) break;
        begin = space + 1;
    }
    std::size_t next = 0;
    for (std::size_t m = 0; m < pieces.size(); ++m) {
        while (next < asides.size() && asides[next]->at <= m) append_words(asides[next++]->text);
        if (!out.empty()) out += ' ';
        out.append(pieces[m]);
    }
    while (next < asides.size()) append_words(asides[next++]->text);
    return out;
}

}  // namespace vobi::memory_detail
