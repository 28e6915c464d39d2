/*
 * Compares and cuts names as a reader sees them, so that two encodings of the same accented letter
 * count as equal and a match cannot end inside a character. Most helpers work on graphemes and
 * take a shortcut for plain ASCII where bytes and graphemes agree. The check for real names builds
 * on these comparisons to turn away placeholders. Speaker labels are parsed into sort keys, and
 * evidence is kept as a template with arguments until it is translated.
 */
#include "vobi-core/naming/naming_text.hpp"
#include "naming_detail.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <kit-text/text.hpp>

#include "vobi-core/records/speaker_labels.hpp"

namespace vobi {

namespace {

bool is_alphanumeric(char32_t c) { return kit::text::is_alphabetic(c) || kit::text::is_numeric(c); }

// Byte offsets at which graphemes start, plus the text's length.
std::vector<std::size_t> grapheme_boundaries(std::string_view text) {
    // Offsets come out in ascending order, which the binary search in find_grapheme_aligned
    // depends on. Empty text gives the single offset 0.
    std::vector<std::size_t> out;
    for (const std::string_view g : kit::text::graphemes(text)) {
        out.push_back(static_cast<std::size_t>(g.data() - text.data()));
    }
    out.push_back(text.size());
    return out;
}

}  // namespace

// Comparing whole graphemes keeps "e" from being a prefix of text that starts with e plus a
// combining accent, which a byte comparison would accept.
bool starts_with_nfc(std::string_view text, std::string_view prefix) {
    if (is_ascii(text) && is_ascii(prefix)) return text.starts_with(prefix);
    const auto tg = kit::text::graphemes(text);
    const auto pg = kit::text::graphemes(prefix);
    if (pg.size() > tg.size()) return false;
    for (std::size_t k = 0; k < pg.size(); ++k) {
        if (!text_eq_nfc(tg[k], pg[k])) return false;
    }
    return true;
}

std::optional<std::size_t> find_grapheme_aligned(std::string_view text, std::string_view needle) {
    std::vector<std::size_t> bounds;
    bool have_bounds = false;
    // Both ends of the text are boundaries without any work. The full list is computed only once a
    // match falls elsewhere, then reused for later candidates.
    auto on_boundary = [&](std::size_t at) {
        if (at == 0 || at == text.size()) return true;
        if (!have_bounds) {
            bounds = grapheme_boundaries(text);
            have_bounds = true;
        }
        return std::binary_search(bounds.begin(), bounds.end(), at);
    };
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t at = text.find(needle, from);
        if (at == std::string_view::npos) return std::nullopt;
        if (on_boundary(at) && on_boundary(at + needle.size())) return at;
        // A hit that cuts through a grapheme is passed over by one byte, so a later or overlapping
        // match can still be found.
        from = at + 1;
    }
    return std::nullopt;
}

std::size_t grapheme_count(std::string_view text) {
    // Carriage return plus line feed is a single grapheme, so ASCII text containing a carriage
    // return cannot be counted by bytes.
    if (is_ascii(text) && text.find('\r') == std::string_view::npos) return text.size();
    return kit::text::graphemes(text).size();
}

std::vector<std::string> name_words(std::string_view text) {
    const std::string lower = lowercase_chars(text);
    std::vector<std::string> words;
    std::string raw;
    auto flush = [&] {
        std::string word;
        // Apostrophes hold a word together while it is collected and are dropped here, so
        // "O'Brien" gives "obrien". A run of nothing but apostrophes leaves no word.
        for (const char c : raw) {
            if (c != '\'') word += c;
        }
        if (!word.empty()) words.push_back(std::move(word));
        raw.clear();
    };
    for (const std::string_view g : kit::text::graphemes(lower)) {
        // The first code point decides for the whole grapheme, so combining marks stay with their
        // letter instead of splitting the word.
        const bool word_grapheme = g == "'" || is_alphanumeric(kit::text::decode_at(g, 0).code_point);
        if (word_grapheme) {
            raw.append(g);
        } else {
            flush();
        }
    }
    flush();
    return words;
}

// The listed placeholders must match the whole text, so "Naomi" passes although "na" is listed.
// "speaker" is refused as a beginning and "unknown" anywhere, which turns away "Speaker 2" and
// "Unknown caller".
bool is_real_name(std::string_view text) {
    const std::string t = lowercase_chars(trim_unicode_space(text));
    if (t.empty()) return false;
    constexpr std::array<std::string_view, 10> placeholders{"unknown", "null", "none",   "n/a",       "na",
                                                            "?",       "me",   "nobody", "not given", "not mentioned"};
    for (const std::string_view p : placeholders) {
        if (text_eq_nfc(t, p)) return false;
    }
    if (starts_with_nfc(t, "speaker")) return false;
    if (find_grapheme_aligned(t, "unknown")) return false;
    return true;
}

// Kind 0 is the user's own label, 1 a numbered speaker and 2 anything else. The key starts as kind
// 2, so each early return below leaves a label that fails to parse in that group with number 0.
SpeakerLabelKey speaker_label_key(std::string_view label) {
    SpeakerLabelKey key{2, 0, std::string(label)};
    if (label == me_label) {
        key.kind = 0;
        return key;
    }
    constexpr std::string_view prefix = "Speaker ";
    // The prefix is 8 bytes long, so 9 is the shortest label that can hold a digit.
    if (label.size() < 9 || !label.starts_with(prefix)) return key;
    std::string_view digits = label.substr(prefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return key;
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (const char c : digits) {
        if (c < '0' || c > '9') return key;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. As a 64-bit maximum ends in 5, the largest value
        // that can take one more digit accepts 0 to 5 and is refused for 6 to 9.
        if (value > (max - d) / 10) return key;
        value = value * 10 + d;
    }
    key.kind = 1;
    key.number = value;
    return key;
}

bool speaker_label_less(std::string_view a, std::string_view b) { return speaker_label_key(a) < speaker_label_key(b); }

// Arguments fill the placeholders by position, so their order must match the template in
// evidence.text.
std::string evidence_text(const NameEvidence& evidence, const kit::words::Words& words) {
    std::vector<kit::words::PlaceholderArg> args(evidence.args.begin(), evidence.args.end());
    return kit::words::translate_base(words, evidence.text, args);
}

}  // namespace vobi
