#pragma once
// Unicode text on ICU, shared by recognition, transcript assembly and naming.
//
// All texts are UTF-8. Functions that read a text never fail on bad bytes:
// an ill-formed sequence decodes as U+FFFD and counts as one character, so
// outside input cannot make them throw or read out of bounds. Use `valid_utf8`
// where bad input must be refused instead.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kit::text {

// ---- UTF-8 ---------------------------------------------------------------

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view bytes);

// One decoded character: its code point (U+FFFD for an ill-formed sequence)
// and the number of bytes it took (at least 1).
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes the character that starts at byte `offset` (offset < size).
Decoded decode_at(std::string_view bytes, std::size_t offset);

// Bytes of the well-formed UTF-8 sequence that starts at byte `offset`, or 0
// when the bytes there are ill-formed (or `offset` is past the end).
std::size_t valid_sequence_length(std::string_view bytes, std::size_t offset);

// The bytes as text: every well-formed sequence kept, every maximal ill-formed
// piece replaced by one U+FFFD (the usual best practice for replacement).
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a code point (U+FFFD for a non-character
// value such as a surrogate or a value above U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Every character of a text, in order.
std::vector<char32_t> code_points(std::string_view text);

// Calls fn(code_point, byte_offset, byte_length) for every character.
template <class Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
    std::size_t at = 0;
    while (at < text.size()) {
        // An ASCII byte is its own character (as decode_at gives it), without
        // the call.
        if (const auto byte = static_cast<unsigned char>(text[at]); byte < 0x80) {
            fn(static_cast<char32_t>(byte), at, std::size_t{1});
            ++at;
            continue;
        }
        const Decoded d = decode_at(text, at);
        fn(d.code_point, at, d.length);
        at += d.length;
    }
}

// ---- Case ----------------------------------------------------------------

// Full Unicode lower-casing of a whole text, language-neutral, with the
// context rules (a capital sigma at the end of a word becomes a final sigma).
std::string lower(std::string_view text);

// Full lower-case mapping of one character, without context (may be several
// characters: U+0130 gives "i" followed by U+0307).
std::u32string lower_char(char32_t code_point);

// ---- ASCII case ------------------------------------------------------------
// For protocol words, digests, link schemes and labels, where only A-Z and
// a-z are one letter in two cases; every other byte stands for itself.

// The byte with A-Z mapped to a-z.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The text with A-Z mapped to a-z.
std::string ascii_lower(std::string_view text);
// True when the texts are equal once A-Z are mapped to a-z.
bool ascii_iequal(std::string_view a, std::string_view b);

// ---- Character classes -----------------------------------------------------

// The Unicode Alphabetic property.
bool is_alphabetic(char32_t code_point);
// General category Nd, Nl or No.
bool is_numeric(char32_t code_point);
// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Removes leading and trailing characters with the White_Space property.
std::string_view trim_white_space(std::string_view text);

// ---- Segmentation and normalization ---------------------------------------

// The extended grapheme clusters of a text, as views into it.
std::vector<std::string_view> graphemes(std::string_view text);

// Unicode normalization forms C and D. Ill-formed input bytes come out as
// U+FFFD.
std::string nfc(std::string_view text);
std::string nfd(std::string_view text);

}  // namespace kit::text
