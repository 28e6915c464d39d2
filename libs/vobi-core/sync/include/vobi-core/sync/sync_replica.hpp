#pragma once
// Everything a sync session reads from or writes to the local replica, in
// ten operations and two with a default. The sync store's `StoreReplica`
// (store_replica.hpp) implements it over a support folder; tests also use
// replicas held in memory. "now" is wall time in seconds since 1970.
//
//   local_device    this device's id
//   version_vector  the local vector
//   rows_since      the rows a peer's vector lacks, with the local vector
//   apply_rows      merge a batch of incoming rows
//   merge_vector    merge a peer's vector: the origins whose entries disagree
//   list_blobs      the blobs local rows name and this replica lacks
//   get_blob        a blob to serve; none when it is not here or not shared
//   put_blob        a blob a peer sent; false when refused (bytes that do not
//                   match the hash, or not shared)
//   object_digests  one digest per object, to compare replicas
//   object_rows     the rows of some objects
//   line_from_peer  the peer's line of its own log in the last vector the
//                   peer itself sent here; none by default
//   keep_line_from_peer  keep it; by default nothing is kept
//
// A failure is the store's error; what was committed before it stays.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vobi-core/sync/sync_queries.hpp"

namespace vobi::sync {

using ObjectDigests = std::map<ObjectKey, Digest16>;

class SyncReplica {
public:
    virtual ~SyncReplica() = default;

    virtual DeviceId local_device() const = 0;
    virtual StoreResult<VersionVector> version_vector() = 0;
    virtual StoreResult<PeerRows> rows_since(const VersionVector& peer) = 0;
    virtual StoreResult<void> apply_rows(std::span<const Row> rows, double now) = 0;
    virtual StoreResult<std::vector<DeviceId>> merge_vector(const VersionVector& peer, double now) = 0;
    virtual StoreResult<std::vector<std::string>> list_blobs() = 0;
    virtual StoreResult<std::optional<std::string>> get_blob(std::string_view hash) = 0;
    virtual StoreResult<bool> put_blob(std::string_view hash, std::string_view bytes) = 0;
    virtual StoreResult<ObjectDigests> object_digests() = 0;
    virtual StoreResult<std::vector<Row>> object_rows(std::span<const ObjectKey> objects) = 0;

    // A peer's own line as the peer itself last sent it goes back to it in
    // this side's vector: the peer finds there a state of its log it no
    // longer has when its store was put back from an older copy, even after
    // other devices brought its later rows here and this side's line for it
    // moved on with them.
    virtual StoreResult<std::optional<VersionEntry>> line_from_peer(const DeviceId&) {
        return std::optional<VersionEntry>{};
    }
    virtual StoreResult<void> keep_line_from_peer(const DeviceId&, const VersionEntry&) { return {}; }
};

}  // namespace vobi::sync
