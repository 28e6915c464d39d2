/*
 * Turns rows of the sync store into a snapshot of the paired devices and of the epoch keys this
 * device can open. sync_load_paired_devices sets the library before loading epochs, since opening
 * a sealed key needs it. A store error ends the load, while an object that is malformed or cannot
 * be opened is skipped. is_active_device and sync_epoch_key then answer from the snapshot alone,
 * so later store changes show after a new load.
 */
#include "vobi-core/lan/paired_devices.hpp"

#include "vobi-core/lan/envelope.hpp"
#include "vobi-core/lan/lan_constants.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_row_table.hpp"

namespace vobi::lan {

namespace {

using nlohmann::json;

// Checks the type first because nlohmann's get throws on a mismatch.
std::string text_or_empty(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A non-negative JSON integer, its low 32 bits; anything else is 0.
std::uint32_t low_u32_or_zero(const json& value) {
    // 4294967298 becomes 2; -1 and 1.5 become 0.
    if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
    }
    return 0;
}

// How each device field other than "noise" fills the record.
struct DeviceField {
    std::string_view name;
    void (*fill)(PairedDevice& device, const json& value);
};

// Optional fields: a missing row leaves the record's default, and a value of the wrong type does
// not reject the device. "noise" is handled apart because paired_device_from_fields gives no
// device without it.
constexpr DeviceField device_fields[] = {
    {"name", [](PairedDevice& d, const json& v) { d.name = text_or_empty(v); }},
    {"platform", [](PairedDevice& d, const json& v) { d.platform = text_or_empty(v); }},
    {"version", [](PairedDevice& d, const json& v) { d.version = text_or_empty(v); }},
    {"proto", [](PairedDevice& d, const json& v) { d.proto = low_u32_or_zero(v); }},
    {"rank", [](PairedDevice& d, const json& v) { d.rank = low_u32_or_zero(v); }},
    {"added_by",
     [](PairedDevice& d, const json& v) {
         if (v.is_string()) d.added_by = decode_hex_32(v.get<std::string>());
     }},
};

// What orders usable epochs: the made value, then the "made" row's stamp.
struct EpochOrder {
    // Declared in order of weight, as the defaulted comparison goes member by member: made 5 beats
    // made 4 whatever the stamps.
    std::uint64_t made = 0;
    sync::Stamp stamp;
    auto operator<=>(const EpochOrder&) const = default;
};

std::uint64_t made_value(const json& value) {
    // The unsigned case comes first: nlohmann also calls such values integers, and one above the
    // signed 64-bit range would turn negative and be lost as 0.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return 0;
}

sync::StoreResult<void> load_devices(sync::SyncStore& store, PairedDevices& paired) {
    auto objects = sync::sync_list_objects(store, "device");
    if (!objects) return std::unexpected(objects.error());
    for (const std::string& object : *objects) {
        const auto id = decode_hex_32(object);
        if (!id) continue;
        auto deleted = sync::sync_object_deleted(store.db, "device", object);
        if (!deleted) return std::unexpected(deleted.error());
        // A deleted device is remembered by id without reading its rows.
        if (*deleted) {
            paired.deleted.insert(*id);
            continue;
        }
        auto rows = sync::sync_rows_of_object(store, "device", object);
        if (!rows) return std::unexpected(rows.error());
        std::map<std::string, json> fields;
        // Keyed by field name alone, so of two rows with the same field the later one listed
        // stays.
        for (const sync::Row& row : *rows) fields[row.id.field] = row.value;
        if (auto device = paired_device_from_fields(fields)) paired.devices.emplace(*id, std::move(*device));
    }
    return {};
}

sync::StoreResult<void> load_epochs(sync::SyncStore& store, const SyncIdentity& identity, PairedDevices& paired) {
    auto objects = sync::sync_list_objects(store, "epoch");
    if (!objects) return std::unexpected(objects.error());
    const std::string me = encode_hex(identity.device_id);
    std::optional<EpochOrder> current;
    for (const std::string& epoch : *objects) {
        auto made = sync::sync_get_row(store.db, sync::make_row_id("epoch", epoch, "made", ""));
        if (!made) return std::unexpected(made.error());
        auto sealed = sync::sync_get_row(store.db, sync::make_row_id("epoch", epoch, "sealed", me));
        if (!sealed) return std::unexpected(sealed.error());
        // Without a made row the epoch has no place in the order, and without a sealed row under
        // this device's id there is no key to open.
        if (!*made || !*sealed || !(*sealed)->value.is_string()) continue;
        auto key = open_epoch_key(identity, (*sealed)->value.get<std::string>(), paired.library, epoch);
        if (!key) continue;
        const EpochOrder order{.made = made_value((*made)->value), .stamp = (*made)->stamp};
        // Just the epochs that opened compete. With made values 3, 7 and 7, the second replaces
        // the first, and the third wins if its stamp is greater.
        if (!current || order > *current) {
            current = order;
            paired.epoch = epoch;
        }
        // Older keys are kept as well, so sync_epoch_key can find them by id.
        paired.epoch_keys.emplace(epoch, std::move(*key));
    }
    return {};
}

}  // namespace

sync::StoreResult<PairedDevices> sync_load_paired_devices(sync::SyncStore& store, const SyncIdentity& identity) {
    PairedDevices paired;
    auto library = sync::sync_meta_get(store, sync::meta_key::library);
    if (!library) return std::unexpected(library.error());
    paired.library = std::move(*library);
    paired.me = identity.device_id;
    if (auto loaded = load_devices(store, paired); !loaded) return std::unexpected(loaded.error());
    if (auto loaded = load_epochs(store, identity, paired); !loaded) return std::unexpected(loaded.error());
    return paired;
}

bool is_active_device(const PairedDevices& paired, const DeviceId& id) {
    // An id in both sets counts as inactive, so deletion wins.
    return paired.devices.contains(id) && !paired.deleted.contains(id);
}

// A named epoch whose key is not held falls back to the current one, so the returned id can differ
// from the one asked for.
std::optional<SyncEpoch> sync_epoch_key(const PairedDevices& paired, std::optional<std::string_view> epoch) {
    if (epoch) {
        if (auto it = paired.epoch_keys.find(std::string(*epoch)); it != paired.epoch_keys.end()) {
            return SyncEpoch{.id = it->first, .key = it->second};
        }
    }
    if (paired.epoch) {
        if (auto it = paired.epoch_keys.find(*paired.epoch); it != paired.epoch_keys.end()) {
            return SyncEpoch{.id = it->first, .key = it->second};
        }
    }
    return std::nullopt;
}

std::optional<PairedDevice> paired_device_from_fields(const std::map<std::string, json>& fields) {
    const auto noise = fields.find("noise");
    if (noise == fields.end() || !noise->second.is_string()) return std::nullopt;
    const auto key = decode_hex_32(noise->second.get<std::string>());
    if (!key) return std::nullopt;
    PairedDevice device;
    device.noise = *key;
    for (const DeviceField& field : device_fields) {
        if (auto it = fields.find(std::string(field.name)); it != fields.end()) field.fill(device, it->second);
    }
    return device;
}

// The order and separators are part of the format: open_epoch_key passes this text to the unseal
// step, so changing it would affect keys already stored.
std::string epoch_seal_context(std::optional<std::string_view> library, std::string_view epoch,
                               const DeviceId& device) {
    std::string out(epoch_seal_head);
    out += library.value_or("");
    out += epoch_separator;
    out += epoch;
    out += epoch_separator;
    out += encode_hex(device);
    return out;
}

std::optional<SecretBytes<32>> open_epoch_key(const SyncIdentity& identity, std::string_view sealed_hex,
                                              std::optional<std::string_view> library, std::string_view epoch) {
    const auto sealed = decode_hex(sealed_hex);
    if (!sealed) return std::nullopt;
    auto plain =
        sync_unseal(identity.noise_secret.span(), *sealed, epoch_seal_context(library, epoch, identity.device_id));
    if (!plain) return std::nullopt;
    std::optional<SecretBytes<32>> key;
    // The fixed-size span does not check its length, so without this test a shorter plaintext
    // would be read past its end.
    if (plain->size() == 32) key.emplace(std::span<const std::uint8_t, 32>(plain->data(), 32));
    // Reached for a wrong length too, so the unsealed bytes are cleared on either way out.
    wipe_bytes(*plain);
    return key;
}

}  // namespace vobi::lan
