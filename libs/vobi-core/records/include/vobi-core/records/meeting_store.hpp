#pragma once
// The meeting folders under the support folder: Meetings/<id>/ with its
// meeting.json. Every call reads or writes the folders themselves, so a change
// saved by one process is seen by the next call of any other; the one cache,
// `MeetingSummaryCache`, keeps that promise by checking each file's identity.
//
// A meeting id is 1 to 64 characters of A-Z, a-z, 0-9 and "-", not starting
// with "-". Every operation refuses an id that breaks this rule before it
// builds a path, and a meeting.json whose `id` is not its folder's name is
// not taken as that folder's meeting.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/meeting.hpp"

namespace vobi {

bool valid_meeting_id(std::string_view id);

// The largest meeting.json any reader takes: a meeting of several hours
// writes a few megabytes; a larger file is damaged and reads as no meeting,
// since its tree could take many times its size in memory.
inline constexpr std::size_t max_meeting_file_bytes = std::size_t{32} * 1024 * 1024;

// Meetings/<id> of the support folder (the id is not checked here).
std::filesystem::path meeting_dir(const std::filesystem::path& support, std::string_view id);
// <meeting_dir>/meeting.json: the meeting's record.
std::filesystem::path meeting_json_path(const std::filesystem::path& support, std::string_view id);

// Makes the support folder, Meetings/ and the meeting's folder (all 0700),
// then saves the record.
Result create_meeting(const std::filesystem::path& support, const Meeting& meeting);
// The folders alone, for a writer that takes the meeting's processing lock
// before any record says the meeting exists.
Result make_meeting_folder(const std::filesystem::path& support, std::string_view id);
// When a meeting's recording last changed on disk: the latest change of its
// tracks, whole milliseconds; the record's own change only for a meeting
// with no track (any edit of the record moves it). None when none of them
// is there.
std::optional<UtcDateTime> meeting_tracks_end(const std::filesystem::path& support, std::string_view id);
// Replaces Meetings/<id>/meeting.json atomically; the folder must exist.
// The rename is made under the meeting's `FolderLock`, so it never falls
// between another writer's check and rename; between plain saves the last
// one wins.
Result save_meeting(const std::filesystem::path& support, const Meeting& meeting);

// The guarded edit of a meeting.json, below every writer that changes a
// meeting it read (the window's edits, forgetting, renaming, the memory's
// suggestions): under the meeting's `FolderLock`, the file is read, its bytes
// are given to `change`, and what `change` gives back replaces the file,
// unless the file is no longer the one read (a writer that could take no
// lock); then it is read and changed again, up to `meeting_edit_attempts`
// times. `change` gives none to leave the file as it is. It runs under the
// lock: it must be quick, and must not write this meeting's meeting.json.
// Where the file system takes no locks at all (`lock_unsupported_error`)
// the edit goes on without, the check above its only guard, and the last
// writer wins. Any other lock failure fails the edit with the system's
// reason before anything is read, since a change made without the lock
// could be reported saved and lost. Each of the two is logged once per
// process, at the first folder that meets it.
using MeetingFileChange = std::function<std::optional<std::string>(const std::string& bytes)>;
enum class MeetingFileEdit : std::uint8_t {
    replaced,   // the file holds what `change` gave
    unchanged,  // `change` gave none
    missing,    // no meeting.json to read (or an id that is not one)
};
inline constexpr int meeting_edit_attempts = 8;
std::expected<MeetingFileEdit, Error> edit_meeting_file(const std::filesystem::path& support, std::string_view id,
                                                        const MeetingFileChange& change);

// The guarded edit of the record: `edit_meeting_file` with the meeting read
// from the file, changed, and written back as `save_meeting` writes it. A
// change touches only its own fields, so what another writer saved before
// survives it.
struct MeetingEditError {
    enum class Kind : std::uint8_t {
        not_found,    // no meeting.json that loads under this id
        not_applied,  // the change does not apply to this meeting
        save_failed,  // the file could not be written (message: the system's)
    };
    Kind kind = Kind::not_found;
    std::string message;
    std::error_code code{};  // of a failed save
};
// Changes the record as read; false when the change does not apply (then
// nothing is written).
using MeetingChange = std::function<bool(Meeting&)>;
// The meeting as saved, or why not.
std::expected<Meeting, MeetingEditError> edit_meeting(const std::filesystem::path& support, std::string_view id,
                                                      const MeetingChange& change);
// None when the file is missing, unreadable or not a valid record.
std::optional<Meeting> load_meeting(const std::filesystem::path& support, std::string_view id);
// As `load_meeting`, with the turns regrouped by `group_asides`.
std::optional<Meeting> load_meeting_with_turns(const std::filesystem::path& support, std::string_view id);
// As `load_meeting`, without keeping the transcript (it is still checked
// whole, so a meeting that does not load has no summary either).
std::optional<MeetingSummary> load_meeting_summary(const std::filesystem::path& support, std::string_view id);
// Every meeting that loads, newest first (descending byte order of the ids).
std::vector<Meeting> list_meetings(const std::filesystem::path& support);
// The entries of Meetings/ that are real folders (symbolic links and files
// left out) named by a valid meeting id, in the order the listing gives them;
// none when it cannot be listed.
std::vector<std::string> meeting_folder_ids(const std::filesystem::path& support);
// Removes the meeting's folder under its `FolderLock`; a missing one is no
// error, and a link in its place loses only itself. Entries that vanish
// meanwhile are no error; success means the folder is gone. meeting.json
// goes first: a failure leaves the meeting whole when it could not be
// removed, and otherwise unlisted (never listed without its audio), for the
// next delete to finish.
Result delete_meeting(const std::filesystem::path& support, std::string_view id);
// The same for a caller that holds the meeting folder's `FolderLock` as
// `held` (a second take would wait for it forever).
Result delete_meeting(const std::filesystem::path& support, std::string_view id, const FolderLock& held);
// Removes mic.pcm, others.pcm and everything.pcm, ignoring every error.
void remove_meeting_audio(const std::filesystem::path& support, std::string_view id);
bool has_before_reprocess_snapshot(const std::filesystem::path& support, std::string_view id);
bool meeting_file_exists(const std::filesystem::path& support, std::string_view id);

// The summaries of `list_meetings` for a program that lists one support
// folder again and again (the notes window, every five seconds while a call
// is unfinished): the same meetings in the same order, each the `summary_of`
// what `list_meetings` gives. The summaries are shared with the cache, which
// never changes one it has handed out.
//
// It keeps what it read of each meeting.json (its summary, or that it does
// not load) under the file's identity: device, inode, size, and modification
// and change times to the nanosecond. Writing a file changes its change time
// and replacing it changes its inode, so a change saved by any process is
// seen by the next call. Only files last changed at least `settle` before
// they were read are kept: file times advance in coarse steps, and two writes
// within one step could otherwise leave one identity on two contents.
// One cache may serve several threads.
class MeetingSummaryCache {
public:
    struct Options {
        // Longer than the coarsest step of file times in use (2 s on FAT)
        // plus a tick of the kernel's clock.
        std::chrono::nanoseconds settle = std::chrono::seconds(3);
    };

    explicit MeetingSummaryCache(std::filesystem::path support);
    MeetingSummaryCache(std::filesystem::path support, Options options);
    ~MeetingSummaryCache();
    MeetingSummaryCache(const MeetingSummaryCache&) = delete;
    MeetingSummaryCache& operator=(const MeetingSummaryCache&) = delete;

    std::vector<std::shared_ptr<const MeetingSummary>> list();
    // `list_meetings` less every meeting's turns (`turns` absent): the
    // listing for every caller that does not show a transcript.
    std::vector<Meeting> meetings();
    // How many meeting.json files have been read so far.
    std::size_t files_read() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vobi
