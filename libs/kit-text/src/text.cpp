/*
 * Decodes UTF-8 in place with ICU's macros, and goes through a UTF-16 UnicodeString and back for
 * whole-text lower-casing and normalization. The character walks advance by the length decode_at
 * returns, which is at least 1, so bad bytes cannot stall them. Trimming and grapheme splitting
 * return views into the caller's bytes, which must outlive the result. Where ICU reports a
 * failure, the functions fall back to a simpler result instead of throwing.
 */
#include "kit-text/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace kit::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

icu::UnicodeString to_unicode(std::string_view text) {
    // fromUTF8 turns ill-formed sequences into U+FFFD.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Takes the status of the instance lookup, so nfc and nfd need no check of their own. On failure
// the text comes back unnormalized, but the trip through UTF-16 has still replaced ill-formed
// bytes.
std::string normalize(const icu::Normalizer2* normalizer, UErrorCode status, std::string_view text) {
    if (U_FAILURE(status) || normalizer == nullptr) return to_utf8(to_unicode(text));
    const icu::UnicodeString source = to_unicode(text);
    const icu::UnicodeString result = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return to_utf8(source);
    return to_utf8(result);
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    // Folding A-Z never changes the length, so texts of different sizes cannot match, and the loop
    // may index both with one counter.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool valid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
        int32_t i = static_cast<int32_t>(at);
        UChar32 c = 0;
        // Moves i past one sequence and makes c negative when it is ill-formed. The size bound
        // keeps a sequence cut off at the end from being read past it.
        U8_NEXT(s, i, static_cast<int32_t>(bytes.size()), c);
        if (c < 0) return false;
        at = static_cast<std::size_t>(i);
    }
    return true;
}

Decoded decode_at(std::string_view bytes, std::size_t offset) {
    // Length 1 even here, so a caller that adds the length still moves forward.
    if (offset >= bytes.size()) return {kReplacement, 1};
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t i = static_cast<int32_t>(offset);
    UChar32 c = 0;
    U8_NEXT(s, i, static_cast<int32_t>(bytes.size()), c);
    const std::size_t length = static_cast<std::size_t>(i) - offset;
    if (c < 0) return {kReplacement, length == 0 ? 1 : length};
    return {static_cast<char32_t>(c), length};
}

std::size_t valid_sequence_length(std::string_view bytes, std::size_t offset) {
    if (offset >= bytes.size()) return 0;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t i = static_cast<int32_t>(offset);
    UChar32 c = 0;
    U8_NEXT(s, i, static_cast<int32_t>(bytes.size()), c);
    // Unlike decode_at, this tells an ill-formed piece (0) from a U+FFFD really present in the
    // text (3).
    if (c < 0) return 0;
    return static_cast<std::size_t>(i) - offset;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Only a starting size: one bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Decoded d = decode_at(bytes, at);
        // An ill-formed piece gives 0 here while d.length is at least 1, so equality means
        // well-formed. In "a\xFF" the letter compares 1 with 1 and is copied; the bad byte
        // compares 0 with 1 and is replaced.
        if (valid_sequence_length(bytes, at) == d.length) {
            out.append(bytes.substr(at, d.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        at += d.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t code_point) {
    // Replacing these values first leaves only code points that fit the four-byte buffer, which is
    // why the error flag below is not read.
    if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = kReplacement;
    uint8_t buf[4];
    int32_t n = 0;
    [[maybe_unused]] UBool error = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(code_point), error);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    // Each character takes at least one byte, so the byte count is an upper bound and the vector
    // does not regrow.
    out.reserve(text.size());
    for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) { out.push_back(c); });
    return out;
}

std::string lower(std::string_view text) {
    icu::UnicodeString u = to_unicode(text);
    u.toLower(icu::Locale::getRoot());
    return to_utf8(u);
}

std::u32string lower_char(char32_t code_point) {
    // These values have no UTF-16 form of their own and come back unchanged, not as U+FFFD like in
    // append_utf8.
    if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return std::u32string(1, code_point);
    UChar src[2];
    int32_t n = 0;
    [[maybe_unused]] UBool error = false;
    U16_APPEND(src, n, 2, static_cast<UChar32>(code_point), error);
    UChar dst[16];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = u_strToLower(dst, 16, src, n, "", &status);
    if (U_FAILURE(status)) return std::u32string(1, code_point);
    std::u32string out;
    // The macro advances i by one unit, or by two for a surrogate pair, so the loop header has no
    // step. U+0130 yields two units and two characters.
    for (int32_t i = 0; i < len;) {
        UChar32 c = 0;
        U16_NEXT(dst, i, len, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

bool is_alphabetic(char32_t code_point) {
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t code_point) {
    const int8_t type = u_charType(static_cast<UChar32>(code_point));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t code_point) {
    // The ASCII ones (tab to carriage return, space) without asking ICU:
    // text is mostly ASCII and this is asked of every character.
    if (code_point < 0x80) return code_point == 0x20 || (code_point >= 0x09 && code_point <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_at(text, begin);
        if (!is_white_space(d.code_point)) break;
        begin += d.length;
    }
    // Scans forward, since characters are decoded from their first byte. The end moves only past a
    // character that is not white space: for "  a b " begin is 2 and end goes to 3, then 5, giving
    // "a b". An all-white text leaves end at begin, so the view is empty.
    std::size_t end = begin;
    std::size_t at = begin;
    while (at < text.size()) {
        const Decoded d = decode_at(text, at);
        at += d.length;
        if (!is_white_space(d.code_point)) end = at;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> graphemes(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    // Reading the UTF-8 through a UText makes the iterator report byte offsets, which substr
    // needs; a UnicodeString would give UTF-16 indexes.
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // One check covers both calls above, because ICU functions do nothing once the status holds a
    // failure.
    if (U_FAILURE(status) || !ut || !it) {
        // Without ICU's data fall back to one cluster per code point.
        for_each_code_point(text, [&](char32_t, std::size_t at, std::size_t n) { out.push_back(text.substr(at, n)); });
        return out;
    }
    it->setText(ut.get(), status);
    // Each cluster lies between two neighbouring boundaries. For "e\xCC\x81x" they are 0, 3 and 4,
    // giving the accented letter and then "x".
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    return out;
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return normalize(n, status, text);
}

std::string nfd(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return normalize(n, status, text);
}

}  // namespace kit::text
