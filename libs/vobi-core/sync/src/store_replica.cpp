#include "vobi-core/sync/store_replica.hpp"

#include <algorithm>

#include "sync_recorder_detail.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/log.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_incoming.hpp"
#include "vobi-core/sync/sync_local_sources.hpp"
#include "vobi-core/sync/sync_voice_prints.hpp"

namespace vobi::sync {

StoreResult<VersionVector> StoreReplica::version_vector() {
    std::scoped_lock lock(sync_session_mutex());
    auto vector = sync_read_vector(recorder_.store);
    if (!vector) return vector;
    auto asking = sync_meta_get(recorder_.store, meta_key::ask_own_rows);
    if (!asking) return std::unexpected(asking.error());
    if (asking->value_or("") == "1") {
        // Without its own line the vector asks the peer for every row of
        // this device it holds.
        vector->erase(recorder_.store.device);
        asked_own_rows_ = true;
    }
    return vector;
}

StoreResult<PeerRows> StoreReplica::rows_since(const VersionVector& peer) {
    std::scoped_lock lock(sync_session_mutex());
    // A peer that holds more of this device's log than the store was synced
    // with before the store was put back: the rows written since go to it
    // under seqs it has not seen, in this very session.
    auto renumbered = sync_resume_own_log(recorder_.store, peer);
    if (!renumbered) return std::unexpected(renumbered.error());
    if (*renumbered) {
        append_log_line(recorder_.folder, "sync own rows renumbered",
                        {{"after", peer.at(recorder_.store.device).seq}, {"rows", **renumbered}});
    }
    return sync_rows_for_peer(recorder_.store, peer);
}

StoreResult<void> StoreReplica::apply_rows(std::span<const Row> rows, double now) {
    std::scoped_lock lock(sync_session_mutex());
    detail::note_time(recorder_, now);
    {
        // Files changed here since the refresh are recorded against the rows
        // they were made on, before the batch can change those rows: the
        // fields a local edit left alone then keep the peer's values. Only
        // the meetings the batch names (and the shared files) need it: a
        // batch costs what it carries, not a look at every folder of the
        // library, and the other meetings' files wait for the next check.
        IdSet named;
        for (const Row& row : rows) {
            if (row.id.kind == "meeting") named.insert(row.id.object);
        }
        detail::RecordingScope recording(recorder_);
        if (auto n = sync_record_changed_files(recorder_, now, &named); !n) return std::unexpected(n.error());
    }
    auto outcome = sync_apply_incoming(recorder_.store, rows, now);
    if (!outcome) return std::unexpected(outcome.error());
    if (auto r = sync_after_incoming_batch(recorder_, *outcome, now); !r) return r;
    if (auto r = sync_rescan_all(recorder_); !r) return std::unexpected(r.error());
    return {};
}

StoreResult<std::vector<DeviceId>> StoreReplica::merge_vector(const VersionVector& peer, double now) {
    std::scoped_lock lock(sync_session_mutex());
    detail::note_time(recorder_, now);
    auto origins = sync_update_vector(recorder_.store, peer);
    if (!origins) return origins;
    if (auto r = sync_after_vector_update(recorder_, now); !r) return std::unexpected(r.error());
    if (auto r = sync_rescan_all(recorder_); !r) return std::unexpected(r.error());
    // Own rows lost with an older copy of the store are back once a peer was
    // asked for all of its own rows and its batches are in; until then this
    // device's log is reported.
    auto asking = sync_meta_get(recorder_.store, meta_key::ask_own_rows);
    if (!asking) return std::unexpected(asking.error());
    const bool reported = std::find(origins->begin(), origins->end(), recorder_.store.device) != origins->end();
    if (asking->value_or("") == "1" && !reported) {
        if (asked_own_rows_) {
            if (auto r = sync_meta_set(recorder_.store, meta_key::ask_own_rows, ""); !r)
                return std::unexpected(r.error());
        } else {
            origins->insert(origins->begin(), recorder_.store.device);
        }
    }
    return origins;
}

StoreResult<std::vector<std::string>> StoreReplica::list_blobs() {
    std::scoped_lock lock(sync_session_mutex());
    return shared_blob_hashes(recorder_.store);
}

StoreResult<std::optional<std::string>> StoreReplica::get_blob(std::string_view hash) {
    std::scoped_lock lock(sync_session_mutex());
    return shared_blob_get(recorder_.store, hash);
}

StoreResult<bool> StoreReplica::put_blob(std::string_view hash, std::string_view bytes) {
    std::scoped_lock lock(sync_session_mutex());
    const nlohmann::json name = std::string(hash);
    std::vector<std::string> waiting;
    for (const char* field : {"take", "voice_prints"}) {
        auto ids = sync_objects_with_value(recorder_.store, "meeting", field, name);
        if (!ids) return std::unexpected(ids.error());
        waiting.insert(waiting.end(), ids->begin(), ids->end());
    }
    // Meetings waiting for the blob are not as built once it is here, even
    // if this process ends before it writes them.
    if (!waiting.empty()) {
        if (auto r = sync_meta_set(recorder_.store, meta_key::built_view, ""); !r) return std::unexpected(r.error());
    }
    auto stored = shared_blob_put(recorder_.store, hash, bytes);
    if (!stored || !*stored) return stored;
    for (const std::string& id : waiting) sync_touch_meeting(recorder_, id);
    if (!waiting.empty()) {
        // The meetings that waited for it are written from the bytes at hand.
        recorder_.blob_at_hand.emplace(hash, bytes);
        auto r = sync_rescan_all(recorder_);
        recorder_.blob_at_hand.reset();
        if (!r) return std::unexpected(r.error());
    }
    return true;
}

StoreResult<ObjectDigests> StoreReplica::object_digests() {
    std::scoped_lock lock(sync_session_mutex());
    return sync_object_digests(recorder_.store);
}

StoreResult<std::vector<Row>> StoreReplica::object_rows(std::span<const ObjectKey> objects) {
    std::scoped_lock lock(sync_session_mutex());
    return sync_rows_of_objects(recorder_.store, objects);
}

namespace {

std::string peer_line_key(const DeviceId& peer) { return std::string(meta_key::peer_line_prefix) + encode_hex(peer); }

}  // namespace

StoreResult<std::optional<VersionEntry>> StoreReplica::line_from_peer(const DeviceId& peer) {
    std::scoped_lock lock(sync_session_mutex());
    auto text = sync_meta_get(recorder_.store, peer_line_key(peer));
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<VersionEntry>{};
    // A value that does not read is taken as none kept.
    const std::string_view value = **text;
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return std::optional<VersionEntry>{};
    const auto seq = parse_u64_text(std::string(value.substr(0, colon)));
    const auto digest = parse_hex16(std::string(value.substr(colon + 1)));
    if (!seq || !digest) return std::optional<VersionEntry>{};
    return std::optional<VersionEntry>{VersionEntry{*seq, *digest}};
}

StoreResult<void> StoreReplica::keep_line_from_peer(const DeviceId& peer, const VersionEntry& line) {
    std::scoped_lock lock(sync_session_mutex());
    return sync_meta_set(recorder_.store, peer_line_key(peer),
                         std::to_string(line.seq) + ":" + encode_hex(line.digest));
}

}  // namespace vobi::sync
