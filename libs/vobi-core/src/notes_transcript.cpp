/*
 * Prepares transcript text for a prompt and puts people's names in place of speaker labels. Turns
 * become time-stamped lines, cut from the end to fit a budget. For the names, one pass over a text
 * tries a bracketed label, then a numbered one, then a bare "Me", and copies whatever fits none of
 * them. The bare "Me" is the hard case, since it may be an ordinary word, so its neighbours
 * decide.
 */
#include "vobi-core/notes_transcript.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <kit-text/text.hpp>
#include <unicode/uchar.h>

namespace vobi {
namespace {

namespace kt = kit::text;

bool is_alnum(char32_t c) { return kt::is_alphabetic(c) || kt::is_numeric(c); }
bool is_upper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)) != 0; }
bool is_lower(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)) != 0; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The last character of a non-empty text and where it starts.
std::pair<char32_t, std::size_t> last_char(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    // Stepping back stops after four bytes, the longest UTF-8 sequence. If decoding from there
    // doesn't end exactly at the text's end, the last byte alone counts as one bad character.
    const kt::Decoded d = kt::decode_at(text, start);
    if (start + d.length != text.size()) return {0xFFFD, text.size() - 1};
    return {d.code_point, start};
}

std::string_view trim_end(std::string_view text) {
    while (!text.empty()) {
        const auto [c, at] = last_char(text);
        if (!kt::is_white_space(c)) break;
        text = text.substr(0, at);
    }
    return text;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string time_text(double start) {
    std::int64_t s = 0;
    if (std::isnan(start)) s = 0;
    else if (start >= 9223372036854775807.0) s = std::numeric_limits<std::int64_t>::max();
    else if (start <= -9223372036854775808.0) s = std::numeric_limits<std::int64_t>::min();
    else s = static_cast<std::int64_t>(start);
    // A start before the call's beginning shows as its beginning.
    if (s < 0) s = 0;
    if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

// The first entry for a label decides, even when its name is blank and a later one isn't. The
// pointer refers into the table and is valid only as long as the table is unchanged.
const std::string* first_name(const LabelNames& table, std::string_view label) {
    for (const auto& [l, name] : table) {
        if (l == label) return kt::trim_white_space(name).empty() ? nullptr : &name;
    }
    return nullptr;
}

}  // namespace

std::string transcript_prompt_text(std::span<const Turn> turns, std::size_t budget, const TranscriptWeaver& weave) {
    std::vector<std::string> lines;
    lines.reserve(turns.size());
    for (const Turn& turn : turns) {
        std::string body;
        // Without a weaver the turn's own text is used and its asides are left out.
        if (turn.asides.empty() || !weave) {
            body = turn.text;
        } else {
            const WovenTurn woven = weave(turn);
            std::size_t copied = 0;
            for (std::size_t i = 0; i < woven.asides.size(); ++i) {
                const WovenAside& aside = woven.asides[i];
                // Ranges out of order or outside the text are skipped rather
                // than read past the text.
                if (aside.begin < copied || aside.end < aside.begin || aside.end > woven.text.size()) continue;
                // Copies up to the aside, then writes it as "([Speaker 2]: yes)" in place of its
                // range in the woven text.
                body.append(woven.text, copied, aside.begin - copied);
                // Woven asides and the turn's asides are paired by index, so a weaver has to
                // return them in the turn's order. One without a partner gets an empty text.
                const std::string& text = i < turn.asides.size() ? turn.asides[i].text : std::string();
                body += "([" + aside.speaker + "]: " + text + ")";
                copied = aside.end;
            }
            body.append(woven.text, copied);
        }
        lines.push_back("[" + time_text(turn.start) + "] [" + turn.speaker + "]: " + body);
    }
    if (lines.empty()) return {};
    std::size_t total = 0;
    std::vector<std::size_t> clusters;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        clusters.push_back(kt::graphemes(lines[i]).size());
        total += clusters.back();
        // The newline between two lines counts as one, except after a carriage return, where the
        // two form a single grapheme cluster.
        if (i > 0 && !lines[i - 1].ends_with('\r')) total += 1;
    }
    std::size_t kept = lines.size();
    // Drops whole lines from the end together with the newline before them. Lines of 10, 20 and 5
    // clusters total 37 with two newlines; for a budget of 32 the last goes and 31 remain. The
    // first line stays even when it is over the budget alone.
    while (total > budget && kept > 1) {
        --kept;
        total -= clusters[kept];
        if (!lines[kept - 1].ends_with('\r')) total -= 1;
    }
    std::string out;
    for (std::size_t i = 0; i < kept; ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

std::optional<std::pair<std::string, std::size_t>> parse_speaker_number_label(std::string_view text) {
    if (!text.starts_with("Speaker ")) return std::nullopt;
    std::size_t digits = 0;
    while (8 + digits < text.size() && is_ascii_digit(text[8 + digits])) ++digits;
    // The whole run of digits is counted first, so "Speaker 12345" is refused rather than read as
    // "Speaker 1234".
    if (digits == 0 || digits > 4) return std::nullopt;
    const std::size_t length = 8 + digits;
    // Refuses a number that runs on into a word, such as "Speaker 12th".
    if (length < text.size() && is_alnum(kt::decode_at(text, length).code_point)) return std::nullopt;
    return std::pair{std::string(text.substr(0, length)), length};
}

// Accepts any ASCII case and inner white space, and gives the plain label: "[ SPEAKER 03 ]"
// becomes "Speaker 3". The returned length covers the brackets, so the caller can skip the source
// text as a whole.
std::optional<std::pair<std::string, std::size_t>> parse_bracket_label(std::string_view text) {
    if (!text.starts_with("[")) return std::nullopt;
    const std::size_t close = text.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view content = kt::trim_white_space(text.substr(1, close - 1));
    const std::size_t length = close + 1;
    if (content.size() == 2 && ascii_iequal(content, "me")) return std::pair{std::string("Me"), length};
    if (content.size() >= 7 && ascii_iequal(content.substr(0, 7), "speaker")) {
        std::string_view digits = kt::trim_white_space(content.substr(7));
        // The limit of four applies before leading zeros are removed, so "00012" is refused.
        if (digits.empty() || digits.size() > 4) return std::nullopt;
        for (char c : digits)
            if (!is_ascii_digit(c)) return std::nullopt;
        while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        return std::pair{"Speaker " + std::string(digits), length};
    }
    return std::nullopt;
}

// Looks at the last character only, so white space at the end has to be trimmed by the caller, as
// match_me_label does.
bool at_clause_start(std::string_view text) {
    if (text.empty()) return true;
    const char32_t c = last_char(text).first;
    switch (c) {
    case U'.': case U'!': case U'?': case U':': case U';': case U'"': case U'\u201C': case U'\u00AB': case U'(':
    case U'-': case U'\u2022': case U'*': case U'\n':
        return true;
    default:
        return false;
    }
}

bool match_me_label(std::string_view text, std::size_t position) {
    if (position + 2 > text.size() || text[position] != 'M' || text[position + 1] != 'e') return false;
    const std::size_t after = position + 2;
    auto apostrophe_at = [&](std::size_t at) -> std::size_t {  // its length, 0 when none
        if (at < text.size() && text[at] == '\'') return 1;
        if (text.substr(at).starts_with("\u2019")) return 3;
        return 0;
    };
    // "Me's" with either apostrophe counts as the label wherever it stands, unless the "s" runs on
    // into a longer word.
    if (const std::size_t mark = apostrophe_at(after); mark > 0 && after + mark < text.size() && text[after + mark] == 's') {
        const std::size_t next = after + mark + 1;
        return next >= text.size() || !is_alnum(kt::decode_at(text, next).code_point);
    }
    std::string_view following;
    if (after < text.size()) {
        const kt::Decoded next = kt::decode_at(text, after);
        // Rules out longer words such as "Meg" and other apostrophe forms.
        if (is_alnum(next.code_point) || apostrophe_at(after) > 0) return false;
        // The next word is taken only across spaces or no-break spaces. After punctuation, a tab
        // or a line break it stays empty.
        if (next.code_point == U' ' || next.code_point == U'\u00A0') {
            std::size_t at = after;
            while (at < text.size()) {
                const kt::Decoded d = kt::decode_at(text, at);
                if (d.code_point != U' ' && d.code_point != U'\u00A0') break;
                at += d.length;
            }
            std::size_t end = at;
            while (end < text.size()) {
                const kt::Decoded d = kt::decode_at(text, end);
                if (!is_alnum(d.code_point)) break;
                end += d.length;
            }
            following = text.substr(at, end - at);
        }
    }
    const std::string_view before = trim_end(text.substr(0, position));
    // Inside a clause the capital itself suggests the label, so only signs of a title speak
    // against it. In "the Call Me list" the word before is capitalised without opening a clause,
    // and in "the Me Generation" the word after is capitalised; both are refused. "ask Me about"
    // passes.
    if (!at_clause_start(before)) {
        const auto [last, last_at] = last_char(before);
        if (is_alnum(last)) {
            std::size_t word_start = last_at;
            while (word_start > 0) {
                const auto [c, at] = last_char(before.substr(0, word_start));
                if (!is_alnum(c)) break;
                word_start = at;
            }
            const char32_t first = kt::decode_at(before, word_start).code_point;
            if (is_upper(first) && !at_clause_start(trim_end(before.substr(0, word_start)))) return false;
        }
        return following.empty() || !is_upper(kt::decode_at(following, 0).code_point);
    }
    // At the start of a clause any word has a capital, so the next word has to show that "Me" is
    // the subject. These words are accepted as spelled here, in lower case.
    static constexpr std::array<std::string_view, 18> kVerbs{
        "is", "was", "has", "had", "can", "may", "did", "and", "will", "must", "does", "also", "then", "would",
        "could", "might", "still", "should"};
    for (std::string_view verb : kVerbs)
        if (following == verb) return true;
    const std::vector<char32_t> cps = kt::code_points(following);
    // Other words need at least four characters, all lower case, and a verb-like ending: "Me
    // agreed" and "Me sends" pass, "Me too" and "Me unless" don't. With no following word the
    // answer is no.
    if (cps.size() <= 3) return false;
    for (char32_t c : cps)
        if (!is_lower(c)) return false;
    return following.ends_with("ed") || (following.ends_with("s") && !following.ends_with("ss"));
}

// Tells a title from a sentence by words of four or more characters. "Weekly Budget Review with
// Sales" has five, four of them capitalised, and 3 * 4 >= 2 * 5 holds. Fewer than three such words
// is never a title.
bool text_mostly_capitals(std::string_view text) {
    std::size_t words = 0, capitals = 0;
    std::vector<char32_t> word;
    auto finish = [&] {
        if (word.size() >= 4) {
            ++words;
            if (is_upper(word.front())) ++capitals;
        }
        word.clear();
    };
    kt::for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
        if (kt::is_white_space(c)) finish();
        else word.push_back(c);
    });
    // The last word has no white space after it to finish it.
    finish();
    return words >= 3 && 3 * capitals >= 2 * words;
}

std::string replace_speaker_labels(const LabelNames& table, std::string_view text) {
    // Judged once on the whole text: in a title the capital of "Me" says nothing, so bare "Me" is
    // left alone there. The other two label forms are still replaced.
    const bool title = text_mostly_capitals(text);
    std::string out;
    out.reserve(text.size());
    std::size_t p = 0;
    char32_t previous = 0;
    bool has_previous = false;
    while (p < text.size()) {
        if (const auto bracket = parse_bracket_label(text.substr(p))) {
            const std::string* name = first_name(table, bracket->first);
            // Without a name the plain label is written, so the brackets go either way.
            out += name ? *name : bracket->first;
            p += bracket->second;
            previous = U']';
            has_previous = true;
            continue;
        }
        // A bare label has to start a word. The check uses the last source character passed, not
        // the name just written, so a name's ending has no effect on it.
        if (!has_previous || !is_alnum(previous)) {
            if (const auto label = parse_speaker_number_label(text.substr(p))) {
                const std::string* name = first_name(table, label->first);
                out += name ? *name : label->first;
                p += label->second;
                previous = static_cast<char32_t>(text[p - 1]);
                has_previous = true;
                continue;
            }
            if (!title && match_me_label(text, p)) {
                // With no name for "Me" the text falls through to the plain copy below.
                if (const std::string* name = first_name(table, "Me")) {
                    out += *name;
                    p += 2;
                    previous = U'e';
                    has_previous = true;
                    continue;
                }
            }
        }
        const kt::Decoded d = kt::decode_at(text, p);
        // Copies the source bytes rather than the decoded character, so ill-formed bytes come
        // through unchanged.
        out.append(text, p, d.length);
        previous = d.code_point;
        has_previous = true;
        p += d.length;
    }
    return out;
}

}  // namespace vobi
