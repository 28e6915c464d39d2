#pragma once
// The window's ways into the memory index (memory/index.sqlite) for the
// commands that edit what it holds, and deleting a call everywhere.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <vobi-core/memory/memory_index.hpp>

namespace vobi::window {

// The index opened, or when opening fails, its files removed and a fresh one
// opened, with the default call titles.
IndexResult<MemoryIndex> memory_index_open_or_reset(const std::filesystem::path& support);

// For the commands that edit: the index when memory is on (or absent), or
// when it is off but an index file exists (so editing keeps it clean, never
// creating one); none when memory is off and there is no file; the error's
// display text when it cannot be opened even afresh.
std::expected<std::optional<MemoryIndex>, std::string> memory_index_if_on(const std::filesystem::path& support);

// Removes the meeting's rows from the index (when given), then its folder.
// A failure of the index stops before the folder is touched.
std::expected<void, std::string> delete_call_everywhere(const std::filesystem::path& support, std::string_view id,
                                                        MemoryIndex* index);

}  // namespace vobi::window
