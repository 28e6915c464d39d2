#pragma once
// The replica a real session talks to: the sync store and its support folder
// behind `SyncReplica`, over one recorder. Besides forwarding to the store it
// keeps the folder in step: after incoming rows, a merged vector or a blob
// that a meeting was waiting for, the affected files are written back at
// once. Every operation holds `sync_session_mutex`; a failed write-back is
// reported although the rows are stored.
//
// A store put back from an older copy is mended here: a peer whose vector
// shows more of this device's log than the store has gets the own rows
// under new seqs (`sync_resume_own_log`) before its rows are read, and
// where rows this device lost cannot come back in the same session, the
// next greetings leave out the own line, so that the peer sends every own
// row it holds; until they have come, `merge_vector` reports this device.
// The rows that come back go on the own log past its end (see
// `sync_apply_incoming`), so that every peer gets them. Each peer's own line
// as the peer itself last sent it is kept, and goes back to it in the
// vector: a peer put back from an older copy finds its loss there even when
// another device brought this one a later view of its log, of rows it
// really had, before the two met.

#include "vobi-core/sync/sync_recorder.hpp"
#include "vobi-core/sync/sync_replica.hpp"

namespace vobi::sync {

class StoreReplica final : public SyncReplica {
public:
    explicit StoreReplica(SyncRecorder recorder) : recorder_(std::move(recorder)) {}

    DeviceId local_device() const override { return recorder_.store.device; }
    StoreResult<VersionVector> version_vector() override;
    StoreResult<PeerRows> rows_since(const VersionVector& peer) override;
    StoreResult<void> apply_rows(std::span<const Row> rows, double now) override;
    StoreResult<std::vector<DeviceId>> merge_vector(const VersionVector& peer, double now) override;
    StoreResult<std::vector<std::string>> list_blobs() override;
    StoreResult<std::optional<std::string>> get_blob(std::string_view hash) override;
    StoreResult<bool> put_blob(std::string_view hash, std::string_view bytes) override;
    StoreResult<ObjectDigests> object_digests() override;
    StoreResult<std::vector<Row>> object_rows(std::span<const ObjectKey> objects) override;
    // In meta "peer_line:<hex>", as "<seq>:<digest hex>".
    StoreResult<std::optional<VersionEntry>> line_from_peer(const DeviceId& peer) override;
    StoreResult<void> keep_line_from_peer(const DeviceId& peer, const VersionEntry& line) override;

    SyncRecorder& recorder() { return recorder_; }

private:
    SyncRecorder recorder_;
    // This session's greeting asked the peer for every own row (the store
    // lost some with an older copy of itself).
    bool asked_own_rows_ = false;
};

}  // namespace vobi::sync
