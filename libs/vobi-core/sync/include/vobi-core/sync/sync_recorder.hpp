#pragma once
// The recorder: the store side of one sync session. It holds the open store,
// the support folder and what links the two, and it is the only road by
// which the user's files become rows and rows become files again.
//
//   sync_store_open            open the store of a support folder with its recorder
//   sync_session_mutex         held by every pass and replica operation
//   sync_refresh_local_rows    record what changed in the folder, then write back
//   sync_rescan_all            write the store back into the folder
//   sync_record_changes        local changes as own rows
//   sync_record_and_rescan     the same, then write back
//   sync_touch_meeting         a meeting the next write-back must visit
//   sync_record_memory_settings  settings.json's memory share as cells
//   sync_record_forget_everything  every person removed, the memory reset
//   sync_store_salt            the salt of every name hash in rows
//   push_row                   append a change to a list
//   print_device_hex           who produced a voice print, for the person rows
//
// Several sessions may run at once, each with its own recorder and store
// connection on the same file. SQLite keeps their rows apart; the files of
// the support folder are kept apart by `sync_session_mutex`, which every
// pass holds, so two sessions never write the same file at once.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_memory_settings.hpp"
#include "vobi-core/sync/sync_people.hpp"
#include "vobi-core/sync/sync_people_rows.hpp"
#include "vobi-core/sync/sync_redaction.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::sync {

// The voice model whose prints this device makes and compares.
inline constexpr std::string_view default_voice_model = "wespeaker-resnet34";

struct RecorderSettings {
    std::string voice_model{default_voice_model};
    // A meeting value built from rows is written as a meeting record when
    // it reads as one.
    bool meeting_switch = true;
    // settings.json's memory share is recorded and written back.
    bool memory_switch = true;
};

struct SyncRecorder {
    std::filesystem::path folder;
    std::string voice_model;
    bool meeting_switch = true;
    bool memory_switch = true;
    // The people fingerprint the last write-back saw; none makes the next
    // one visit every meeting.
    std::optional<std::string> view_fingerprint;
    RedactionProgress redaction;
    IdSet touched_meetings;  // meetings whose rows changed since the last write-back
    IdSet known_objects;     // meetings whose files this recorder's write-backs wrote
    // The latest time an operation was given (0 before the first): the time
    // of rows that a write-back's own change check records.
    double now = 0.0;
    // A change check is running: the write-back it starts does not start
    // another one.
    bool recording = false;
    // A blob this recorder has just stored, while the write-back it starts
    // runs: its bytes are taken from here rather than read back.
    std::optional<std::pair<std::string_view, std::string_view>> blob_at_hand;  // hash, bytes
    // Called now and then by a long pass (one call per meeting it visits),
    // so that the host of a session can tell its peer that this side is
    // still at work; none by default.
    std::function<void()> keep_alive;
    SyncStore store;
};

// Opens (creating when missing) `<support>/sync/store.sqlite` for `device`.
StoreResult<SyncRecorder> sync_store_open(const std::filesystem::path& support, const DeviceId& device,
                                          const RecorderSettings& settings = {});

// One per process: the support folder's files are written by one pass at a
// time. Recursive, because a refresh runs a write-back and a replica
// operation runs both.
std::recursive_mutex& sync_session_mutex();

// The number of recording steps that wrote rows; the write-back runs only
// when it is not 0. Held-back rows now within reach are applied first.
StoreResult<std::size_t> sync_refresh_local_rows(SyncRecorder& recorder, double now);

// The ids of the meetings whose folder the write-back wrote, rewrote or
// removed. A failure makes the next write-back visit every meeting.
StoreResult<std::vector<std::string>> sync_rescan_all(SyncRecorder& recorder);

// What one recording writes along with its rows, in their transaction.
struct RecordExtras {
    std::span<const std::string> blobs{};
    std::span<const MetaWrite> meta{};
};

// The rows written. Every meeting a change names joins `touched_meetings`
// once the rows are stored (also when its changes were dropped).
StoreResult<std::vector<Row>> sync_record_changes(SyncRecorder& recorder, std::span<const LocalChange> changes,
                                                  double now, const RecordExtras& extras = {});
// The rows written stay when the write-back after them fails.
StoreResult<std::vector<Row>> sync_record_and_rescan(SyncRecorder& recorder, std::span<const LocalChange> changes,
                                                     double now);

void sync_touch_meeting(SyncRecorder& recorder, std::string_view meeting_id);

// The rows written for settings.json's memory share (none when the store
// already holds it); a write-back follows when there are any.
StoreResult<std::size_t> sync_record_memory_settings(SyncRecorder& recorder, const MemorySettings& settings,
                                                     double now);

// Forget Everything as rows, recorded before the files are emptied: every
// person of the library leaves it as a memory reset removes people (not
// forgotten, so the calls keep their voices, each with the name it shows
// now), and a "memory_reset" cell tells the other devices to empty their
// memory too. A person named
// afterwards, here or elsewhere, is recorded as usual.
StoreResult<void> sync_record_forget_everything(SyncRecorder& recorder, double now);

// Meta "salt"; the first call takes it from forgotten.json (a fresh one when
// that is missing or damaged), and it never changes afterwards.
StoreResult<std::string> sync_store_salt(SyncRecorder& recorder);

void push_row(std::vector<LocalChange>& changes, LocalChange change);

// The device a print hash came from, as 64 hex digits: the print's person
// row ("by", else its writer), else the meeting whose voices.json holds it;
// `fallback` with the lookup off, on a store error or when nothing holds it.
PrintDeviceLookup print_device_hex(SyncRecorder& recorder, bool lookup, const DeviceId& fallback);

}  // namespace vobi::sync
