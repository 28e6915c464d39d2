#pragma once
// What the memory files do with a file that exists but does not read: its
// bytes are kept aside before anything may replace them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vobi::memory_detail {

// Keeps `bytes` as "<stem>.damaged-<UTC time>.json" in `folder` (a number is
// added when that name is taken). An unchanged file that was already kept is
// not copied again: the earlier copy is returned. None when no copy could be
// written.
std::optional<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& folder, std::string_view stem,
                                                       const std::string& bytes);

}  // namespace vobi::memory_detail
