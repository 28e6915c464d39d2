#pragma once
// The speaker-label word rules that the meeting index uses to put names in
// place of labels, and the woven text of a turn with asides. Private to the
// memory modules until the notes and transcript modules offer them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vobi-core/turns.hpp"

namespace vobi::memory_detail {

struct FoundLabel {
    std::string label;   // "Me" or "Speaker <digits>"
    std::size_t length;  // bytes consumed
};

bool text_mostly_capitals(std::string_view text);
// "[me]", "[ Speaker 03 ]" ... at the start of `text`.
std::optional<FoundLabel> parse_bracket_label(std::string_view text);
// "Speaker 12" at the start of `text`, not followed by a letter or digit.
std::optional<FoundLabel> parse_speaker_number_label(std::string_view text);
// Whether the "Me" at byte `pos` is the user's label rather than the word.
bool match_me_label(std::string_view text, std::size_t pos);
bool at_clause_start(std::string_view text);
// Bracketed labels replaced by the plain labels; everything else copied.
std::string strip_bracket_marks(std::string_view text);
// The turn's text with its asides' texts woven in at their word positions.
std::string transcript_line_text(const Turn& turn);

// Unicode classes of the label rules, by scalar value.
bool is_alphanumeric(char32_t c);
// The scalar value at byte `pos` and its length (invalid bytes: U+FFFD, 1).
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t pos);
// The scalar value that ends right before byte `pos` and where it starts.
std::pair<char32_t, std::size_t> char_before(std::string_view text, std::size_t pos);

}  // namespace vobi::memory_detail
