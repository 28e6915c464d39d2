#include "vobi-core/records/folders.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "vobi-core/records/atomic_file.hpp"

namespace vobi {

namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    const std::string text(value);
    if (lossy_utf8(text) != text) return std::nullopt;  // not valid UTF-8
    return text;
}

}  // namespace

std::filesystem::path app_dirs(std::string_view name) {
    if (auto data = env("XDG_DATA_HOME")) return std::filesystem::path(*data) / name;
    std::string home = ".";
    if (auto h = env("HOME"))
        home = *h;
    else if (auto u = env("USERPROFILE"))
        home = *u;
    return std::filesystem::path(home) / ".local/share" / name;
}

std::filesystem::path support_folder() {
    // Any non-empty VOBI_HOME turns test mode on, so its bytes are taken as
    // they are: a run meant for a folder of its own must never fall back to
    // the user's real data because the name is not UTF-8.
    if (const char* home = std::getenv("VOBI_HOME"); home != nullptr && *home != '\0')
        return std::filesystem::path(home);
    return app_dirs(app_folder_name);
}

}  // namespace vobi
