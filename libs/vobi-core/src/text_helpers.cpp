/*
 * Trims, lowercases and compares UTF-8 text by code point, with shortcuts for ASCII. Each function
 * leaves its input alone; the trimmed result is a view into the caller's text, so that text must
 * outlive it.
 */
#include "vobi-core/text_helpers.hpp"

#include <kit-text/text.hpp>

namespace vobi {

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool is_name_space(char32_t c) {
    // Unicode does not class the zero width space U+200B as white space, so it is tested
    // separately.
    return c == 0x200B || kit::text::is_white_space(c);
}

std::string_view trim_unicode_space(std::string_view text) {
    // These starting values mean nothing kept yet; text of spaces alone leaves them so and yields
    // an empty view.
    std::size_t begin = text.size();
    std::size_t end = 0;
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t at, std::size_t length) {
        if (is_name_space(c)) return;
        if (begin == text.size()) begin = at;
        end = at + length;
    });
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

std::string lowercase_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t at, std::size_t length) {
        if (c < 0xC0) {
            if (c >= 'A' && c <= 'Z') {
                out += static_cast<char>(c - 'A' + 'a');
            } else {
                out.append(text.substr(at, length));  // keeps other bytes as they were
            }
            return;
        }
        // One character may lower to several code points, hence the loop.
        for (const char32_t l : kit::text::lower_char(c)) kit::text::append_utf8(out, l);
    });
    return out;
}

std::string to_nfc(std::string_view text) {
    if (is_ascii(text)) return std::string(text);
    return kit::text::nfc(text);
}

bool text_eq_nfc(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // NFC leaves ASCII unchanged, so differing bytes already settle it.
    if (is_ascii(a) && is_ascii(b)) return false;
    return to_nfc(a) == to_nfc(b);
}

}  // namespace vobi
