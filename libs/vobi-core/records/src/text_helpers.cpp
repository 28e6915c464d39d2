/*
 * Trims, lowercases, normalizes and folds UTF-8 text. The plain-ASCII test is a shortcut for
 * lowercasing, NFC conversion and NFC comparison, so only text with other bytes reaches the
 * Unicode tables there. Name folding takes a longer way: each character is decomposed, lowercased
 * and decomposed again, and runs of white space are then joined into one space. The functions keep
 * no state between calls.
 */
#include "vobi-core/records/text_helpers.hpp"

#include <array>
#include <vector>

#include <kit-text/text.hpp>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace vobi {

namespace {

// Covers one block only: a combining mark from elsewhere, such as U+20D7, is kept.
bool combining_mark(UChar32 c) { return c >= 0x0300 && c <= 0x036F; }

// Appends the full canonical decomposition of `c`, marks U+0300-U+036F
// dropped.
void decompose_into(UChar32 c, std::vector<UChar32>& out) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString mapping;
    if (U_SUCCESS(status) && nfd->getDecomposition(c, mapping)) {
        for (int32_t k = 0; k < mapping.length();) {
            const UChar32 d = mapping.char32At(k);
            k += U16_LENGTH(d);
            if (!combining_mark(d)) out.push_back(d);
        }
        return;
    }
    // Reached when `c` has no decomposition or the normalizer could not be had; `c` then stands
    // for itself.
    if (!combining_mark(c)) out.push_back(c);
}

// The full lower-case mapping of one character, without context.
std::vector<UChar32> lower_of(UChar32 c) {
    std::array<UChar, 2> in{};
    int32_t in_len = 0;
    UBool error = false;
    U16_APPEND(in.data(), in_len, 2, c, error);
    (void)error;
    std::array<UChar, 8> buf{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(buf.data(), static_cast<int32_t>(buf.size()), in.data(), in_len, "", &status);
    std::vector<UChar32> out;
    // A mapping longer than the eight units reports a failure status, and the one-to-one mapping
    // is used instead.
    if (U_FAILURE(status) || n > static_cast<int32_t>(buf.size())) {
        out.push_back(u_tolower(c));
        return out;
    }
    for (int32_t k = 0; k < n;) {
        UChar32 d = 0;
        U16_NEXT(buf.data(), k, n, d);
        out.push_back(d);
    }
    return out;
}

void append_utf8(std::string& out, UChar32 c) {
    std::array<char, 4> b{};
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(b.data()), n, 4, c, error);
    (void)error;
    out.append(b.data(), static_cast<std::size_t>(n));
}

}  // namespace

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// U+200B is named on its own because Unicode does not give it the White_Space property.
bool is_name_space(char32_t c) { return c == 0x200B || kit::text::is_white_space(c); }

std::string_view trim_unicode_space(std::string_view text) {
    // `begin == text.size()` means that no visible character has been met yet. For " a b " the
    // scan ends with begin 1 and end 4, giving "a b"; blank or empty text leaves begin >= end. The
    // result is a view into the caller's text.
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
    if (is_ascii(text)) {
        return kit::text::ascii_lower(text);
    }
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t at, std::size_t length) {
        // Below U+00C0 only A to Z have a lower-case form, so the rest can be copied byte for
        // byte.
        if (c < 0xC0) {
            if (c >= 'A' && c <= 'Z') {
                out += kit::text::ascii_lower(static_cast<char>(c));
            } else {
                out.append(text.substr(at, length));  // keeps other bytes as they were
            }
            return;
        }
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
    // NFC leaves ASCII unchanged, so two ASCII texts that differ in bytes also differ in NFC.
    if (is_ascii(a) && is_ascii(b)) return false;
    return to_nfc(a) == to_nfc(b);
}

std::string fold_name(std::string_view name) {
    std::vector<UChar32> decomposed;
    decomposed.reserve(name.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(name.size());
    for (int32_t k = 0; k < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, k, length, c);
        // U8_NEXT gives a negative value for ill-formed bytes; each such step becomes U+FFFD.
        if (c < 0) c = 0xFFFD;
        decompose_into(c, decomposed);
    }
    std::vector<UChar32> folded;
    folded.reserve(decomposed.size());
    // Decomposing again catches accents that the lower-case mapping brings in. "  É  b" becomes E
    // and b with spaces, then "e b".
    for (UChar32 c : decomposed)
        for (UChar32 l : lower_of(c)) decompose_into(l, folded);
    std::string out;
    out.reserve(name.size());
    bool pending_space = false;
    for (UChar32 c : folded) {
        if (u_isUWhiteSpace(c)) {
            // Spaces are only remembered here and written before the next visible character, so
            // leading and trailing ones vanish.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        append_utf8(out, c);
    }
    return out;
}

}  // namespace vobi
