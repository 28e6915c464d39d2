#pragma once
// The read side of the sync store, and the collection of blobs nothing
// refers to any more.
//
//   sync_rows_for_peer           the rows a peer's vector lacks, with ours
//   sync_object_digests          one digest per object, to compare replicas
//   sync_rows_of_objects / _of_object
//   sync_objects_with_value      objects with a cell holding exactly a value
//   sync_list_objects            the objects of a kind
//   sync_list_keys               the present person voice prints
//   sync_blob_get / _exists
//   sync_print_referenced        whether a person print row names a hash
//   sync_referenced_blob_hashes  every hash a row refers to
//   sync_missing_blobs           referenced hashes without contents
//   sync_person_print_blobs      the contents of the present person prints
//   sync_collect_blob_garbage    delete the contents nothing refers to
//   store_row_devices            who wrote an object, read from a store file
//
// A blob is referred to by the text of a blob cell and by the key of a
// person "prints" cell whose value is not null.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/sync/sync_people.hpp"
#include "vobi-core/sync/sync_row_table.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::sync {

struct PeerRows {
    std::vector<Row> rows;  // by origin bytes, then seq; held-back rows after current ones of equal seq
    VersionVector vector;   // ours, read in the same transaction
};

// Every row and held-back row above the peer's seq of its origin (all of an
// origin the peer lacks), read in one read transaction; "row origin" for a
// stored device that is not 32 bytes.
StoreResult<PeerRows> sync_rows_for_peer(SyncStore& store, const VersionVector& peer);

// Per object, the first 16 bytes of SHA-256 over [field,key,Stamp,seq] of its
// rows in (field, key) order. Values take no part: the stamp names the
// version.
StoreResult<std::map<ObjectKey, Digest16>> sync_object_digests(SyncStore& store);

// The rows of each object in the order asked, each ordered by field, key.
StoreResult<std::vector<Row>> sync_rows_of_objects(SyncStore& store, std::span<const ObjectKey> objects);
StoreResult<std::vector<Row>> sync_rows_of_object(SyncStore& store, std::string_view kind, std::string_view object);

// Ascending ids of the objects of `kind` with a `field` cell whose stored
// compact JSON text is exactly that of `value` (1 does not match 1.0).
StoreResult<std::vector<std::string>> sync_objects_with_value(SyncStore& store, std::string_view kind,
                                                              std::string_view field, const nlohmann::json& value);
StoreResult<std::vector<std::string>> sync_list_objects(SyncStore& store, std::string_view kind);
// Ascending keys of the person "prints" cells whose value is not null.
StoreResult<std::vector<std::string>> sync_list_keys(SyncStore& store);

StoreResult<std::optional<std::string>> sync_blob_get(SyncStore& store, std::string_view hash);
StoreResult<bool> sync_blob_exists(SyncStore& store, std::string_view hash);
// Whether a person "prints" row has the hash as key, present or removed.
StoreResult<bool> sync_print_referenced(SyncStore& store, std::string_view hash);

using HashSet = std::set<std::string, std::less<>>;
StoreResult<HashSet> sync_referenced_blob_hashes(SyncStore& store);
StoreResult<std::vector<std::string>> sync_missing_blobs(SyncStore& store);
StoreResult<PrintBlobs> sync_person_print_blobs(SyncStore& store);

// In one IMMEDIATE transaction that finds the references itself, so contents
// committed together with the rows that name them are never taken. The
// number of blobs deleted.
StoreResult<std::size_t> sync_collect_blob_garbage(SyncStore& store);

struct RowDevices {
    DeviceId store_device{};        // the device of the store file
    std::vector<DeviceId> writers;  // distinct devices of the object's rows
    bool operator==(const RowDevices&) const = default;
};

// Read-only; `field` none covers every field of the object. None for a
// missing or unreadable file and for a store without a device id.
std::optional<RowDevices> store_row_devices(const std::filesystem::path& path, std::string_view kind,
                                            std::string_view object, std::optional<std::string_view> field);

}  // namespace vobi::sync
