#pragma once
// The one hexadecimal text form: two digits per byte, high nibble first.
// Written in lowercase; read in either case.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vobi {

std::string encode_hex(std::span<const std::uint8_t> bytes);
std::string encode_hex(std::string_view bytes);

// None for an odd length or a pair that is not two hexadecimal digits.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);
// Exactly 32 bytes (a device id or a key), else none.
std::optional<std::array<std::uint8_t, 32>> decode_hex_32(std::string_view text);

}  // namespace vobi
