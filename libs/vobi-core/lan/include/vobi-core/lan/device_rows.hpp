#pragma once
// The rows that make a library: this computer's device rows, the library id,
// removals, and the epochs whose key is sealed to every paired device.
//
//   make_device_rows           the seven rows of one device
//   sync_found_library         a new library with this computer in it
//   sync_repair_library        found it, or redo a step a failed founding left out
//   sync_remove_paired_device  a tombstone, then a new epoch
//   sync_rotate_epoch          a new epoch key, sealed to every paired device
//
// Every batch goes through `sync_apply_local`, stamped like the engine's own
// changes, in one transaction each.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vobi-core/lan/identity.hpp"
#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::lan {

struct DeviceInfo {
    std::string name;
    std::string platform;
    std::string version;
    std::uint32_t proto = 1;
    std::uint32_t rank = 1;
};

enum class PairingErrorKind : std::uint8_t { store, no_randomness, not_in_library, invalid_device };

struct PairingError {
    PairingErrorKind kind = PairingErrorKind::store;
    std::string store_text;  // the store's message, for `store`
    // "no randomness from the OS", "not in a library", "invalid device id",
    // or the store's text.
    std::string message() const;
};

template <class T>
using PairingResult = std::expected<T, PairingError>;

std::vector<sync::LocalChange> make_device_rows(const DeviceId& device, const Key32& noise, const DeviceInfo& info,
                                                const DeviceId& added_by);

// The new library id (32 hex digits). Registers only this computer's device.
PairingResult<std::string> sync_found_library(sync::SyncStore& store, const SyncIdentity& identity,
                                              const DeviceInfo& info, double now,
                                              const RandomSource& random = os_random);

// The library id. Without one, founds the library. With one, writes this
// computer's device rows when they are missing and starts an epoch when it
// holds none it can open: a founding that stopped half-way is completed, and
// a second library is never founded over the first.
PairingResult<std::string> sync_repair_library(sync::SyncStore& store, const SyncIdentity& identity,
                                               const DeviceInfo& info, double now,
                                               const RandomSource& random = os_random);

// The new epoch's id. This computer's own id is refused: its tombstone would
// spread to every peer and could never be taken back.
PairingResult<std::string> sync_remove_paired_device(sync::SyncStore& store, const SyncIdentity& identity,
                                                     const DeviceId& device, double now,
                                                     const RandomSource& random = os_random);

// The new epoch's id ("<number>-<this device's id>"). A paired device whose
// noise key is of low order cannot be sealed to; it is left out of the epoch
// rather than stopping every rotation.
PairingResult<std::string> sync_rotate_epoch(sync::SyncStore& store, const SyncIdentity& identity, double now,
                                             const RandomSource& random = os_random);

// Whether X25519 with this public key gives the all-zero secret.
bool is_low_order_key(const Key32& key);

}  // namespace vobi::lan
