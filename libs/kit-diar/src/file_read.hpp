#pragma once
// Reads a whole file; the error is the system's.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kit::diar::detail {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace kit::diar::detail
