#pragma once
// What recording and writing back share about the files they mirror.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/sync/sync_people.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::sync::detail {

struct MeetingPaths {
    std::filesystem::path dir;
    std::filesystem::path meeting;  // meeting.json
    std::filesystem::path voices;   // voices.json
    std::filesystem::path context;  // context.json
};
MeetingPaths meeting_paths(const std::filesystem::path& support, std::string_view id);

// Meta "people_ids"; a value that does not read is the empty set.
StoreResult<IdSet> read_people_ids(SyncStore& store);
// The compact array of the ids, ascending.
std::string people_ids_text(std::span<const Person> persons);

}  // namespace vobi::sync::detail
