/*
 * Writes the notes of a call in grammar-bound passes, the road notes.cpp takes when its Markdown
 * passes give nothing usable. The transcript is first cut into chunks whose whole prompts fit the
 * context, then the model answers for one chunk after another. Each answer is parsed, its quoted
 * actions are checked against the text that pass was shown, and the result is merged into the
 * notes so far. An error or a stop in one pass ends the run with no partial notes.
 */
#include "vobi-core/notes/notes_fallback.hpp"

#include "notes_detail.hpp"

#include <algorithm>
#include <array>

#include <kit-llm/sampler.hpp>
#include <kit-text/text.hpp>

#include "vobi-core/notes/notes_chat.hpp"
#include "vobi-core/naming/naming_text.hpp"
#include "vobi-core/notes/notes_naming.hpp"

namespace vobi {
namespace {

namespace kt = kit::text;

// The answer grammar. It is no secret; it is kept out of the binary's plain
// strings so that it reads as data.
constexpr std::array<std::uint8_t, 804> kGrammar{
    0x04, 0x1d, 0x37, 0x4a, 0x79, 0xcc, 0xe6, 0x97, 0xa5, 0x4a, 0x38, 0x6f, 0x0a, 0x61, 0x87, 0xfa, 0xdf, 0xd6, 0x5a,
    0x32, 0x40, 0x78, 0x73, 0x8c, 0x92, 0x98, 0xaa, 0x44, 0x21, 0x59, 0x67, 0xc2, 0xbe, 0xa4, 0xc9, 0xec, 0x0c, 0x39,
    0x0c, 0x20, 0x89, 0xe0, 0x90, 0xc9, 0xe2, 0x54, 0x75, 0x7d, 0x24, 0x91, 0xbd, 0xc3, 0xa4, 0x07, 0x1e, 0x23, 0x69,
    0x3a, 0xc9, 0xff, 0x9a, 0xf1, 0x17, 0x6a, 0x1e, 0x4e, 0x7a, 0x9f, 0xb7, 0xdb, 0xfc, 0x59, 0x7c, 0x06, 0x22, 0x36,
    0xc6, 0xad, 0x84, 0xb0, 0x21, 0x62, 0x4f, 0x70, 0x91, 0xa7, 0xaf, 0xdb, 0xba, 0x1c, 0x33, 0x72, 0x23, 0xde, 0xe5,
    0x91, 0xe1, 0xe1, 0x58, 0x2d, 0x0d, 0x64, 0x95, 0xa4, 0xc2, 0xfb, 0x43, 0x4f, 0x66, 0x14, 0x34, 0x8d, 0xee, 0x8a,
    0xba, 0x3a, 0x6b, 0x4d, 0x5c, 0x7d, 0x87, 0xb5, 0xde, 0xf5, 0x7d, 0x6c, 0x0e, 0x20, 0xcd, 0x87, 0xa8, 0x85, 0xe3,
    0x1d, 0x38, 0x4b, 0x2a, 0x8c, 0xa3, 0xfe, 0x93, 0xb8, 0x55, 0x61, 0x51, 0x71, 0xc8, 0xec, 0xb5, 0xa4, 0xe2, 0x1b,
    0x38, 0x5d, 0x60, 0xa1, 0xf8, 0x9c, 0xa6, 0x4a, 0x7a, 0x29, 0x08, 0x78, 0x98, 0xb1, 0xca, 0xea, 0x5e, 0x3d, 0x53,
    0x16, 0x73, 0x83, 0xe6, 0xb8, 0xee, 0x14, 0x39, 0x5c, 0x7c, 0x89, 0x8f, 0xf2, 0xcf, 0xa8, 0x5d, 0x6e, 0x03, 0x5f,
    0xc5, 0xf1, 0xc1, 0xc1, 0xb8, 0x56, 0x39, 0x45, 0x68, 0x98, 0xac, 0xc6, 0xe4, 0xad, 0x42, 0x76, 0x16, 0x36, 0x9f,
    0xea, 0xcf, 0xf5, 0x49, 0x3f, 0x2b, 0x5b, 0x67, 0x94, 0xb7, 0x86, 0xe8, 0x44, 0x74, 0x0b, 0x32, 0x30, 0x8c, 0xb6,
    0x82, 0xbc, 0x31, 0x60, 0x6f, 0x63, 0x93, 0x8a, 0xb8, 0xdb, 0xf9, 0x12, 0x66, 0x18, 0x32, 0xd3, 0xa9, 0x84, 0xf7,
    0xb8, 0x55, 0x2f, 0x40, 0x3d, 0xd2, 0xe6, 0xc5, 0xe9, 0x59, 0x13, 0x27, 0x58, 0x39, 0xd4, 0xef, 0x9b, 0xb2, 0x48,
    0x60, 0x21, 0x02, 0x3e, 0x85, 0xb1, 0xc9, 0xe9, 0x04, 0x3b, 0x12, 0x27, 0x36, 0xd2, 0xbc, 0x8d, 0xa0, 0x19, 0x32,
    0x04, 0x25, 0xac, 0xf4, 0xd8, 0xd9, 0xfd, 0x4d, 0x3f, 0x53, 0x64, 0xc5, 0xf2, 0x99, 0x90, 0xaa, 0x54, 0x2f, 0x18,
    0x7d, 0x9d, 0xab, 0x86, 0xab, 0x30, 0x5d, 0x3d, 0x4f, 0x69, 0x9b, 0x9a, 0xc3, 0xb4, 0x56, 0x62, 0x5a, 0x43, 0x3b,
    0x96, 0xb6, 0xcc, 0xe5, 0x0c, 0x62, 0x02, 0x32, 0x32, 0xd3, 0xf4, 0xc0, 0xf2, 0x46, 0x60, 0x74, 0x2c, 0xc6, 0xb1,
    0xa2, 0xdf, 0xe7, 0x24, 0x71, 0x07, 0x38, 0xc6, 0xb3, 0xd9, 0xed, 0xe9, 0x1c, 0x24, 0x50, 0x72, 0x88, 0xf9, 0x96,
    0xaa, 0x42, 0x5a, 0x33, 0x1e, 0x73, 0x81, 0xfd, 0x82, 0xd7, 0x57, 0x21, 0x4f, 0x55, 0x76, 0xe9, 0xf0, 0x9a, 0xac,
    0x41, 0x33, 0x54, 0x31, 0x85, 0x86, 0xaa, 0xd7, 0xb7, 0x11, 0x7c, 0x03, 0x3a, 0xc8, 0xeb, 0xed, 0x88, 0xba, 0x56,
    0x7a, 0x0a, 0x79, 0xd8, 0xe4, 0xf5, 0xae, 0xfb, 0x06, 0x20, 0x5f, 0x4c, 0xc4, 0xbb, 0x8c, 0xb4, 0x15, 0x3e, 0x70,
    0x13, 0x25, 0xc0, 0xaa, 0xde, 0xf7, 0x40, 0x60, 0x10, 0x42, 0x31, 0xd6, 0xb1, 0xc0, 0xea, 0x11, 0x2d, 0x0c, 0x69,
    0xcf, 0xcc, 0xf3, 0x8a, 0xb8, 0x04, 0x2e, 0x1a, 0x24, 0x99, 0xe8, 0xe7, 0xd4, 0xe9, 0x1b, 0x3c, 0x4f, 0x2f, 0xc3,
    0xe4, 0x97, 0xa0, 0xb4, 0x6a, 0x7c, 0x04, 0x65, 0x8e, 0xe0, 0x83, 0xb5, 0x15, 0x3b, 0x39, 0x41, 0x26, 0xd2, 0xe8,
    0x8e, 0xa3, 0x48, 0x65, 0x11, 0x61, 0x61, 0xd8, 0xb9, 0x8c, 0xf3, 0x0f, 0x39, 0x05, 0x21, 0xc9, 0xcd, 0xe3, 0x89,
    0xb4, 0x0d, 0x6e, 0x0a, 0x3a, 0xbb, 0xeb, 0xa6, 0xd8, 0xfc, 0x0b, 0x29, 0x43, 0x26, 0x9b, 0xf4, 0x89, 0xa2, 0x4f,
    0x0b, 0x79, 0x05, 0x75, 0x8d, 0xec, 0x80, 0x99, 0x40, 0x23, 0x2e, 0x54, 0x75, 0x9c, 0xa4, 0xd4, 0xde, 0x4a, 0x74,
    0x4b, 0x26, 0x7b, 0x89, 0xf5, 0xcb, 0xe7, 0x0f, 0x33, 0x48, 0x63, 0xca, 0xaf, 0xf6, 0x8a, 0xb6, 0x0e, 0x2f, 0x0f,
    0x3b, 0xa2, 0xe8, 0xce, 0xd7, 0xbc, 0x1b, 0x18, 0x10, 0x27, 0xc2, 0xeb, 0xc2, 0xe1, 0x4e, 0x54, 0x72, 0x06, 0x66,
    0x92, 0xa7, 0xcf, 0xe3, 0x47, 0x2d, 0x16, 0x10, 0x76, 0x8b, 0xf5, 0xda, 0xbe, 0x4a, 0x6c, 0x08, 0x21, 0x21, 0xc8,
    0xf6, 0xc3, 0xe9, 0x1d, 0x68, 0x64, 0x24, 0x8c, 0xba, 0xb6, 0xcd, 0xeb, 0x14, 0x33, 0x43, 0x1d, 0xcc, 0xee, 0x80,
    0xad, 0xe7, 0x08, 0x65, 0x51, 0x6a, 0x9e, 0xab, 0x8b, 0xe5, 0x50, 0x09, 0x22, 0x14, 0x35, 0x9c, 0xe4, 0xa8, 0xfb,
    0x1a, 0x7b, 0x4f, 0x42, 0x7d, 0xd5, 0xe2, 0x89, 0xa0, 0x5a, 0x64, 0x78, 0x28, 0x8f, 0xda, 0xab, 0xde, 0xf8, 0x0e,
    0x65, 0x19, 0x3c, 0xb6, 0xe2, 0xf4, 0xfb, 0xfd, 0x0c, 0x33, 0x4f, 0x20, 0xd1, 0xef, 0x8f, 0xae, 0xc7, 0x2c, 0x37,
    0x6e, 0x5c, 0xb2, 0xb9, 0x93, 0xc1, 0x2d, 0x2e, 0x62, 0x08, 0x33, 0xe5, 0xae, 0x8d, 0xcc, 0x38, 0x68, 0x5f, 0x0d,
    0x28, 0xaa, 0x88, 0x98, 0xfd, 0x42, 0x78, 0x7d, 0x2b, 0xb0, 0xa3, 0xe6, 0xcc, 0xfc, 0x1e, 0x34, 0x15, 0x53, 0xd4,
    0xbe, 0x8d, 0x92, 0xee, 0x47, 0x62, 0x16, 0x2c, 0xb9, 0xb5, 0x8f, 0xa9, 0xff, 0x5c, 0x37, 0x76, 0x2c, 0xa5, 0xa7,
    0xce, 0xcb, 0x6f, 0x1b, 0x6c, 0x52, 0x70, 0x80, 0xf3, 0xd5, 0xff, 0x1e, 0x64, 0x42, 0x28, 0x62, 0xc8, 0xaa, 0x99,
    0xc7, 0x0b, 0x1d, 0x63, 0x2a, 0xbb, 0xc6, 0xbc, 0x89, 0xd9, 0x52, 0x35, 0x45, 0x73, 0xd5, 0xba, 0xcb, 0xc4, 0xb2,
    0x1c, 0x72, 0x09, 0x04, 0x89, 0xa1, 0xdf, 0xb1, 0x4c, 0x48, 0x65, 0x1e, 0x02, 0xc6, 0xf1, 0x93, 0xe4, 0x45, 0x25,
    0x0c, 0x07, 0x50, 0xa9, 0xd0, 0x8a, 0xf9, 0x58, 0x7c, 0x13, 0x31, 0x3f, 0xb2, 0xee, 0xe6, 0xe4, 0x3a, 0x6f, 0x73,
    0x6f, 0xd2, 0xe1, 0xe8, 0xc6, 0x8f,
};
// Key, step and byte table belong together: changing one without enciphering the table again gives
// a text the sampler cannot use as a grammar.
constexpr std::string_view kGrammarKey = "vobi-grammar";

std::string_view trim(std::string_view text) { return kt::trim_white_space(text); }

using kit::text::ascii_iequal;

// UTF-8 bytes 0x80 to 0xBF continue a character. In "é" (0xC3 0xA9) the second byte matches and
// the first does not, so stepping over matches lands on a character start.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Shared by the strict and the loose parse. With a pass text, an action's quote must be found in
// it; without one, the quote merely has to be non-blank. An answer that does not parse gives none,
// while a parsed answer with nothing in it still gives notes.
std::optional<Notes> read_pass(std::string_view answer, std::optional<std::string_view> pass_text) {
    const auto raw = parse_raw_notes(answer);
    if (!raw) return std::nullopt;
    Notes notes;
    notes.title = raw->title;
    notes.summary = raw->summary;
    notes.decisions = raw->decisions;
    for (const Written& written : raw->actions) {
        // Both tests apply to actions that carry a quote: one whose quote is not found, or whose
        // task is filler such as "n/a", is dropped and the rest of the answer is kept.
        if (written.said) {
            const bool unfound = pass_text ? !quote_in_text(*written.said, *pass_text) : trim(*written.said).empty();
            if (unfound || is_placeholder_text(written.task)) continue;
        }
        Action action;
        action.owner = strip_label_brackets(written.owner);
        action.task = written.task;
        action.done = written.done;
        // The same task for the same owner is kept once, and the first one's done flag wins. "Send
        // the report" and " send the report " count as equal; the owner must match exactly, which
        // is why its brackets are stripped first.
        const bool known = std::any_of(notes.actions.begin(), notes.actions.end(), [&](const Action& a) {
            return a.owner == action.owner && ascii_iequal(trim(a.task), trim(action.task));
        });
        if (!known) notes.actions.push_back(std::move(action));
    }
    std::vector<NameGuess> names;
    for (NameGuess guess : raw->names) {
        guess.speaker = strip_label_brackets(guess.speaker);
        names.push_back(std::move(guess));
    }
    // Set even when the list is empty, so notes from a parsed pass have a names list and merging
    // can append to it.
    notes.names = std::move(names);
    return notes;
}

// Earlier passes win: the first non-blank title stays, and items already present are skipped, so
// the lists keep the order of the call. Strings are moved out of `pass`, which must not be read
// afterwards.
void merge_into(Notes& into, Notes pass) {
    if (trim(into.title).empty()) into.title = std::move(pass.title);
    auto merge_texts = [](std::vector<std::string>& list, std::vector<std::string>& more) {
        for (std::string& item : more) {
            // The list grows during the loop, so repeats inside the incoming pass are caught as
            // well as repeats of earlier passes. The comparison ignores outer white space and the
            // case of ASCII letters; "É" and "é" stay different.
            const bool known = std::any_of(list.begin(), list.end(),
                                           [&](const std::string& s) { return ascii_iequal(trim(s), trim(item)); });
            if (!known) list.push_back(std::move(item));
        }
    };
    merge_texts(into.summary, pass.summary);
    merge_texts(into.decisions, pass.decisions);
    for (Action& action : pass.actions) {
        const bool known = std::any_of(into.actions.begin(), into.actions.end(), [&](const Action& a) {
            return a.owner == action.owner && ascii_iequal(trim(a.task), trim(action.task));
        });
        if (!known) into.actions.push_back(std::move(action));
    }
    if (pass.names) {
        if (!into.names) into.names.emplace();
        for (NameGuess& guess : *pass.names)
            if (!contains_name_guess(*into.names, guess)) into.names->push_back(std::move(guess));
    }
}

}  // namespace

const std::string& notes_grammar() {
    // Step 29 is mixed in modulo 256: index 9 gives 261, so 5 is used. It must be the step the
    // table was enciphered with.
    static const std::string text = notes_detail::decipher_text(kGrammar, kGrammarKey, 29);
    return text;
}

// Tells filler from a real task by trimming, dropping final full stops and lower-casing. " N/A. "
// becomes "n/a" and matches; "..." becomes empty and matches too.
bool is_placeholder_text(std::string_view text) {
    std::string_view t = trim(text);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    const std::string key = kt::lower(t);
    return key.empty() || key == "-" || key == "n/a" || key == "none" || key == "null" || key == "nothing";
}

// Gives the words that quote matching compares, so case and punctuation do not count. "Don't
// re-open" becomes "dont", "re", "open": an apostrophe vanishes without splitting the word, while
// other marks end it.
std::vector<std::string> lowercase_words(std::string_view text) {
    const std::string lower = kt::lower(text);
    std::vector<std::string> words;
    std::string current;
    bool in_word = false;
    auto finish = [&] {
        if (!current.empty()) words.push_back(std::move(current));
        current.clear();
        in_word = false;
    };
    // The offsets refer to the lower-cased copy, and the bytes must be taken from there, because
    // lower-casing can change how many bytes a character needs.
    kt::for_each_code_point(lower, [&](char32_t c, std::size_t at, std::size_t length) {
        // The straight and the typographic apostrophe are treated alike, so a quote matches
        // whichever of the two the model or the transcript uses.
        const bool apostrophe = c == U'\'' || c == U'\u2019';
        if (kt::is_alphabetic(c) || kt::is_numeric(c)) {
            current.append(lower, at, length);
            in_word = true;
        } else if (apostrophe) {
            in_word = true;  // part of the run, dropped from the word
        } else if (in_word) {
            finish();
        }
    });
    // The last word has no mark behind it to end it. An apostrophe standing alone leaves an empty
    // word, which is not stored.
    finish();
    return words;
}

// Accepts a quote when at least three quarters of its words occur in order, gaps allowed, within
// two neighbouring lines. Of 8 words 6 are enough (4 * 6 >= 3 * 8), 5 are not (20 < 24). A quote
// without words is refused before the search, since zero matches would otherwise cover it.
bool quote_in_text(std::string_view quote, std::string_view text) {
    const std::vector<std::string> q = lowercase_words(quote);
    if (q.empty()) return false;
    std::vector<std::vector<std::string>> lines;
    std::size_t at = 0;
    // The bound includes the text's size, so a text ending in a line feed adds one empty last
    // line. Without a further feed `end` is the size, and `at` then passes it and ends the loop.
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(lowercase_words(line));
        at = end + 1;
    }
    return notes_detail::quote_covered_by_lines(q, lines, 2, 4, 3);
}

// Removes one enclosing pair: "[Speaker 2]" becomes "Speaker 2". With further brackets inside, as
// in "[A] and [B]", the first and last need not be a pair, so the text comes back as it was,
// untrimmed.
std::string strip_label_brackets(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.size() >= 2 && t.starts_with("[") && t.ends_with("]")) {
        const std::string_view inside = t.substr(1, t.size() - 2);
        if (inside.find_first_of("[]") == std::string_view::npos) return std::string(trim(inside));
    }
    return std::string(text);
}

bool speaker_label_before(std::string_view a, std::string_view b) {
    return speaker_label_key(a) < speaker_label_key(b);
}

// Builds the user part of a pass prompt. Invitees, dictionary and known names are left out with
// their headings when empty; the transcript text comes last. These extras count against the same
// token budget, so long lists make the chunks shorter.
std::string pass_user_text(std::string_view pass_text, const NamesByLabel& speakers,
                           const std::vector<std::string>& invitees, const std::vector<std::string>& dictionary) {
    auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
        return out;
    };
    std::string out;
    if (!invitees.empty()) out += "Invited (from the calendar): " + join(invitees) + "\n";
    if (!dictionary.empty()) out += "Dictionary: " + join(dictionary) + "\n";
    std::vector<std::pair<std::string, std::string>> known;
    for (const auto& [label, name] : speakers) {
        const std::string_view clean = trim(name);
        // A blank name, or one equal to its label, tells the model nothing and is left out.
        if (!clean.empty() && clean != label) known.emplace_back(label, std::string(clean));
    }
    // The map yields labels in byte order, which puts "Speaker 10" before "Speaker 2"; this sort
    // restores the order by number.
    std::stable_sort(known.begin(), known.end(),
                     [](const auto& x, const auto& y) { return speaker_label_before(x.first, y.first); });
    if (!known.empty()) {
        out += "Known names: ";
        for (std::size_t i = 0; i < known.size(); ++i)
            out += (i ? "; " : "") + ("[" + known[i].first + "] is " + known[i].second);
        out += "\n";
    }
    out += "Transcript:\n";
    out += pass_text;
    return out;
}

// When a chunk starts inside a line, the model would not see who is speaking. The line's label
// part and the end of what was said before the cut are therefore put in front. A chunk at a line
// start, or in a line without the "[...]: " form, is returned as it is.
std::string pass_text_of(std::string_view transcript, std::size_t offset, std::string_view chunk) {
    if (offset == 0 || offset > transcript.size() || transcript[offset - 1] == '\n') return std::string(chunk);
    const std::size_t feed = transcript.rfind('\n', offset - 1);
    const std::size_t line_start = feed == std::string_view::npos ? 0 : feed + 1;
    const std::string_view line = transcript.substr(line_start);
    if (!line.starts_with("[")) return std::string(chunk);
    const std::size_t mark = line.find("]: ");
    // The search runs to the end of the transcript, so it may hit a later line's mark; that one
    // lies past `offset` and is refused here, as is a cut that falls inside the label itself.
    if (mark == std::string_view::npos || line_start + mark + 3 > offset) return std::string(chunk);
    const std::size_t spoken = line_start + mark + 3;
    const std::string_view before = transcript.substr(spoken, offset - spoken);
    std::size_t tail = 0;
    // Carrying starts behind the last finished sentence, so the model gets the broken sentence
    // from its beginning. After a cut right behind a sentence, the label alone is carried.
    for (std::string_view stop : {". ", "! ", "? "})
        if (const std::size_t at = before.rfind(stop); at != std::string_view::npos) tail = std::max(tail, at + 2);
    // The start of the 512th character counted from the end.
    std::size_t chars = 0;
    std::size_t limit = before.size();
    while (limit > 0 && chars < 512) {
        --limit;
        while (limit > 0 && is_continuation(before[limit])) --limit;
        ++chars;
    }
    // The later start wins, which caps the carried text at 512 characters. With 2000 ASCII bytes
    // before the cut, the limit is 1488: a sentence starting at 1900 is carried from there, one
    // starting at 300 is cut to begin at 1488.
    tail = std::max(tail, chars < 512 ? 0 : limit);
    std::string out(transcript.substr(line_start, mark + 3));
    out += before.substr(tail);
    out += chunk;
    return out;
}

// Gives the prompt of one chunk, or none when it is too long. The check counts the tokens of the
// complete prompt, not of the chunk alone.
std::optional<PassPrompt> build_pass_prompt(const NotesLlm& llm, std::string_view transcript, std::size_t offset,
                                            std::string_view chunk, const NamesByLabel& speakers,
                                            const std::vector<std::string>& invitees,
                                            const std::vector<std::string>& dictionary) {
    const std::uint32_t n_ctx = llm.n_ctx();
    // Leaves room for an answer of 4096 tokens and 8 more: a context of 8192 allows a prompt of
    // 4088. A context of 4104 or less gives 0, so no real prompt fits. Keep this in step with the
    // answer cap used when the passes are written.
    const std::size_t budget = n_ctx > 4104 ? n_ctx - 4104 : 0;
    PassPrompt pass;
    pass.text = pass_text_of(transcript, offset, chunk);
    const std::string prompt = chat_prompt_text(llm, pass_user_text(pass.text, speakers, invitees, dictionary));
    pass.tokens = kit::llm::llm_tokenize(llm.model(), prompt, false, true);
    if (pass.tokens.size() > budget) return std::nullopt;
    return pass;
}

std::optional<Notes> parse_pass_answer(std::string_view answer, std::string_view pass_text) {
    return read_pass(answer, pass_text);
}

// Used while an answer is still growing, where it matters whether the text parses, not whether its
// quotes are true.
std::optional<Notes> parse_pass_answer_loose(std::string_view answer) { return read_pass(answer, std::nullopt); }

// Cutting everything first means a transcript that cannot be cut fails before the model writes
// anything, and the number of steps is known for the progress reports.
NotesResult<Notes> write_fallback_notes(NotesLlm& llm, std::string_view transcript, const NamesByLabel& speakers,
                                        const std::vector<std::string>& invitees,
                                        const std::vector<std::string>& dictionary, const NotesHook& hook) {
    auto prompt_for = [&](std::size_t offset, std::size_t length) {
        return build_pass_prompt(llm, transcript, offset, transcript.substr(offset, length), speakers, invitees,
                                 dictionary);
    };
    // 1. Cut every pass before anything is written.
    std::vector<PassPrompt> passes;
    std::size_t offset = 0;
    while (true) {
        const std::string_view rest = transcript.substr(offset);
        if (auto whole = prompt_for(offset, rest.size())) {
            passes.push_back(std::move(*whole));
            break;
        }
        // Collects the byte offsets at which the rest may be cut without splitting a character,
        // its end included, so the search below works on characters.
        std::vector<std::size_t> bounds;
        for (std::size_t at = 0; at < rest.size(); ++at)
            if (!is_continuation(rest[at])) bounds.push_back(at);
        bounds.push_back(rest.size());
        if (bounds.size() < 3) return std::unexpected(NotesError::no_notes());  // fewer than two characters
        // Binary search for the longest chunk that fits. `hi` is known not to fit, as the whole
        // rest was just refused, and `lo` fits or is 0. With 100 characters it tries 50, then 75
        // or 25. `best` holds the prompt for `lo` whenever one has fitted.
        std::size_t lo = 0, hi = bounds.size() - 1;
        std::optional<PassPrompt> best;
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (auto fits = prompt_for(offset, bounds[mid])) {
                best = std::move(fits);
                lo = mid;
            } else {
                hi = mid;
            }
        }
        // Not even one character fits, because the text around it already fills the budget.
        if (!best) return std::unexpected(NotesError::no_notes());
        const std::size_t length = bounds[lo];
        // A nicer cut must keep at least half of the chunk, so that an early break does not
        // multiply the passes. For 1000 bytes, a last line feed at 480 is refused and a sentence
        // stop at 700 gives a cut at 702. Line ends are preferred, then sentences, then white
        // space, else the full length stays.
        const std::size_t half = length / 2;
        const std::string_view prefix = rest.substr(0, length);
        std::size_t cut = length;
        const std::size_t feed = prefix.rfind('\n');
        if (feed != std::string_view::npos && feed + 1 >= half) {
            cut = feed + 1;
        } else {
            std::optional<std::size_t> sentence;
            for (std::string_view stop : {". ", "! ", "? "}) {
                const std::size_t at = prefix.rfind(stop);
                if (at != std::string_view::npos && at + 2 >= half) sentence = std::max(sentence.value_or(0), at + 2);
            }
            if (sentence) {
                cut = *sentence;
            } else {
                std::optional<std::size_t> space;
                kt::for_each_code_point(prefix, [&](char32_t c, std::size_t at, std::size_t n) {
                    if (kt::is_white_space(c)) space = at + n;
                });
                if (space && *space >= half) cut = *space;
            }
        }
        std::size_t taken = length;
        if (cut != length && cut > 0) {
            // The shorter text needs its own prompt, and its token count is checked again. Should
            // it not fit, the full-length prompt stays, and `taken` must name the length actually
            // used or text would be skipped or repeated.
            if (auto better = prompt_for(offset, cut)) {
                best = std::move(better);
                taken = cut;
            }
        }
        passes.push_back(std::move(*best));
        // At least one character was taken, so the loop moves on and ends.
        offset += taken;
    }

    // 2. Write every pass.
    const std::string& grammar = notes_grammar();
    std::optional<Notes> merged;
    NotesProgress progress{0, passes.size(), 0};
    for (std::size_t index = 0; index < passes.size(); ++index) {
        const PassPrompt& pass = passes[index];
        progress.step = index;
        if (hook && !hook(progress)) return std::unexpected(NotesError::stopped());
        kit::llm::LlmContext& context = llm.context();
        // Passes are independent. Without clearing, the previous prompt and answer would still
        // fill the context, and the budget counts one prompt alone.
        context.clear_memory();
        if (auto decoded = context.decode(pass.tokens, 0); !decoded)
            return std::unexpected(NotesError::from_llm(decoded.error()));
        const std::uint64_t cap = output_cap(llm.n_ctx(), pass.tokens.size(), 4096);
        // A grammar sampler remembers how far the answer has come, so each pass gets a new one
        // that starts at the root rule.
        auto sampler = kit::llm::llm_grammar_sampler(llm.model(), grammar, "root");
        if (!sampler) return std::unexpected(NotesError::from_llm(sampler.error()));
        GenerationWatch watch{.tokens = progress.tokens, .step = index, .steps = passes.size(), .keep_going = hook};
        auto generated = generate_tokens(
            context, llm.model(), *sampler, static_cast<std::uint32_t>(pass.tokens.size()), cap, watch,
            [](std::string_view answer) { return answer.ends_with("}") && parse_pass_answer_loose(answer); });
        // The token count runs on over the passes: the watch starts from it and hands back the new
        // total.
        progress.tokens = watch.tokens;
        if (!generated) return std::unexpected(NotesError::from_llm(generated.error()));
        if (watch.stopped) return std::unexpected(NotesError::stopped());
        const std::string& answer = generated->bytes;
        // A token can hold part of a character, so an answer that ends at the cap may break off
        // inside one.
        if (!kt::valid_utf8(answer)) return std::unexpected(NotesError::no_notes());
        // Quotes are checked against the text with its carried line start, so one that begins
        // before the cut can still be found.
        auto notes = parse_pass_answer(answer, pass.text);
        if (!notes) return std::unexpected(NotesError::no_notes());
        if (!merged)
            merged = std::move(*notes);
        else
            merge_into(*merged, std::move(*notes));
    }
    if (!merged) return std::unexpected(NotesError::no_notes());
    return std::move(*merged);
}

}  // namespace vobi
