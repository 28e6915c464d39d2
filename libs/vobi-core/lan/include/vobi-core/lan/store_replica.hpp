#pragma once
// The replica a real session talks to: the sync store's `sync::SyncReplica`
// (one recorder over the support folder and its store) seen through the
// session's interface. Store failures reach the session as a `ReplicaError`
// carrying the store's text; the session ends with its local-failure code.

#include "vobi-core/lan/sync_replica.hpp"
#include "vobi-core/sync/sync_replica.hpp"

namespace vobi::lan {

class StoreReplica final : public SyncReplica {
public:
    // `replica` must outlive this object.
    explicit StoreReplica(sync::SyncReplica& replica) : replica_(replica) {}

    sync::DeviceId local_device() const override { return replica_.local_device(); }
    ReplicaResult<sync::VersionVector> version_vector() override;
    ReplicaResult<RowsSince> rows_since(const sync::VersionVector& peer) override;
    ReplicaResult<void> apply_rows(std::vector<sync::Row> rows, double now) override;
    ReplicaResult<std::vector<sync::DeviceId>> merge_vector(const sync::VersionVector& peer, double now) override;
    ReplicaResult<std::vector<std::string>> list_blobs() override;
    ReplicaResult<std::optional<std::vector<std::uint8_t>>> get_blob(const std::string& hash) override;
    ReplicaResult<bool> put_blob(const std::string& hash, std::vector<std::uint8_t> bytes) override;
    ReplicaResult<ObjectDigests> object_digests() override;
    ReplicaResult<std::vector<sync::Row>> object_rows(std::span<const ObjectKey> objects) override;

private:
    sync::SyncReplica& replica_;
};

}  // namespace vobi::lan
