#pragma once
// Name texts as speaker naming compares them, beside the trimming, lower-casing
// and NFC comparison of text_helpers.hpp: prefix and containment tests that
// never cut a user-perceived character, the split of a text into name words,
// the test whether a text can be a person's name, the fixed order of speaker
// labels, and evidence notes in the user's language.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kit-words/words.hpp>

#include "vobi-core/records/text_helpers.hpp"

namespace vobi {

// The text begins with the prefix, compared grapheme by grapheme under NFC.
bool starts_with_nfc(std::string_view text, std::string_view prefix);
// Byte position of the first occurrence of the needle that starts and ends on
// grapheme boundaries of the text.
std::optional<std::size_t> find_grapheme_aligned(std::string_view text, std::string_view needle);
std::size_t grapheme_count(std::string_view text);

// Lower-cased words: runs of graphemes that are "'" or begin with a letter or
// digit, with the apostrophes then removed.
std::vector<std::string> name_words(std::string_view text);

// False for placeholders ("unknown", "n/a", "me", "Speaker 3", ...).
bool is_real_name(std::string_view text);

// "Me" first, then "Speaker <n>" by number, then everything else; bytes last.
struct SpeakerLabelKey {
    std::uint8_t kind = 2;
    std::uint64_t number = 0;
    std::string label;
    auto operator<=>(const SpeakerLabelKey&) const = default;
    bool operator==(const SpeakerLabelKey&) const = default;
};
SpeakerLabelKey speaker_label_key(std::string_view label);

// An evidence note: an English source text with "%@" placeholders (also its
// translation key) and the texts that fill them, translated only when shown.
struct NameEvidence {
    std::string text;
    std::vector<std::string> args;
    bool operator==(const NameEvidence&) const = default;
};

std::string evidence_text(const NameEvidence& evidence, const kit::words::Words& words);

}  // namespace vobi
