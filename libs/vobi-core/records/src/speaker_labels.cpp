/*
 * Finds speaker labels in text, such as "Speaker 3", "[speaker 03]", "[me]" or a bare "Me", and
 * puts names from a table in their place. replace_speaker_labels walks the text once and tries the
 * bracket form, then the numbered form, then "Me", copying one character when none fits. Offsets
 * count UTF-8 bytes, while characters are judged as decoded code points. Names go straight to the
 * output and are not searched for labels again.
 */
#include "vobi-core/records/speaker_labels.hpp"

#include <unicode/uchar.h>

#include <kit-text/text.hpp>

namespace vobi {
namespace {

bool is_alnum(char32_t c) { return kit::text::is_alphabetic(c) || kit::text::is_numeric(c); }
bool is_upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0; }
bool is_lower(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

using kit::text::ascii_iequal;

// The character that ends right before byte `end`.
kit::text::Decoded last_char(std::string_view text, std::size_t end) {
    // `end` must be above 0. The loop below steps back over at most three continuation bytes, as
    // many as a UTF-8 character can have.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto d = kit::text::decode_at(text, start);
    // The length of 1 keeps a backward walk moving over damaged text.
    if (start + d.length != end) return {0xFFFD, 1};  // a stray byte
    return d;
}

std::string_view trim_trailing_space(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const auto d = last_char(text, end);
        if (!kit::text::is_white_space(d.code_point)) break;
        end -= d.length;
    }
    return text.substr(0, end);
}

bool blank(std::string_view name) { return kit::text::trim_white_space(name).empty(); }

// The first entry wins when a label occurs twice. The pointer leads into `table`; null means no
// entry.
const std::string* first_name_for(const LabelNames& table, std::string_view label) {
    for (const auto& [l, n] : table) {
        if (l == label) return &n;
    }
    return nullptr;
}

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

}  // namespace

// Takes one to four ASCII digits with no letter or digit after them: "Speaker 12:" gives a label
// of length 10, "Speaker 12a" and "Speaker 12345" give none. Digits stay as written, so "Speaker
// 03" and "Speaker 3" are looked up as different labels.
std::optional<FoundLabel> parse_speaker_number_label(std::string_view text) {
    if (!text.starts_with("Speaker ")) return std::nullopt;
    std::size_t n = 0;
    while (8 + n < text.size() && is_digit(text[8 + n])) ++n;
    if (n == 0 || n > 4) return std::nullopt;
    if (8 + n < text.size() && is_alnum(kit::text::decode_at(text, 8 + n).code_point)) return std::nullopt;
    return FoundLabel{std::string(text.substr(0, 8 + n)), 8 + n};
}

// The label is in normal form while the length covers the source with its brackets: "[ SPEAKER 007
// ]" gives "Speaker 7" and 15. The four-digit limit counts leading zeros too.
std::optional<FoundLabel> parse_bracket_label(std::string_view text) {
    if (text.empty() || text[0] != '[') return std::nullopt;
    const std::size_t close = text.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view content = kit::text::trim_white_space(text.substr(1, close - 1));
    if (content.size() == 2 && ascii_iequal(content, "me")) return FoundLabel{std::string(me_label), close + 1};
    if (content.size() >= 7 && ascii_iequal(content.substr(0, 7), "speaker")) {
        std::string_view digits = kit::text::trim_white_space(content.substr(7));
        if (digits.empty() || digits.size() > 4) return std::nullopt;
        for (const char c : digits) {
            if (!is_digit(c)) return std::nullopt;
        }
        while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
        // Nothing but zeros: no speaker has the number 0 in this form.
        if (digits.empty()) return std::nullopt;
        return FoundLabel{"Speaker " + std::string(digits), close + 1};
    }
    return std::nullopt;
}

// Looks at the last character only, so callers trim trailing space first; "Yes. " would not count
// otherwise. Empty text counts as a start.
bool at_clause_start(std::string_view text) {
    if (text.empty()) return true;
    switch (last_char(text, text.size()).code_point) {
        case U'.':
        case U'!':
        case U'?':
        case U':':
        case U';':
        case U'"':
        case U'\u201C':
        case U'\u00AB':
        case U'(':
        case U'-':
        case U'\u2022':
        case U'*':
        case U'\n':
            return true;
        default:
            return false;
    }
}

// Decides from the words around it whether the "Me" at byte `at` is a label or the plain pronoun.
// It does not check that a word starts at `at`; replace_speaker_labels does that before the call.
bool match_me_label(std::string_view text, std::size_t at) {
    if (at + 2 > text.size() || text[at] != 'M' || text[at + 1] != 'e') return false;
    const std::size_t after = at + 2;
    std::u32string following;
    if (after < text.size()) {
        const auto next = kit::text::decode_at(text, after);
        // "Me's" is a label wherever it stands, as long as no letter or digit follows the s;
        // "Me'll" is not.
        if (is_apostrophe(next.code_point)) {
            const std::size_t s_at = after + next.length;
            if (s_at < text.size() && text[s_at] == 's') {
                const std::size_t rest = s_at + 1;
                return rest >= text.size() || !is_alnum(kit::text::decode_at(text, rest).code_point);
            }
            return false;
        }
        if (is_alnum(next.code_point)) return false;
        // Only plain and no-break spaces are stepped over, so `following` stays empty when
        // punctuation or a line break comes next.
        if (next.code_point == U' ' || next.code_point == U'\u00A0') {
            std::size_t p = after;
            while (p < text.size()) {
                const auto d = kit::text::decode_at(text, p);
                if (d.code_point != U' ' && d.code_point != U'\u00A0') break;
                p += d.length;
            }
            while (p < text.size()) {
                const auto d = kit::text::decode_at(text, p);
                if (!is_alnum(d.code_point)) break;
                following += d.code_point;
                p += d.length;
            }
        }
    }
    const std::string_view before = trim_trailing_space(text.substr(0, at));
    if (!at_clause_start(before)) {
        const auto last = last_char(before, before.size());
        if (is_alnum(last.code_point)) {
            std::size_t start = before.size();
            while (start > 0) {
                const auto d = last_char(before, start);
                if (!is_alnum(d.code_point)) break;
                start -= d.length;
            }
            const char32_t first = kit::text::decode_at(before, start).code_point;
            // A capitalised word in mid-clause before "Me" points to a name or title: "the Call
            // Me" is refused, while in "Ask Me" the capital only opens the text.
            if (is_upper(first) && !at_clause_start(trim_trailing_space(before.substr(0, start)))) return false;
        }
        // Within a clause the capital M is sign enough, unless the next word has one too: "asked
        // Me about" passes, "about Me Too" does not.
        return following.empty() || !is_upper(following.front());
    }
    // At a clause start "Me" must be followed by a verb-like word.
    std::string word;
    for (const char32_t c : following) kit::text::append_utf8(word, c);
    static constexpr std::string_view verbs[] = {"is",   "was",   "has",   "had",   "can",   "may",
                                                 "did",  "and",   "will",  "must",  "does",  "also",
                                                 "then", "would", "could", "might", "still", "should"};
    for (const auto v : verbs) {
        if (word == v) return true;
    }
    if (following.empty()) return false;
    // Beyond the list the ending decides, for lowercase words only: "agreed" and "thinks" pass,
    // "across" fails for its double s and "red" is too short.
    for (const char32_t c : following) {
        if (!is_lower(c)) return false;
    }
    if (following.size() > 3 && word.ends_with("ed")) return true;
    return word.ends_with("s") && !word.ends_with("ss");
}

// Recognises title-like text. Words under four characters are left out, since titles often write
// them small. Of at least three counted words two thirds must start with a capital: 2 of 3 suffice
// (6 >= 6), 2 of 4 do not (6 < 8).
bool text_mostly_capitals(std::string_view text) {
    std::size_t words = 0;
    std::size_t capitals = 0;
    std::size_t length = 0;
    char32_t first = 0;
    auto finish = [&] {
        if (length >= 4) {
            ++words;
            if (is_upper(first)) ++capitals;
        }
        length = 0;
    };
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
        if (kit::text::is_white_space(c)) {
            finish();
            return;
        }
        if (length == 0) first = c;
        ++length;
    });
    // The last word has no white space behind it to close it.
    finish();
    return words >= 3 && 3 * capitals >= 2 * words;
}

std::string replace_speaker_labels(const LabelNames& table, std::string_view text) {
    // In a title the capital of "Me" says nothing, so the bare form is left alone there; the other
    // forms are still replaced.
    const bool title = text_mostly_capitals(text);
    std::string out;
    out.reserve(text.size());
    std::size_t p = 0;
    while (p < text.size()) {
        const std::string_view rest = text.substr(p);
        if (auto bracket = parse_bracket_label(rest)) {
            const std::string* name = first_name_for(table, bracket->label);
            // A blank name counts as none, so the speaker does not vanish from the text. The label
            // then stands without its brackets.
            out += (name != nullptr && !blank(*name)) ? *name : bracket->label;
            p += bracket->length;
            continue;
        }
        // Keeps the end of a word such as "ACMe" from matching. It looks at the source, not at
        // `out`, so an inserted name has no influence.
        const bool word_start = p == 0 || !is_alnum(last_char(text, p).code_point);
        if (word_start) {
            if (auto label = parse_speaker_number_label(rest)) {
                const std::string* name = first_name_for(table, label->label);
                out += (name != nullptr && !blank(*name)) ? *name : label->label;
                p += label->length;
                continue;
            }
            if (!title && match_me_label(text, p)) {
                const std::string* name = first_name_for(table, me_label);
                if (name != nullptr && !blank(*name)) {
                    out += *name;
                    p += 2;
                    continue;
                }
            }
        }
        // Copying whole characters keeps `p` on a character boundary.
        const auto d = kit::text::decode_at(text, p);
        out.append(text.substr(p, d.length));
        p += d.length;
    }
    return out;
}

}  // namespace vobi
