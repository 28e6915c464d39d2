/*
 * Keeps the sync store and the files of the support folder in step, with a SyncRecorder carrying
 * the state between calls. Local changes become rows through sync_record_changes, which also marks
 * the meetings they touch, and sync_rescan_all writes files back from the rows. A refresh runs the
 * whole round: record changed files, apply held-back rows, then rescan if either brought
 * something. Refresh, rescan and forgetting everything hold one session mutex while they work.
 */
#include "vobi-core/sync/sync_recorder.hpp"

#include <chrono>

#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_incoming.hpp"
#include "vobi-core/sync/sync_local_sources.hpp"
#include "vobi-core/sync/sync_meeting_files.hpp"
#include "vobi-core/sync/sync_memory_settings.hpp"
#include "vobi-core/sync/sync_people_rows.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_voice_prints.hpp"
#include "vobi-core/sync/sync_write_back.hpp"
#include "sync_recorder_detail.hpp"

namespace vobi::sync {

namespace fs = std::filesystem;

namespace detail {

double wall_clock_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

}  // namespace detail

StoreResult<SyncRecorder> sync_store_open(const fs::path& support, const DeviceId& device,
                                          const RecorderSettings& settings) {
    auto store = sync_store_open_at(sync_store_path(support), device);
    if (!store) return std::unexpected(store.error());
    // The files were all built for this view, and no row or blob has come
    // since: the first write-back visits only what changes from now on.
    auto built_view = sync_meta_get(*store, meta_key::built_view);
    if (!built_view) return std::unexpected(built_view.error());
    std::optional<std::string> view_fingerprint;
    // An empty stored text counts as none. The fingerprint then stays unset, the same state a
    // failed rescan leaves behind.
    if (*built_view && !(*built_view)->empty()) view_fingerprint = std::move(**built_view);
    // A now of 0.0 means that no operation has given a time yet; recorder_time falls back to the
    // wall clock until one does.
    return SyncRecorder{
        .folder = support,
        .voice_model = settings.voice_model,
        .meeting_switch = settings.meeting_switch,
        .memory_switch = settings.memory_switch,
        .view_fingerprint = std::move(view_fingerprint),
        .redaction = {},
        .touched_meetings = {},
        .known_objects = {},
        .now = 0.0,
        .recording = false,
        .blob_at_hand = std::nullopt,
        .keep_alive = {},
        .store = std::move(*store),
    };
}

// One mutex for the whole process, not one for each recorder. It must be recursive:
// sync_refresh_local_rows holds it while it calls sync_rescan_all, which locks it again on the
// same thread.
std::recursive_mutex& sync_session_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

StoreResult<std::size_t> sync_refresh_local_rows(SyncRecorder& recorder, double now) {
    std::scoped_lock lock(sync_session_mutex());
    detail::note_time(recorder, now);
    // The write-back below follows this very check: it need not run another.
    detail::RecordingScope recording(recorder);
    // Local edits are recorded before anything is written back, so that the rescan works from rows
    // that already include them.
    auto count = sync_record_changed_files(recorder, now);
    if (!count) return std::unexpected(count.error());

    // Rows held back for a clock far ahead are applied once it is reached,
    // and no batch may come to release them.
    auto released = sync_apply_incoming(recorder.store, {}, now);
    if (!released) return std::unexpected(released.error());
    if (!released->applied.empty()) {
        if (auto r = sync_after_incoming_batch(recorder, *released, now); !r) return std::unexpected(r.error());
        // Adds one for the whole released batch: 3 from the file check and 5 released rows give 4.
        // It also lifts a count of zero, without which the rescan below would be skipped.
        ++*count;
    }
    if (*count == 0) return 0;
    if (auto r = sync_rescan_all(recorder); !r) return std::unexpected(r.error());
    return *count;
}

StoreResult<std::vector<std::string>> sync_rescan_all(SyncRecorder& recorder) {
    std::scoped_lock lock(sync_session_mutex());
    auto written = sync_materialize_folder(recorder);
    if (!written) {
        // After a failure part of the files may be rewritten and part not, so the remembered
        // fingerprint no longer describes the folder.
        recorder.view_fingerprint.reset();
        return std::unexpected(written.error());
    }
    // Names are only added here, and copied, since the same list goes back to the caller.
    recorder.known_objects.insert(written->begin(), written->end());
    return written;
}

StoreResult<std::vector<Row>> sync_record_changes(SyncRecorder& recorder, std::span<const LocalChange> changes,
                                                  double now, const RecordExtras& extras) {
    detail::note_time(recorder, now);
    auto rows = sync_apply_local(recorder.store, changes, now, extras.blobs, extras.meta);
    if (!rows) return std::unexpected(rows.error());
    // Runs only once the store has taken the changes, so a failed write marks nothing. It goes by
    // the changes given, not by the rows returned.
    for (const LocalChange& c : changes) {
        if (c.id.kind == "meeting") recorder.touched_meetings.insert(c.id.object);
    }
    return rows;
}

StoreResult<std::vector<Row>> sync_record_and_rescan(SyncRecorder& recorder, std::span<const LocalChange> changes,
                                                     double now) {
    auto rows = sync_record_changes(recorder, changes, now);
    if (!rows) return rows;
    // The rows are already in the store at this point: an error from the rescan does not mean that
    // nothing was recorded.
    if (auto r = sync_rescan_all(recorder); !r) return std::unexpected(r.error());
    return rows;
}

void sync_touch_meeting(SyncRecorder& recorder, std::string_view meeting_id) {
    recorder.touched_meetings.insert(std::string(meeting_id));
}

// Works out all changes from one view loaded at the start, while the people are still in it, and
// records them in a single call. No rescan follows, so the files keep their old content until
// another call writes them back.
StoreResult<void> sync_record_forget_everything(SyncRecorder& recorder, double now) {
    std::scoped_lock lock(sync_session_mutex());
    auto view = load_people_library_view(recorder.store);
    if (!view) return std::unexpected(view.error());
    auto salt = sync_store_salt(recorder);
    if (!salt) return std::unexpected(salt.error());
    std::vector<LocalChange> changes;
    IdSet leaving;
    for (const auto& [id, person] : view->people) {
        // The user's own person is a setting, not a remembered voice.
        if (view->me && *view->me == id) continue;
        // Used twice below: to tell whose shown names must be kept in the meetings, and to list
        // the persons to remove.
        leaving.insert(id);
    }
    // Every call keeps the names its voices show now, on every device: a
    // person renamed since a voice got its own name would otherwise give
    // the older name back once the person is gone.
    auto meetings = sync_list_objects(recorder.store, "meeting");
    if (!meetings) return std::unexpected(meetings.error());
    for (const std::string& id : *meetings) {
        auto rows = sync_rows_of_object(recorder.store, "meeting", id);
        if (!rows) return std::unexpected(rows.error());
        for (LocalChange& c : shown_voice_name_cells(id, *rows, *view, leaving)) changes.push_back(std::move(c));
    }
    for (const std::string& id : leaving) {
        // The at() cannot miss: each id in leaving was taken from view->people, and the view is
        // not changed in between.
        for (LocalChange& c : person_removal_changes(view->people.at(id), *salt)) changes.push_back(std::move(c));
    }
    // After the removals, so that it is the newest word on the memory.
    changes.push_back(memory_reset_change(now));
    auto rows = sync_record_changes(recorder, changes, now);
    if (!rows) return std::unexpected(rows.error());
    return {};
}

StoreResult<std::size_t> sync_record_memory_settings(SyncRecorder& recorder, const MemorySettings& settings,
                                                     double now) {
    auto view = load_people_library_view(recorder.store);
    if (!view) return std::unexpected(view.error());
    auto previous = memory_settings_from_rows(recorder.store, *view);
    if (!previous) return std::unexpected(previous.error());
    // Used only when the library has nobody as the user yet.
    const std::string fresh_id = new_uuid();
    const std::vector<LocalChange> cells = memory_settings_to_cells(settings, *previous, *view, fresh_id, now);
    // Without a changed cell neither the store nor the folder is written, and the caller gets 0.
    if (cells.empty()) return 0;
    auto rows = sync_record_and_rescan(recorder, cells, now);
    if (!rows) return std::unexpected(rows.error());
    return rows->size();
}

// The store's own salt wins. Only when it has none is the one from the folder's forgotten record
// copied in, so later calls keep returning the same salt even if that record changes.
StoreResult<std::string> sync_store_salt(SyncRecorder& recorder) {
    auto stored = sync_meta_get(recorder.store, meta_key::salt);
    if (!stored) return std::unexpected(stored.error());
    if (*stored && !(*stored)->empty()) return **stored;
    const Forgotten record = load_forgotten(recorder.folder);
    // An empty salt is refused, not saved, because the check above would take it for a missing
    // one.
    if (record.salt.empty()) return std::unexpected(store_error::Message{"no randomness from the OS"});
    if (auto r = sync_meta_set(recorder.store, meta_key::salt, record.salt); !r) return std::unexpected(r.error());
    return record.salt;
}

void push_row(std::vector<LocalChange>& changes, LocalChange change) { changes.push_back(std::move(change)); }

PrintDeviceLookup print_device_hex(SyncRecorder& recorder, bool lookup, const DeviceId& fallback) {
    // The returned function holds a reference to recorder.store and must not outlive the recorder;
    // the model, the flag and the fallback are copies.
    return [&store = recorder.store, model = recorder.voice_model, lookup, fallback](std::string_view hash) {
        if (lookup) {
            // A failed lookup and an unknown origin both end in the fallback device, so the caller
            // gets a device id either way and sees no error.
            auto origin = voice_print_origin(store, hash, model);
            if (origin && *origin) return encode_hex(**origin);
        }
        return encode_hex(fallback);
    };
}

}  // namespace vobi::sync
