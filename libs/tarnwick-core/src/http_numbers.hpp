#pragma once

// A whole number as HTTP headers write it (Content-Length, the parts of a
// Content-Range): decimal digits, an optional leading "+", nothing else.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::detail {

inline std::optional<std::uint64_t> parse_header_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace tarnwick::detail
