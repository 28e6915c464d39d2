#pragma once
// Reads a whole file; the error is the system's.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kit::diar::detail {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or code points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace kit::diar::detail
