/*
 * Reads single characters out of UTF-8 text at byte positions, and weaves the asides of a turn
 * into its words. The character functions work forwards or backwards from a position and give
 * U+FFFD for ill-formed bytes. The weaving splits at plain spaces and works on whole pieces.
 */
#include "memory_text.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vobi::memory_detail {

bool is_alphanumeric(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    if (u_isUAlphabetic(u)) return true;
    const auto type = u_charType(u);
    // Letter-like and other numbers count as well as decimal digits, so a superscript two is
    // alphanumeric here.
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

// Needs a position above 0, as there must be a byte to step back over.
std::pair<char32_t, std::size_t> char_before(std::string_view text, std::size_t pos) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto k = static_cast<int32_t>(pos);
    UChar32 c = 0;
    U8_PREV(bytes, 0, k, c);
    if (c < 0) return {U'\uFFFD', static_cast<std::size_t>(k)};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(k)};
}

std::string transcript_line_text(const Turn& turn) {
    if (turn.asides.empty()) return turn.text;
    std::vector<const Aside*> asides;
    for (const Aside& a : turn.asides) asides.push_back(&a);
    // Sorts pointers, so the turn stays unchanged; asides at the same position keep their stored
    // order.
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
        // Two spaces in a row give an empty piece, which counts as a word position too.
        pieces.push_back(s.substr(begin, space == std::string_view::npos ? std::string_view::npos : space - begin));
        if (space == std::string_view::npos) break;
        begin = space + 1;
    }
    std::size_t next = 0;
    // An aside goes before the piece whose index it names: "so we ship" with "yes" at 1 becomes
    // "so yes we ship". Positions past the last piece are appended after the loop.
    for (std::size_t m = 0; m < pieces.size(); ++m) {
        while (next < asides.size() && asides[next]->at <= m) append_words(asides[next++]->text);
        if (!out.empty()) out += ' ';
        out.append(pieces[m]);
    }
    while (next < asides.size()) append_words(asides[next++]->text);
    return out;
}

}  // namespace vobi::memory_detail
