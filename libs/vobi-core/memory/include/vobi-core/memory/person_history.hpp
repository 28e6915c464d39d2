#pragma once
// What the meeting index knows about one person, for the People views:
//
//   - `memory_index_person_history`: the calls together (newest first, calls
//     left out of memory skipped), the open action items each side owes and
//     the person's speaking time, texts cleaned for display;
//   - `memory_index_left_out_meetings`: the ids of the meetings left out of
//     memory, newest first;
//   - `checkpoint_memory_index`: the write-ahead log folded back into the
//     database file and truncated, after an edit that removed names;
//   - `memory_index_delete_files`: the index and its log files removed;
//   - `memory_index_open_or_reset`: an index that does not open is deleted
//     and made anew (everything in it derives from the meeting folders);
//   - `memory_index_sync_meetings`: every finished meeting whose meeting.json
//     changed since it was indexed written again, the rows of meetings whose
//     folders are gone removed, so a reader never sees a stale index;
//   - `memory_index_background_pass`: open-or-reset and sync when memory is
//     on, its outcome told by one "memory" log line.

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vobi-core/memory/memory_index.hpp"

namespace vobi {

struct CallTogether {
    std::string meeting;
    std::string title;
    std::optional<std::string> summary;
    double started = 0.0;  // seconds since 1970
    bool operator==(const CallTogether&) const = default;
};

struct OpenItem {
    std::string meeting;
    std::string meeting_title;
    std::string text;
    std::string item;
    std::optional<std::string> owner_label;
    std::optional<std::string> owner_person;
    double started = 0.0;  // of the meeting
    bool operator==(const OpenItem&) const = default;
};

struct PersonHistory {
    std::string id;
    std::string name;
    std::vector<CallTogether> calls;  // newest first
    std::vector<OpenItem> theirs;     // owed by the person
    std::vector<OpenItem> yours;      // owed by the user, in calls with the person
    double seconds = 0.0;             // the person's speaking time over the calls
};

// `me` is the user's display name, put where a cleaned text names the user.
IndexResult<PersonHistory> memory_index_person_history(MemoryIndex& index, std::string_view person_id,
                                                       std::string_view person_name, std::string_view me);

// The history's calls alone (items empty), for a list of many people: the
// open-items query reads every action item of the index.
IndexResult<PersonHistory> memory_index_calls_together(MemoryIndex& index, std::string_view person_id,
                                                       std::string_view person_name, std::string_view me);

IndexResult<std::vector<std::string>> memory_index_left_out_meetings(MemoryIndex& index);

IndexResult<void> checkpoint_memory_index(MemoryIndex& index);

// memory/index.sqlite with its "-wal" and "-shm" files; errors ignored.
void memory_index_delete_files(const std::filesystem::path& support);

IndexResult<MemoryIndex> memory_index_open_or_reset(const std::filesystem::path& support, CallTitles titles);

// Meeting id -> the stamp stored with its rows (meeting.json's modification
// time when it was indexed).
IndexResult<std::map<std::string, double, std::less<>>> memory_index_stamps(MemoryIndex& index);

// The number of meetings written. A damaged forgotten.json is an error
// before anything is written: it cannot tell which names to keep out.
// A stop asked for ends the sync between two meetings (each written whole),
// with the count so far.
IndexResult<std::size_t> memory_index_sync_meetings(MemoryIndex& index, double now, std::stop_token stop = {});

// An index error as one short word of a log line: "missing", "schema#<n>",
// "sqlite#<class of SQLite's result code>" ("sqlite#DatabaseBusy"),
// "sqlite" (a check of the access layer's own), "os#<errno>",
// "io#<kind>", "json".
std::string memory_index_error_word(const MemoryIndexError& error);

// When memory is on: open-or-reset, then the sync with `now`. Logs "memory"
// with "indexed" and "ms" when it wrote any meeting, or with the one field
// "index" (memory_index_error_word) when it failed. The count of meetings
// written; none when memory is off (nothing opened, nothing logged) or the
// pass failed.
std::optional<std::size_t> memory_index_background_pass(const std::filesystem::path& support, double now);

}  // namespace vobi
