#pragma once
// The face a peer session talks to: the ten operations a session uses on the
// local replica, over one recorder. Besides forwarding to the store it keeps
// the support folder in step: after incoming rows, a merged vector or a blob
// that a meeting was waiting for, the affected files are written back at
// once. Every operation holds `sync_session_mutex`.
//
//   local_device    this device's id
//   version_vector  the local vector
//   rows_since      the rows a peer's vector lacks, with the local vector
//   apply_rows      merge a batch, work out its consequences, write back
//   merge_vector    merge a peer's vector, complete arrived meetings, write back
//   list_blobs      the blobs local rows name and this replica lacks
//   get_blob        a blob to serve (voice prints not while sharing is off)
//   put_blob        a blob a peer sent; meetings waiting for it are written back
//   object_digests  one digest per object, to compare replicas
//   object_rows     the rows of some objects
//
// A failure is returned as the store's error and leaves what was committed
// before it; a failed write-back is reported although the rows are stored.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_recorder.hpp"

namespace vobi::sync {

class SyncReplica {
public:
    explicit SyncReplica(SyncRecorder recorder) : recorder_(std::move(recorder)) {}

    DeviceId local_device() const { return recorder_.store.device; }
    StoreResult<VersionVector> version_vector();
    StoreResult<PeerRows> rows_since(const VersionVector& peer);
    StoreResult<void> apply_rows(std::span<const Row> rows, double now);
    StoreResult<std::vector<DeviceId>> merge_vector(const VersionVector& peer, double now);
    StoreResult<std::vector<std::string>> list_blobs();
    StoreResult<std::optional<std::string>> get_blob(std::string_view hash);
    StoreResult<bool> put_blob(std::string_view hash, std::string_view bytes);
    StoreResult<std::map<ObjectKey, Digest16>> object_digests();
    StoreResult<std::vector<Row>> object_rows(std::span<const ObjectKey> objects);

    SyncRecorder& recorder() { return recorder_; }

private:
    SyncRecorder recorder_;
};

}  // namespace vobi::sync
