/*
 * Opens the memory index with this app's default call titles, honours the memory setting when
 * asked to, and deletes a call from both the index and the meeting store.
 */
#include "vobi-window/memory_access.hpp"

#include <system_error>

#include <vobi-core/memory/person_history.hpp>
#include <vobi-core/records/meeting_store.hpp>

#include "vobi-window/settings_edit.hpp"

namespace vobi::window {

IndexResult<MemoryIndex> memory_index_open_or_reset(const std::filesystem::path& support) {
    return vobi::memory_index_open_or_reset(support, default_call_titles());
}

std::expected<std::optional<MemoryIndex>, std::string> memory_index_if_on(const std::filesystem::path& support) {
    if (load_prefs_without_key(support).memory == false) {
        std::error_code ec;
        const auto status = std::filesystem::status(memory_index_path(support), ec);
        // With memory off, an index file still on disk is opened all the same; a missing or
        // unreadable one gives an empty optional, which is success and not an error.
        if (ec || !std::filesystem::exists(status)) return std::optional<MemoryIndex>{};
    }
    auto index = memory_index_open_or_reset(support);
    if (!index) return std::unexpected(memory_index_error_text(index.error()));
    return std::optional<MemoryIndex>(std::move(*index));
}

std::expected<void, std::string> delete_call_everywhere(const std::filesystem::path& support, std::string_view id,
                                                        MemoryIndex* index) {
    // The index goes first: if that fails, the meeting is still stored and the delete can be tried
    // again. A null index skips this step.
    if (index != nullptr) {
        if (auto removed = index_remove_meeting(*index, id); !removed) {
            return std::unexpected(memory_index_error_text(removed.error()));
        }
    }
    if (auto deleted = delete_meeting(support, id); !deleted) return std::unexpected(deleted.error().message);
    return {};
}

}  // namespace vobi::window
