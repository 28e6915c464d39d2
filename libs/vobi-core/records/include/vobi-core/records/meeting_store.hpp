#pragma once
// The meeting folders under the support folder: Meetings/<id>/ with its
// meeting.json. No cache: every call reads or writes the folders themselves,
// so a change saved by one process is seen by the next call of any other.
//
// A meeting id is 1 to 64 characters of A-Z, a-z, 0-9 and "-", not starting
// with "-". Every operation refuses an id that breaks this rule before it
// builds a path, and a meeting.json whose `id` is not its folder's name is
// not taken as that folder's meeting.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/meeting.hpp"

namespace vobi {

bool valid_meeting_id(std::string_view id);

// Meetings/<id> of the support folder (the id is not checked here).
std::filesystem::path meeting_dir(const std::filesystem::path& support, std::string_view id);

// Makes the support folder, Meetings/ and the meeting's folder (all 0700),
// then saves the record.
Result create_meeting(const std::filesystem::path& support, const Meeting& meeting);
// Replaces Meetings/<id>/meeting.json atomically; the folder must exist.
Result save_meeting(const std::filesystem::path& support, const Meeting& meeting);
// None when the file is missing, unreadable or not a valid record.
std::optional<Meeting> load_meeting(const std::filesystem::path& support, std::string_view id);
// As `load_meeting`, with the turns regrouped by `group_asides`.
std::optional<Meeting> load_meeting_with_turns(const std::filesystem::path& support, std::string_view id);
// Every meeting that loads, newest first (descending byte order of the ids).
std::vector<Meeting> list_meetings(const std::filesystem::path& support);
// Removes the meeting's folder; a missing one is no error.
Result delete_meeting(const std::filesystem::path& support, std::string_view id);
// Removes mic.pcm, others.pcm and everything.pcm, ignoring every error.
void remove_meeting_audio(const std::filesystem::path& support, std::string_view id);
bool has_before_reprocess_snapshot(const std::filesystem::path& support, std::string_view id);
bool meeting_file_exists(const std::filesystem::path& support, std::string_view id);

}  // namespace vobi
