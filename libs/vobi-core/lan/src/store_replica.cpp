/*
 * Passes each call on to replica_ and converts between its types and those of the lan side. Errors
 * are reduced to their message text, and values are moved or rebuilt where the two sides' types
 * differ. No state is kept here beyond what replica_ holds.
 */
#include "vobi-core/lan/store_replica.hpp"

#include <string_view>

namespace vobi::lan {

namespace {

ReplicaError replica_error(const sync::StoreError& error) { return ReplicaError{error.message()}; }

// For calls whose success value needs no conversion; the others unpack their result by hand. The
// void case needs its own branch because there is no value to move out.
template <class T>
ReplicaResult<T> forward(sync::StoreResult<T> result) {
    if (!result) return std::unexpected(replica_error(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace

ReplicaResult<sync::VersionVector> StoreReplica::version_vector() { return forward(replica_.version_vector()); }

ReplicaResult<RowsSince> StoreReplica::rows_since(const sync::VersionVector& peer) {
    auto rows = replica_.rows_since(peer);
    if (!rows) return std::unexpected(replica_error(rows.error()));
    return RowsSince{.rows = std::move(rows->rows), .vector = std::move(rows->vector)};
}

ReplicaResult<void> StoreReplica::apply_rows(std::vector<sync::Row> rows, double now) {
    return forward(replica_.apply_rows(rows, now));
}

ReplicaResult<std::vector<sync::DeviceId>> StoreReplica::merge_vector(const sync::VersionVector& peer, double now) {
    return forward(replica_.merge_vector(peer, now));
}

ReplicaResult<std::vector<std::string>> StoreReplica::list_blobs() { return forward(replica_.list_blobs()); }

ReplicaResult<std::optional<std::vector<std::uint8_t>>> StoreReplica::get_blob(const std::string& hash) {
    auto blob = replica_.get_blob(hash);
    if (!blob) return std::unexpected(replica_error(blob.error()));
    // Success has two forms: an empty optional says there is no such blob, while a blob of zero
    // bytes comes back as a present, empty vector. Callers must test both layers.
    if (!*blob) return std::optional<std::vector<std::uint8_t>>{};
    // Builds the vector in place from the blob's characters, converting each one to an unsigned
    // byte.
    return std::optional<std::vector<std::uint8_t>>(std::in_place, (*blob)->begin(), (*blob)->end());
}

ReplicaResult<bool> StoreReplica::put_blob(const std::string& hash, std::vector<std::uint8_t> bytes) {
    // A view over the bytes, not a copy; it stays valid through the call because this method owns
    // the vector. The explicit length keeps zero bytes inside the blob.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return forward(replica_.put_blob(hash, text));
}

ReplicaResult<ObjectDigests> StoreReplica::object_digests() {
    auto digests = replica_.object_digests();
    if (!digests) return std::unexpected(replica_error(digests.error()));
    ObjectDigests out;
    // The digests are keyed by kind and then object, and object_rows takes keys of this form back.
    for (auto& [key, digest] : *digests) out.emplace(ObjectKey{key.kind, key.object}, digest);
    return out;
}

ReplicaResult<std::vector<sync::Row>> StoreReplica::object_rows(std::span<const ObjectKey> objects) {
    std::vector<sync::ObjectKey> keys;
    keys.reserve(objects.size());
    // One key per object, in the caller's order; duplicates are passed on as they come.
    for (const ObjectKey& k : objects) keys.push_back(sync::ObjectKey{k.first, k.second});
    return forward(replica_.object_rows(keys));
}

}  // namespace vobi::lan
