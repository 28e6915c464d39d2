/*
 * Turns bytes into lowercase hexadecimal text and back. Encoding accepts all input, and empty
 * input gives empty text. Decoding takes digits of both letter cases and gives no value at all
 * when the length is odd or a character is not a hex digit, so a caller never sees a partly
 * decoded result.
 */
#include "vobi-core/records/hex_text.hpp"

#include <algorithm>

namespace vobi {
namespace {

constexpr char digits[] = "0123456789abcdef";

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encode_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // High half first: the byte 0x2f is written as "2f".
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

std::string encode_hex(std::string_view bytes) {
    return encode_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::optional<std::array<std::uint8_t, 32>> decode_hex_32(std::string_view text) {
    // Tested before decoding, so the copy below fills the array exactly: 64 digits make 32 bytes.
    if (text.size() != 64) return std::nullopt;
    auto bytes = decode_hex(text);
    if (!bytes) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace vobi
