#pragma once
// What a session knows about the library before it accepts a peer: the
// paired devices with their Noise keys, the deleted ones, and the epoch keys
// this device could open. Built once per connection from the store's
// "device" and "epoch" rows and not refreshed during the session.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vobi-core/lan/identity.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::lan {

struct PairedDevice {
    Key32 noise{};  // X25519 static public key
    std::string name;
    std::string platform;
    std::string version;
    std::uint32_t proto = 0;
    std::uint32_t rank = 0;
    std::optional<DeviceId> added_by;
    bool operator==(const PairedDevice&) const = default;
};

struct SyncEpoch {
    std::string id;
    SecretBytes<32> key;
};

struct PairedDevices {
    std::optional<std::string> library;
    std::optional<std::string> epoch;  // the current epoch
    DeviceId me{};
    std::map<DeviceId, PairedDevice> devices;  // not deleted, usable Noise key
    std::set<DeviceId> deleted;
    std::map<std::string, SecretBytes<32>> epoch_keys;
};

bool is_active_device(const PairedDevices& paired, const DeviceId& id);
// The named epoch when its key is held, else the current one, else none.
std::optional<SyncEpoch> sync_epoch_key(const PairedDevices& paired, std::optional<std::string_view> epoch);

// The device of a device object's rows, collapsed to field -> value (later
// rows of a field already replaced earlier ones); none without a usable
// "noise" key. Values of another JSON type count as absent.
std::optional<PairedDevice> paired_device_from_fields(const std::map<std::string, nlohmann::json>& fields);

// The associated data of an epoch key sealed to `device`: the epoch seal
// head, then library, epoch and device hex joined by the separator.
std::string epoch_seal_context(std::optional<std::string_view> library, std::string_view epoch, const DeviceId& device);
// Opens the hexadecimal "sealed" value of an epoch for `me`; none unless it
// opens to exactly 32 bytes.
std::optional<SecretBytes<32>> open_epoch_key(const SyncIdentity& identity, std::string_view sealed_hex,
                                              std::optional<std::string_view> library, std::string_view epoch);

// Reads meta "library", the "device" rows and the "epoch" rows this device
// can open into one snapshot. Store errors fail the whole load; a device or
// epoch that is malformed in any other way is only left out.
sync::StoreResult<PairedDevices> sync_load_paired_devices(sync::SyncStore& store, const SyncIdentity& identity);

}  // namespace vobi::lan
