// What an unauthenticated peer controls: the bytes after the marker, read
// as frames by a responder whose first feed runs the handshake.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vobi-core/lan/sync_session.hpp"

namespace {

using namespace vobi::lan;
using vobi::sync::PeerRows;
using vobi::sync::StoreResult;

// Answers nothing: no handshake from a stranger gets this far.
class EmptyReplica final : public SyncReplica {
public:
    explicit EmptyReplica(DeviceId id) : id_(id) {}
    DeviceId local_device() const override { return id_; }
    StoreResult<VersionVector> version_vector() override { return VersionVector{}; }
    StoreResult<PeerRows> rows_since(const VersionVector&) override { return PeerRows{}; }
    StoreResult<void> apply_rows(std::span<const Row>, double) override { return {}; }
    StoreResult<std::vector<DeviceId>> merge_vector(const VersionVector&, double) override {
        return std::vector<DeviceId>{};
    }
    StoreResult<std::vector<std::string>> list_blobs() override { return std::vector<std::string>{}; }
    StoreResult<std::optional<std::string>> get_blob(std::string_view) override { return std::optional<std::string>{}; }
    StoreResult<bool> put_blob(std::string_view, std::string_view) override { return false; }
    StoreResult<ObjectDigests> object_digests() override { return ObjectDigests{}; }
    StoreResult<std::vector<Row>> object_rows(std::span<const ObjectKey>) override { return std::vector<Row>{}; }

private:
    DeviceId id_;
};

SyncIdentity identity_of(std::uint8_t tag) {
    std::array<std::uint8_t, 64> bytes{};
    bytes.fill(tag);
    return *identity_from_bytes(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SyncIdentity me = identity_of(1);
    static const SyncIdentity peer = identity_of(2);
    PairedDevices paired;
    paired.library = "library";
    paired.me = me.device_id;
    PairedDevice device;
    device.noise = x25519_public_key(peer.noise_secret.span());
    paired.devices[peer.device_id] = device;
    SyncSession session = sync_session_responder(paired, me);
    EmptyReplica replica(me.device_id);
    // The input in two feeds, so frames split across calls are covered.
    const std::span<const std::uint8_t> input(data, size);
    const std::size_t cut = size / 2;
    sync_session_feed(session, input.first(cut), replica, 1700000000.0);
    sync_session_feed(session, input.subspan(cut), replica, 1700000000.0);
    // A frame reader and a message reader on their own.
    (void)read_sync_message(input);
    return 0;
}
