#pragma once
// What recording and writing back share about the files they mirror.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_meeting_cells.hpp"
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

// Meta "base:<id>": the digest of the meeting.json bytes the base was taken
// of, a line feed, and {"take": hash or null, "value": the value}. Written
// with the mark of those bytes, whether they were written or recorded.
MetaWrite meeting_base_write(std::string_view id, std::string_view digest, const MeetingBase& base);
MetaWrite meeting_base_clear(std::string_view id);
// The stored base of the meeting, when it was taken of the bytes `digest`
// names (those meeting.json's mark stands for); none otherwise.
StoreResult<std::optional<MeetingBase>> read_meeting_base(SyncStore& store, std::string_view id,
                                                          std::string_view digest);

}  // namespace vobi::sync::detail
