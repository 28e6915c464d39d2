#pragma once
// Character helpers of the meeting index and the text it indexes for a turn.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vobi-core/records/turns.hpp"

namespace vobi::memory_detail {

// The turn's text with its asides' texts woven in at their word positions
// (the transcript's woven line); a turn without asides gives its text as is.
std::string transcript_line_text(const Turn& turn);

// Unicode classes of the label rules, by scalar value.
bool is_alphanumeric(char32_t c);
// The scalar value at byte `pos` and its length (invalid bytes: U+FFFD, 1).
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t pos);
// The scalar value that ends right before byte `pos` and where it starts.
std::pair<char32_t, std::size_t> char_before(std::string_view text, std::size_t pos);

}  // namespace vobi::memory_detail
