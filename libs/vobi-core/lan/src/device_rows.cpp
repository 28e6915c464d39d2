/*
 * Turns pairing steps into rows of the sync store: founding a library, completing a half-made one,
 * removing a device and starting a new epoch. The steps build lists of local changes and write
 * them through one helper that maps store errors to pairing errors. Rotation reloads the paired
 * devices from the store and seals a fresh epoch key to each, so device rows and tombstones must
 * be written before it runs. An error ends a step where it stands, and rows from earlier writes
 * stay.
 */
#include "vobi-core/lan/device_rows.hpp"

#include <sodium.h>

#include "vobi-core/lan/envelope.hpp"
#include "vobi-core/lan/paired_devices.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_row_table.hpp"

namespace vobi::lan {

namespace {

using nlohmann::json;
using sync::LocalChange;
using sync::make_row_id;
using sync::RowType;

PairingError store_failure(const sync::StoreError& error) {
    return PairingError{.kind = PairingErrorKind::store, .store_text = error.message()};
}
PairingError failure(PairingErrorKind kind) { return PairingError{.kind = kind, .store_text = {}}; }

PairingResult<void> apply(sync::SyncStore& store, const std::vector<LocalChange>& changes, double now) {
    if (auto applied = sync::sync_apply_local(store, changes, now); !applied) {
        return std::unexpected(store_failure(applied.error()));
    }
    return {};
}

// Takes the largest "made" number of the stored epochs and adds one: epochs 3 and 5 give 6, and no
// epochs give 1. An epoch without a "made" row, or with a value that is not a non-negative
// integer, is passed over.
PairingResult<std::uint64_t> next_epoch_number(sync::SyncStore& store) {
    auto epochs = sync::sync_list_objects(store, "epoch");
    if (!epochs) return std::unexpected(store_failure(epochs.error()));
    std::uint64_t largest = 0;
    for (const std::string& epoch : *epochs) {
        auto made = sync::sync_get_row(store.db, make_row_id("epoch", epoch, "made", ""));
        if (!made) return std::unexpected(store_failure(made.error()));
        if (!*made) continue;
        const json& value = (*made)->value;
        if (value.is_number_unsigned()) largest = std::max(largest, value.get<std::uint64_t>());
        // A JSON number built from a signed C++ integer is not tagged unsigned even when it is
        // positive, so it needs this second branch; negative numbers are ignored.
        if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0) {
            largest = std::max(largest, static_cast<std::uint64_t>(value.get<std::int64_t>()));
        }
    }
    return largest + 1;
}

}  // namespace

std::string PairingError::message() const {
    switch (kind) {
        case PairingErrorKind::no_randomness:
            return "no randomness from the OS";
        case PairingErrorKind::not_in_library:
            return "not in a library";
        case PairingErrorKind::invalid_device:
            return "invalid device id";
        // The store's own text was captured when the error was made, so this case leaves the
        // switch and returns it.
        case PairingErrorKind::store:
            break;
    }
    return store_text;
}

// Multiplies the key by a fixed scalar. X25519 clamping makes the scalar a multiple of 8, so a
// low-order point gives an all-zero result, which libsodium reports as failure. The scalar is no
// secret, and the shared result is thrown away.
bool is_low_order_key(const Key32& key) {
    std::array<std::uint8_t, 32> scalar{};
    scalar.fill(0x42);
    std::array<std::uint8_t, 32> shared{};
    return crypto_scalarmult(shared.data(), scalar.data(), key.data()) != 0;
}

// Writes one row per field, all under the device's hexadecimal id, so that a single field can
// change later without touching the others.
std::vector<LocalChange> make_device_rows(const DeviceId& device, const Key32& noise, const DeviceInfo& info,
                                          const DeviceId& added_by) {
    const std::string object = encode_hex(device);
    const auto change = [&](std::string_view field, json value) {
        return LocalChange{.id = make_row_id("device", object, field, ""), .value = std::move(value)};
    };
    return {
        change("noise", encode_hex(noise)),       change("name", info.name),   change("platform", info.platform),
        change("version", info.version),          change("proto", info.proto), change("rank", info.rank),
        change("added_by", encode_hex(added_by)),
    };
}

// Makes a new epoch with a random key and returns its id. The key itself is never stored in the
// clear by this function; each device, this one included when it has rows, gets it as a sealed
// row.
PairingResult<std::string> sync_rotate_epoch(sync::SyncStore& store, const SyncIdentity& identity, double now,
                                             const RandomSource& random) {
    auto paired = sync_load_paired_devices(store, identity);
    if (!paired) return std::unexpected(store_failure(paired.error()));
    if (!paired->library) return std::unexpected(failure(PairingErrorKind::not_in_library));
    auto number = next_epoch_number(store);
    if (!number) return std::unexpected(number.error());
    // The device id keeps two devices that both reach number 4 while apart from making the same
    // epoch id: each gets "4-" followed by its own hexadecimal id.
    const std::string epoch = std::to_string(*number) + "-" + encode_hex(identity.device_id);
    SecretBytes<32> key;
    if (!random(key.span())) return std::unexpected(failure(PairingErrorKind::no_randomness));
    std::vector<LocalChange> changes;
    changes.push_back(LocalChange{.id = make_row_id("epoch", epoch, "made", ""), .value = *number});
    for (const auto& [id, device] : paired->devices) {
        // Sealing to such a key fails, and that would abort the rotation for every other device,
        // so only this device goes without the new key.
        if (is_low_order_key(device.noise)) continue;
        const auto sealed = sync_seal(device.noise, key.span(), epoch_seal_context(paired->library, epoch, id), random);
        // With low-order keys skipped above, a failed seal means the random source failed. Nothing
        // has been written yet at this point.
        if (!sealed) return std::unexpected(failure(PairingErrorKind::no_randomness));
        // The recipient's id is the last part of the row id, so the sealed copies of one epoch
        // stand side by side.
        changes.push_back(LocalChange{.id = make_row_id("epoch", epoch, "sealed", encode_hex(id)),
                                      .value = encode_hex(*sealed),
                                      .ty = RowType::set});
    }
    if (auto applied = apply(store, changes, now); !applied) return std::unexpected(applied.error());
    return epoch;
}

PairingResult<std::string> sync_found_library(sync::SyncStore& store, const SyncIdentity& identity,
                                              const DeviceInfo& info, double now, const RandomSource& random) {
    std::array<std::uint8_t, 16> id{};
    if (!random(id)) return std::unexpected(failure(PairingErrorKind::no_randomness));
    const std::string library = encode_hex(id);
    // Set first because the rotation below refuses to run without a library. If a later step fails
    // the library id remains, and sync_repair_library can supply what is missing.
    if (auto set = sync::sync_meta_set(store, sync::meta_key::library, library); !set) {
        return std::unexpected(store_failure(set.error()));
    }
    const Key32 noise = x25519_public_key(identity.noise_secret.span());
    // Must come before the rotation, which seals the key only to devices it finds in the store. A
    // founding device names itself as the one that added it.
    if (auto applied = apply(store, make_device_rows(identity.device_id, noise, info, identity.device_id), now);
        !applied) {
        return std::unexpected(applied.error());
    }
    if (auto rotated = sync_rotate_epoch(store, identity, now, random); !rotated) {
        return std::unexpected(rotated.error());
    }
    return library;
}

// Fills in only what the snapshot lacks: the library, this device's rows, or a current epoch. With
// all three present it writes nothing and returns the existing library id.
PairingResult<std::string> sync_repair_library(sync::SyncStore& store, const SyncIdentity& identity,
                                               const DeviceInfo& info, double now, const RandomSource& random) {
    auto paired = sync_load_paired_devices(store, identity);
    if (!paired) return std::unexpected(store_failure(paired.error()));
    if (!paired->library) return sync_found_library(store, identity, info, now, random);
    if (!paired->devices.contains(identity.device_id)) {
        const Key32 noise = x25519_public_key(identity.noise_secret.span());
        if (auto applied = apply(store, make_device_rows(identity.device_id, noise, info, identity.device_id), now);
            !applied) {
            return std::unexpected(applied.error());
        }
    }
    if (!paired->epoch) {
        if (auto rotated = sync_rotate_epoch(store, identity, now, random); !rotated) {
            return std::unexpected(rotated.error());
        }
    }
    return *paired->library;
}

PairingResult<std::string> sync_remove_paired_device(sync::SyncStore& store, const SyncIdentity& identity,
                                                     const DeviceId& device, double now, const RandomSource& random) {
    // Refused before anything is written, so a device cannot tombstone itself here.
    if (device == identity.device_id) return std::unexpected(failure(PairingErrorKind::invalid_device));
    const std::vector<LocalChange> tombstone{LocalChange{
        .id = make_row_id("device", encode_hex(device), "deleted", ""), .value = true, .ty = RowType::tombstone}};
    // The tombstone goes in first, so the rotation's fresh load leaves the device out and the new
    // key is not sealed to it. If the rotation then fails, the device still stays deleted.
    if (auto applied = apply(store, tombstone, now); !applied) return std::unexpected(applied.error());
    return sync_rotate_epoch(store, identity, now, random);
}

}  // namespace vobi::lan
