#pragma once
// A small file read whole, for the store's text files and the system files
// the hardware probe reads.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tarnwick::detail {

inline std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

}  // namespace tarnwick::detail
