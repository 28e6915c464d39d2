#include "memory_text.hpp"

#include "vobi-core/transcript/transcript_lines.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vobi::memory_detail {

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

std::string transcript_line_text(const Turn& turn) {
    // Without asides the stored text is kept byte for byte: the woven line
    // drops the separator before a leading empty word, and passages already
    // in the index hold the turn's own text.
    if (turn.asides.empty()) return turn.text;
    return build_transcript_lines(turn).text;
}

}  // namespace vobi::memory_detail
