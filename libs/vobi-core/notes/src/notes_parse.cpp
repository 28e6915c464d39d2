/*
 * Reads a model's Markdown answer into Notes. parse_notes_markdown first removes thinking blocks
 * and code fences, then walks the lines once, and the latest heading decides whether a bullet is
 * filed as a section item, a decision or a next step. clean_item_text takes the timestamp out of a
 * bullet before read_next_step splits it into owner, task and deadline, so that order matters.
 * Headings and placeholder words are compared after accents are folded and letters lower-cased,
 * which lets one table entry cover several spellings. The summary is derived from the sections at
 * the end.
 */
#include "vobi-core/notes/notes_parse.hpp"

#include "notes_detail.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include <kit-text/text.hpp>

namespace vobi {
namespace {

namespace kt = kit::text;

bool is_alnum(char32_t c) { return kt::is_alphabetic(c) || kt::is_numeric(c); }

std::string_view trim(std::string_view text) { return kt::trim_white_space(text); }

using kit::text::ascii_iequal;

// The returned views point into the text, so the text must outlive them. Both "\n" and "\r\n" end
// a line: "a\r\nb" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    // With <= the loop also runs once at the very end, so an empty text gives one empty line and a
    // final newline gives a last empty line. Callers skip such lines or get no words from them.
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// An unsigned decimal: digits, one leading "+" allowed, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. For
        // the maximum 18446744073709551615 the last digit 5 passes, since the value so far equals
        // (max - 5) / 10; with a last digit of 6 the bound is one lower and the number is
        // rejected.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string lowered(std::string_view text) { return kt::lower(text); }

// Heading key: trimmed, folded, lower-cased, outer characters that are
// neither letters, digits nor white space stripped.
std::string heading_key(std::string_view heading) {
    // Folding and lower-casing give the form in which the key tables are written: "Décisions:"
    // becomes "decisions:" here, and the stripping below takes off the colon.
    const std::string folded = lowered(fold_to_ascii(trim(heading)));
    const std::vector<char32_t> cps = kt::code_points(folded);
    auto keep = [](char32_t c) { return is_alnum(c) || kt::is_white_space(c); };
    std::size_t begin = 0, end = cps.size();
    while (begin < end && !keep(cps[begin])) ++begin;
    while (end > begin && !keep(cps[end - 1])) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) kt::append_utf8(out, cps[i]);
    return out;
}

// Entries in this table and the next must be written the way heading_key returns them, in lower
// case and without the accents that fold_to_ascii removes. "Nächste Schritte" is therefore listed
// as "nachste schritte"; an entry with the accent could not match.
constexpr std::array<std::string_view, 7> kDecisionKeys{"decision",   "decisions",      "decisoes", "decisioni",
                                                        "decisiones", "entscheidungen", "決定事項"};
constexpr std::array<std::string_view, 14> kNextStepKeys{
    "actions",           "taches",          "next step",       "next steps",      "follow ups",
    "follow-ups",        "action items",    "proximos pasos",  "prossimi passi",  "prochaine etape",
    "prochaines etapes", "actions a mener", "proximas etapas", "nachste schritte"};
// These are compared as prefixes, not whole texts, so "No decision was taken today" is recognised
// too. They need the same folded, lower-case form as the heading keys.
constexpr std::array<std::string_view, 6> kNoDecision{"aucune decision",    "pas de decision",   "no decision",
                                                      "no formal decision", "no final decision", "none decided"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// Tells where the bullets that follow are filed. The value stays in force from one recognised
// heading to the next.
enum class ListKind { Regular, Decisions, NextSteps };

// Removes the quotation characters " ' « » from both ends.
std::string_view strip_quotes(std::string_view text) {
    constexpr std::array<std::string_view, 4> marks{"\"", "'", "\u00AB", "\u00BB"};
    bool changed = true;
    // Repeats until a full pass removes nothing, because quotes can be nested in an order other
    // than that of the list. For '"yes"' the first pass takes only the single quotes and the
    // second the double ones. Spaces inside the marks stay; word_tokens ignores them later.
    while (changed && !text.empty()) {
        changed = false;
        for (std::string_view mark : marks) {
            if (text.starts_with(mark)) {
                text.remove_prefix(mark.size());
                changed = true;
            }
            if (text.ends_with(mark)) {
                text.remove_suffix(mark.size());
                changed = true;
            }
        }
    }
    return text;
}

// The list marker of a body line: the content after it and whether it was
// a checked checkbox; none for a paragraph line.
struct Marker {
    std::string_view content;
    bool checked = false;
};

std::optional<Marker> list_marker(std::string_view t) {
    // The check boxes are tested before the plain "- ", which would match them as well and leave
    // "[x] " in the content. Index 3 is the character between the brackets, so anything but a
    // space there means checked.
    if (t.size() >= 6 && (t.starts_with("- [ ] ") || t.starts_with("- [x] ") || t.starts_with("- [X] ")))
        return Marker{t.substr(6), t[3] != ' '};
    if (t.starts_with("- ") || t.starts_with("* ")) return Marker{t.substr(2), false};
    for (std::string_view bullet :
         {std::string_view("\u2022 "), std::string_view("\u25E6 "), std::string_view("\u25AA ")})
        if (t.starts_with(bullet)) return Marker{t.substr(bullet.size()), false};
    // A number marker is one to three digits, then "." or ")" and a space, as in "12) Call". A
    // line such as "2024. A good year" has four digits and remains a paragraph. The size test
    // keeps the two reads behind the digits inside the text.
    std::size_t digits = 0;
    while (digits < t.size() && digits < 4 && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits >= 1 && digits <= 3 && t.size() >= digits + 2 && (t[digits] == '.' || t[digits] == ')') &&
        t[digits + 1] == ' ')
        return Marker{t.substr(digits + 2), false};
    return std::nullopt;
}

// A tab counts as two columns, so one tab or two spaces are both enough for the nesting threshold
// of 2 in parse_notes_markdown.
std::size_t indentation(std::string_view line) {
    std::size_t width = 0;
    for (char c : line) {
        if (c == ' ')
            width += 1;
        else if (c == '\t')
            width += 2;
        else
            break;
    }
    return width;
}

struct OwnerTask {
    std::string owner;
    std::string task;
    std::optional<std::string> deadline;
};

// Owner, task and deadline of a next-step line; none when the line is dropped.
std::optional<OwnerTask> read_next_step(std::string_view text, std::optional<std::string_view> transcript) {
    // A line with a bar has the form owner | task | deadline | quote, and fields past the fourth
    // are ignored. One bar already gives two pieces, so fields[0] and fields[1] exist; the later
    // ones are tested by size.
    if (text.find('|') != std::string_view::npos) {
        std::vector<std::string_view> fields;
        std::size_t at = 0;
        while (true) {
            const std::size_t bar = text.find('|', at);
            fields.push_back(text.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
            if (bar == std::string_view::npos) break;
            at = bar + 1;
        }
        OwnerTask step;
        // Bold goes first because it stands outside the brackets: "**[Me]**" becomes "[Me]" and
        // then "Me". In the other order the brackets would not be at the ends and would stay.
        step.owner = strip_outer_brackets(strip_outer_bold(fields[0]));
        step.task = strip_outer_bold(fields[1]);
        // Without a task there is nothing to do, so a filled-in placeholder row such as "none |
        // none" is dropped here, before the owner gets its default.
        if (step.task.empty() || is_none_marker(step.task)) return std::nullopt;
        if (fields.size() >= 3) {
            std::string deadline = strip_outer_bold(fields[2]);
            if (!deadline.empty() && !is_none_marker(deadline)) step.deadline = std::move(deadline);
        }
        // The quote serves as evidence. If a transcript was given and does not contain the quote,
        // the whole step is dropped as unsupported. An empty quote, a placeholder such as "none",
        // or a missing transcript leaves the step in.
        if (fields.size() >= 4) {
            const std::string_view quote = strip_quotes(trim(fields[3]));
            if (!quote.empty() && !is_none_marker(quote) && transcript && !quote_in_transcript(quote, *transcript))
                return std::nullopt;
        }
        if (step.owner.empty() || is_none_marker(step.owner)) step.owner = "everyone";
        return step;
    }
    // Handles "[Ana] - Send the deck", which gives owner "Ana" and task "Send the deck". If the
    // label or the rest is empty, the line is not rejected but falls through to the forms below.
    if (text.starts_with("[")) {
        if (const std::size_t close = text.find(']', 1); close != std::string_view::npos) {
            const std::string_view label = trim(text.substr(1, close - 1));
            std::string_view rest = trim(text.substr(close + 1));
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '-' || rest.front() == ':'))
                rest.remove_prefix(1);
            rest = trim(rest);
            if (!label.empty() && !rest.empty() && !is_none_marker(rest))
                return OwnerTask{std::string(label), std::string(rest), std::nullopt};
        }
    }
    // Handles "Send the deck (Ana)". The search runs from the end, so the last opening parenthesis
    // counts and earlier ones stay in the task. Whatever stands in that final pair is taken as the
    // owner.
    if (text.ends_with(")")) {
        if (const std::size_t open = text.rfind('('); open != std::string_view::npos) {
            std::string owner = strip_outer_brackets(text.substr(open + 1, text.size() - 1 - (open + 1)));
            const std::string_view task = trim(text.substr(0, open));
            if (!owner.empty() && !task.empty() && !is_none_marker(task))
                return OwnerTask{std::move(owner), std::string(task), std::nullopt};
        }
    }
    // With no recognised form the whole line is the task, so a commitment in free wording is kept
    // rather than lost.
    return OwnerTask{"everyone", std::string(text), std::nullopt};
}

}  // namespace

// Removes the model's reasoning and an outer code fence, so that headings or bullets inside the
// reasoning are not read as notes. The search starts again from the front after each removal, so
// several blocks are handled.
std::string strip_think_blocks(std::string_view answer) {
    std::string text(trim(answer));
    while (true) {
        const std::size_t open = text.find("<think>");
        if (open == std::string::npos) break;
        const std::size_t close = text.find("</think>", open);
        // A block that was opened but not closed runs to the end of the answer. Everything from
        // the tag on is cut, and an answer that is all reasoning becomes empty, for which
        // parse_notes_markdown returns none.
        if (close == std::string::npos) {
            text.erase(open);
            break;
        }
        // The 8 is the length of "</think>", so the closing tag goes together with its block.
        text.erase(open, close + 8 - open);
    }
    std::string_view rest = trim(text);
    // A fence is removed only when the answer starts with it. The rest of its first line, for
    // instance "markdown" in "```markdown", goes with it, and a closing fence is taken off if it
    // ends the text.
    if (rest.starts_with("```")) {
        rest.remove_prefix(3);
        if (const std::size_t feed = rest.find('\n'); feed != std::string_view::npos) rest.remove_prefix(feed + 1);
        if (rest.ends_with("```")) rest.remove_suffix(3);
        rest = trim(rest);
    }
    return std::string(rest);
}

// Maps accented Latin letters to plain ones and copies all other characters byte for byte, so
// Japanese text passes unchanged. Folded letters come out in lower case even from capitals ("É"
// gives "e"), but a plain "E" stays, so callers that compare also lower-case the result.
std::string fold_to_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    kt::for_each_code_point(text, [&](char32_t c, std::size_t at, std::size_t length) {
        if ((c >= 0xC0 && c <= 0xC5) || (c >= 0xE0 && c <= 0xE5))
            out += 'a';
        else if (c == 0xC6 || c == 0xE6)
            out += "ae";
        else if (c == 0xC7 || c == 0xE7)
            out += 'c';
        else if ((c >= 0xC8 && c <= 0xCB) || (c >= 0xE8 && c <= 0xEB))
            out += 'e';
        else if ((c >= 0xCC && c <= 0xCF) || (c >= 0xEC && c <= 0xEF))
            out += 'i';
        else if (c == 0xD1 || c == 0xF1)
            out += 'n';
        else if ((c >= 0xD2 && c <= 0xD6) || (c >= 0xF2 && c <= 0xF6))
            out += 'o';
        else if ((c >= 0xD9 && c <= 0xDC) || (c >= 0xF9 && c <= 0xFC))
            out += 'u';
        else if (c == 0xDD || c == 0xFD || c == 0xFF)
            out += 'y';
        else if (c == 0x152 || c == 0x153)
            out += "oe";
        else
            out += text.substr(at, length);
    });
    return out;
}

// Recognises the words a model writes into a field it has no value for. Final dots and accents do
// not matter, so "None." and "Néant" both count, as does blank text. The whole text must match:
// "No budget yet" is not a placeholder.
bool is_none_marker(std::string_view text) {
    std::string_view t = trim(text);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    const std::string key = lowered(fold_to_ascii(t));
    static constexpr std::array<std::string_view, 11> kNone{"-",    "no",    "n/a",   "non",    "none",   "null",
                                                            "rien", "aucun", "neant", "aucune", "nothing"};
    return key.empty() || one_of(kNone, key);
}

// Accepts "m:ss" and "h:mm:ss" and returns seconds: "1:02:05" gives 3725. Without an hour field
// the minutes may pass 59, so "75:30" gives 4530. Demanding two digits for the seconds keeps a
// ratio such as "3:1" from being read as a time.
std::optional<double> parse_timestamp_seconds(std::string_view text) {
    const std::string_view t = trim(text);
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (true) {
        const std::size_t colon = t.find(':', at);
        pieces.push_back(t.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    if (pieces.size() == 3) {
        if (pieces[0].empty() || pieces[1].size() != 2 || pieces[2].size() != 2) return std::nullopt;
        const auto h = parse_unsigned(pieces[0]), m = parse_unsigned(pieces[1]), s = parse_unsigned(pieces[2]);
        if (!h || !m || !s || *m >= 60 || *s >= 60) return std::nullopt;
        // The hours become a double before the multiplication, since a very large hour count times
        // 3600 could overflow the integer. Minutes and seconds are below 60 at this point, so
        // their sum can stay an integer.
        return static_cast<double>(*h) * 3600.0 + static_cast<double>(*m * 60 + *s);
    }
    if (pieces.size() == 2) {
        if (pieces[0].empty() || pieces[1].size() != 2) return std::nullopt;
        const auto m = parse_unsigned(pieces[0]), s = parse_unsigned(pieces[1]);
        if (!m || !s || *s >= 60) return std::nullopt;
        return static_cast<double>(*m) * 60.0 + static_cast<double>(*s);
    }
    return std::nullopt;
}

// Finds the last bracket group that holds a valid time, cuts it out and returns its seconds. Other
// brackets stay in the text: "[Me] sends the deck [3:05]" gives "[Me] sends the deck" and 185.
// With two times only the later one is removed.
CleanItem clean_item_text(std::string_view text) {
    const std::string_view t = trim(text);
    std::optional<std::pair<std::size_t, std::size_t>> group;  // "[" and "]" positions
    std::optional<double> at;
    std::size_t from = 0;
    while (true) {
        const std::size_t open = t.find('[', from);
        if (open == std::string_view::npos) break;
        const std::size_t close = t.find(']', open + 1);
        if (close == std::string_view::npos) break;
        // The group and its time are set together, so both describe the same brackets. A later
        // match overwrites an earlier one, which is what makes the last time win.
        if (const auto seconds = parse_timestamp_seconds(t.substr(open + 1, close - open - 1))) {
            group = {open, close};
            at = seconds;
        }
        from = close + 1;
    }
    if (!group) return CleanItem{std::string(t), std::nullopt};
    // The pieces around the group are joined by exactly one space (none
    // before punctuation), whatever spacing the model put around the group.
    const std::string_view before = trim(t.substr(0, group->first));
    const std::string_view after = trim(t.substr(group->second + 1));
    std::string joined(before);
    if (!before.empty() && !after.empty()) {
        const char first = after.front();
        // So "Ship it [2:10], then test" becomes "Ship it, then test", while "Ship it [2:10]
        // today" keeps one space.
        if (first != ',' && first != '.' && first != ':' && first != ';' && first != ')' && first != ']') joined += ' ';
    }
    joined += after;
    // A time written inside parentheses leaves an empty pair behind: "Ship it ([2:10])" has become
    // "Ship it ()" by now. The empty pair is cut, and the last trim removes the space before it.
    std::string_view clean = trim(joined);
    while (clean.ends_with("()")) clean.remove_suffix(2);
    while (clean.ends_with("[]")) clean.remove_suffix(2);
    return CleanItem{std::string(trim(clean)), at};
}

// Unwraps the text only if it is a single bold run. "**Plan** and **Budget**" also starts and ends
// with the marks, but the marks inside show two runs, so it is left alone. The size test stops the
// same asterisks from serving as both ends.
std::string strip_outer_bold(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.size() >= 4 && t.starts_with("**") && t.ends_with("**")) {
        const std::string_view inside = t.substr(2, t.size() - 4);
        if (inside.find("**") == std::string_view::npos) return std::string(trim(inside));
    }
    return std::string(t);
}

// The same rule as for bold: "[Me]" becomes "Me", but "[Me] and [Ana]" stays whole because there
// are brackets inside.
std::string strip_outer_brackets(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.size() > 1 && t.starts_with("[") && t.ends_with("]")) {
        const std::string_view inside = t.substr(1, t.size() - 2);
        if (inside.find_first_of("[]") == std::string_view::npos) return std::string(trim(inside));
    }
    return std::string(t);
}

// Splits at anything that is neither letter nor digit, so "L'été, 20%" gives "l", "ete" and "20".
// Quote and transcript both pass through here, which makes their comparison blind to case, accents
// and punctuation.
std::vector<std::string> word_tokens(std::string_view text) {
    const std::string folded = lowered(fold_to_ascii(text));
    std::vector<std::string> tokens;
    std::string current;
    kt::for_each_code_point(folded, [&](char32_t c, std::size_t at, std::size_t length) {
        if (is_alnum(c)) {
            current.append(folded, at, length);
        } else if (!current.empty()) {
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            tokens.push_back(std::move(current));
            current.clear();
        }
    });
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

// The transcript is tokenised line by line, and the line boundaries are kept for
// quote_covered_by_lines. A quote without a letter or digit has no words and counts as not found.
bool quote_in_transcript(std::string_view quote, std::string_view transcript) {
    const std::vector<std::string> q = word_tokens(quote);
    if (q.empty()) return false;
    std::vector<std::vector<std::string>> lines;
    for (std::string_view line : split_lines(transcript)) lines.push_back(word_tokens(line));
    return notes_detail::quote_covered_by_lines(q, lines, 3, 5, 3);
}

// Flattens the sections to one line per item and leaves the details out, with one exception. An
// item that ends in a colon says little alone, so its first detail is added: "Budget:" with the
// detail "40k" gives "Budget: 40k".
std::vector<std::string> notes_summary_lines(const std::vector<Section>& sections) {
    auto clean = [](std::string_view text) {
        std::string out(trim(text));
        for (std::string_view mark : {std::string_view("**"), std::string_view("__")}) {
            // The search goes on from the same position because erasing moves the rest of the text
            // there. Stepping forward would miss a mark that directly follows, as in "****".
            for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at))
                out.erase(at, mark.size());
        }
        return std::string(trim(out));
    };
    std::vector<std::string> lines;
    for (const Section& section : sections) {
        for (const Item& item : section.items) {
            std::string t = clean(item.text);
            if (t.empty()) continue;
            if (t.ends_with(":") && !item.details.empty()) {
                const std::string d = clean(item.details.front());
                if (!d.empty()) t += " " + d;
            }
            lines.push_back(std::move(t));
        }
    }
    return lines;
}

// Without a transcript the quotes of next steps are not checked. The result is none when the
// answer is empty after cleaning or yields no title, item, decision or step, so a caller can tell
// an unusable answer from sparse notes.
std::optional<Notes> parse_notes_markdown(std::string_view answer, std::optional<std::string_view> transcript) {
    const std::string cleaned = strip_think_blocks(answer);
    if (cleaned.empty()) return std::nullopt;
    Notes notes;
    ListKind kind = ListKind::Regular;
    // Bullets that come before the first heading still need a place, so an unnamed section is made
    // on demand. The section is looked up again on each use, because adding a section can move the
    // vector's elements and leave an older reference dangling.
    auto last_section = [&]() -> Section& {
        if (notes.sections.empty()) notes.sections.push_back(Section{});
        return notes.sections.back();
    };
    for (std::string_view line : split_lines(cleaned)) {
        const std::string_view t = trim(line);
        if (t.empty() || t == "---" || t == "***") continue;
        if (t.starts_with("# ")) {
            // The first title wins; later lines of this level are skipped and do not end the
            // current list.
            if (notes.title.empty()) notes.title = strip_outer_bold(t.substr(2));
            continue;
        }
        if (t.starts_with("## ") || t.starts_with("### ")) {
            const std::string h = strip_outer_bold(t.substr(t.starts_with("## ") ? 3 : 4));
            if (h.empty()) continue;
            const std::string key = heading_key(h);
            // Decision and next-step headings only switch the list and do not open a section. If
            // such a heading occurs twice, its bullets go on filling the same list.
            if (one_of(kDecisionKeys, key)) {
                kind = ListKind::Decisions;
            } else if (one_of(kNextStepKeys, key)) {
                kind = ListKind::NextSteps;
            } else {
                notes.sections.push_back(Section{h, {}});
                kind = ListKind::Regular;
            }
            continue;
        }
        const std::optional<Marker> marker = list_marker(t);
        if (!marker) {
            // A plain first line serves as the title when the answer does not begin with "# ".
            // Once a title, a section, a decision or a step exists, a plain line is treated as
            // body text.
            if (notes.title.empty() && notes.sections.empty() && notes.decisions.empty() && notes.actions.empty()) {
                notes.title = strip_outer_bold(t);
            } else if (kind == ListKind::Regular) {
                // Body text under a regular heading becomes an item of its own. Under decisions or
                // next steps it is passed over, since only bullets count there.
                CleanItem item = clean_item_text(t);
                if (item.text.empty()) continue;
                last_section().items.push_back(Item{std::move(item.text), {}, item.at});
            }
            continue;
        }
        const std::string_view content = trim(marker->content);
        if (content.empty()) continue;
        // The time has to come out before a next step is split at its bars, or it would end up in
        // the deadline or the quote.
        CleanItem item = clean_item_text(content);
        if (item.text.empty() || is_none_marker(item.text)) continue;
        switch (kind) {
            case ListKind::Regular: {
                Section& section = last_section();
                // The indentation is measured on the untrimmed line, since trimming has already
                // removed it from t. An indented bullet with no item above it has no parent and
                // becomes an item itself.
                if (indentation(line) >= 2 && !section.items.empty()) {
                    Item& parent = section.items.back();
                    // A detail's time is handed to the parent only if the parent has none, so the
                    // main bullet's own time is not replaced.
                    if (!parent.at) parent.at = item.at;
                    const bool known = std::any_of(parent.details.begin(), parent.details.end(),
                                                   [&](const std::string& d) { return ascii_iequal(d, item.text); });
                    if (!known) parent.details.push_back(std::move(item.text));
                } else {
                    section.items.push_back(Item{std::move(item.text), {}, item.at});
                }
                break;
            }
            case ListKind::Decisions: {
                // Drops sentences that report the absence of decisions: "Aucune décision formelle"
                // is folded to "aucune decision formelle" and matches the first prefix.
                const std::string n = lowered(fold_to_ascii(trim(item.text)));
                if (std::any_of(kNoDecision.begin(), kNoDecision.end(),
                                [&](std::string_view p) { return n.starts_with(p); }))
                    break;
                const bool known = std::any_of(notes.decisions.begin(), notes.decisions.end(),
                                               [&](const std::string& d) { return ascii_iequal(d, item.text); });
                if (!known) notes.decisions.push_back(std::move(item.text));
                break;
            }
            case ListKind::NextSteps: {
                // A checked checkbox marks the step done whether it came as the
                // list marker ("- [x] ") or right after it ("* [x] "), so that
                // notes_to_markdown's "- [x] " lines read back as done.
                const bool done = marker->checked || content.starts_with("[x] ") || content.starts_with("[X] ");
                std::optional<OwnerTask> step = read_next_step(item.text, transcript);
                if (!step) break;
                // A repeated step is skipped and the first one kept. The owner must match exactly
                // and the task apart from ASCII case, so the same task given to two people stays
                // as two steps.
                const bool known = std::any_of(notes.actions.begin(), notes.actions.end(), [&](const Action& a) {
                    return a.owner == step->owner && ascii_iequal(trim(a.task), trim(step->task));
                });
                if (known) break;
                Action action;
                action.at = item.at;
                action.owner = std::move(step->owner);
                action.task = std::move(step->task);
                action.deadline = std::move(step->deadline);
                if (done) action.done = true;
                notes.actions.push_back(std::move(action));
                break;
            }
        }
    }
    // Sections can be empty when a heading had no bullets or only placeholders such as "- None".
    // They are removed so that no bare heading shows up when the notes are rendered.
    std::erase_if(notes.sections, [](const Section& s) { return s.items.empty(); });
    notes.summary = notes_summary_lines(notes.sections);
    if (notes.title.empty() && notes.summary.empty() && notes.decisions.empty() && notes.actions.empty())
        return std::nullopt;
    return notes;
}

}  // namespace vobi
