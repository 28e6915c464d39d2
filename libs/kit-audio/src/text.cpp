/*
 * Turns raw bytes into valid UTF-8, checks them, and trims Unicode white space. Repair and check
 * share valid_sequence, so they agree on what is valid. Trimming relies on decode_at, which reads
 * the length from the lead byte without checking bounds, so its input must have been repaired or
 * checked before.
 */
#include "text.hpp"

#include <cstdint>

namespace kit::audio::detail {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// bytes there are not one (then one maximal invalid piece is skipped).
std::size_t valid_sequence(std::string_view s, std::size_t& invalid_length) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    // Stays at least 1, so a caller skipping invalid bytes moves forward.
    invalid_length = 1;
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    // Bounds for the second byte only. The special cases below narrow them to shut out overlong
    // forms (e0, f0), surrogates (ed) and values above U+10FFFF (f4).
    unsigned char lo = 0x80, hi = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        need = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        need = 2;
        if (lead == 0xe0) lo = 0xa0;
        if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        need = 3;
        if (lead == 0xf0) lo = 0x90;
        if (lead == 0xf4) hi = 0x8f;
    } else {
        // Stray continuation bytes, c0, c1 and f5 upwards cannot start a sequence.
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return 0;
        const unsigned char c = b(i);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xbf;
        if (c < min || c > max) return 0;
        // Counts the good prefix: in e2 82 41 the first two bytes become one replacement character
        // and the 41 is kept as "A".
        invalid_length = i + 1;
    }
    return need + 1;
}

// Needs a whole valid sequence at i. For e2 80 89 the payload bits are 2, 0 and 9, giving U+2009
// and length 3.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
    const std::uint32_t lead = b(i);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if (lead < 0xe0) {
        length = 2;
        return ((lead & 0x1f) << 6) | (b(i + 1) & 0x3f);
    }
    if (lead < 0xf0) {
        length = 3;
        return ((lead & 0x0f) << 12) | ((b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f);
    }
    length = 4;
    return ((lead & 0x07) << 18) | ((b(i + 1) & 0x3f) << 12) | ((b(i + 2) & 0x3f) << 6) | (b(i + 3) & 0x3f);
}

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // A starting size, not a limit: one invalid byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t invalid = 1;
        const std::size_t n = valid_sequence(bytes.substr(i), invalid);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xef\xbf\xbd");
            i += invalid;
        }
    }
    return out;
}

bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t invalid = 1;
        const std::size_t n = valid_sequence(bytes.substr(i), invalid);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view trim_unicode_space(std::string_view text) {
    // Expects valid UTF-8 (callers decode with utf8_lossy first).
    std::size_t begin = 0;
    // Text of nothing but white space leaves begin at the end, so the second loop is skipped and
    // the result is empty.
    while (begin < text.size()) {
        std::size_t length = 1;
        if (!is_white_space(decode_at(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte, since decoding must
        // start there.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        std::size_t length = 1;
        if (!is_white_space(decode_at(text, start, length))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace kit::audio::detail
