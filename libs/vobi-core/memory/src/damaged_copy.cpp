/*
 * Keeps the bytes of a damaged file in a copy beside it, reusing an earlier copy with the same
 * content.
 */
#include "damaged_copy.hpp"

#include <system_error>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/time_text.hpp"

namespace vobi::memory_detail {

namespace {

// A name for the kept copy that no earlier copy has.
std::filesystem::path damaged_copy_path(const std::filesystem::path& folder, std::string_view stem) {
    std::string stamp = format_time_text(utc_now());
    // Windows does not allow colons in file names.
    for (char& c : stamp)
        if (c == ':') c = '-';
    const std::string base = std::string(stem) + ".damaged-" + stamp;
    std::filesystem::path path = folder / (base + ".json");
    // With the plain name taken, the next tries end in "-2", then "-3".
    for (int n = 2; std::filesystem::exists(path); ++n) path = folder / (base + "-" + std::to_string(n) + ".json");
    return path;
}

}  // namespace

std::optional<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& folder, std::string_view stem,
                                                       const std::string& bytes) {
    const std::string prefix = std::string(stem) + ".damaged-";
    std::error_code ec;
    // A folder that cannot be opened sets `ec` and skips the loop, so a new copy is still tried.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.path().filename().string().starts_with(prefix)) continue;
        // Loading the same damaged file repeatedly therefore adds no further copies.
        if (auto old = read_whole_file(entry.path()); old && *old == bytes) return entry.path();
    }
    const std::filesystem::path copy = damaged_copy_path(folder, stem);
    if (!write_file_atomically(copy, bytes)) return std::nullopt;
    return copy;
}

}  // namespace vobi::memory_detail
