#pragma once
// Everything a sync session reads from or writes to the local replica, in
// ten operations. `StoreReplica` (store_replica.hpp) implements it over the
// sync store for real sessions; tests also use replicas held in memory. "now" is wall time in seconds since
// 1970.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vobi-core/sync/sync_rows.hpp"

namespace vobi::lan {

// A failed replica operation; what it already committed stays in place.
struct ReplicaError {
    std::string message;
    bool operator==(const ReplicaError&) const = default;
};

template <class T>
using ReplicaResult = std::expected<T, ReplicaError>;

// (kind, object).
using ObjectKey = std::pair<std::string, std::string>;
using ObjectDigests = std::map<ObjectKey, sync::Digest16>;

struct RowsSince {
    std::vector<sync::Row> rows;
    sync::VersionVector vector;  // the local vector, read with the rows
};

class SyncReplica {
public:
    virtual ~SyncReplica() = default;

    virtual sync::DeviceId local_device() const = 0;
    virtual ReplicaResult<sync::VersionVector> version_vector() = 0;
    virtual ReplicaResult<RowsSince> rows_since(const sync::VersionVector& peer) = 0;
    virtual ReplicaResult<void> apply_rows(std::vector<sync::Row> rows, double now) = 0;
    // The origins whose entries disagree (see the store's vector merge).
    virtual ReplicaResult<std::vector<sync::DeviceId>> merge_vector(const sync::VersionVector& peer, double now) = 0;
    // The blobs local rows name and this replica lacks.
    virtual ReplicaResult<std::vector<std::string>> list_blobs() = 0;
    virtual ReplicaResult<std::optional<std::vector<std::uint8_t>>> get_blob(const std::string& hash) = 0;
    // False when refused (bytes that do not match the hash, or not shared).
    virtual ReplicaResult<bool> put_blob(const std::string& hash, std::vector<std::uint8_t> bytes) = 0;
    virtual ReplicaResult<ObjectDigests> object_digests() = 0;
    virtual ReplicaResult<std::vector<sync::Row>> object_rows(std::span<const ObjectKey> objects) = 0;
};

}  // namespace vobi::lan
