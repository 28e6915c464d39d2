#include "vobi-core/sync/sync_roster.hpp"

#include <sys/stat.h>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/json_table.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/sync/sync_queries.hpp"

namespace vobi::sync {

namespace fs = std::filesystem;

namespace {

using json::AsText;
using json::field;
using json::required;

// clang-format off
constexpr auto device_table = json::table<Device>("struct Device", {
    field<&Device::id, AsText>("id", required),
    field<&Device::name, AsText>("name", required),
    field<&Device::platform, AsText>("platform", required),
});

constexpr auto roster_table = json::table<Roster>("struct Roster", {
    field<&Roster::me, AsText>("me", required),
    field<&Roster::devices, json::AsListOf<json::AsRecord<device_table>>>("devices", required),
});
// clang-format on

// The first cell of `field` whose value is not null, when it is a non-empty
// text.
std::optional<std::string> first_text(std::span<const Row> rows, std::string_view field) {
    for (const Row& r : rows) {
        if (r.id.field != field || r.value.is_null()) continue;
        if (r.value.is_string() && !r.value.get_ref<const std::string&>().empty()) return r.value.get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

StoreError export_error(StoreError error) {
    if (const auto* m = std::get_if<store_error::Message>(&error.detail())) {
        return store_error::Message{"damaged store: " + m->text};
    }
    return error;
}

}  // namespace

fs::path device_roster_path(const fs::path& support) { return support / "sync" / "devices.json"; }

StoreResult<Roster> device_roster_from_store(SyncStore& store) {
    Roster roster{encode_hex(store.device), {}};
    auto ids = sync_list_objects(store, "device");
    if (!ids) return std::unexpected(ids.error());
    for (const std::string& id : *ids) {
        if (!decode_hex_32(id)) continue;
        auto deleted = sync_object_deleted(store.db, "device", id);
        if (!deleted) return std::unexpected(deleted.error());
        if (*deleted) continue;
        auto rows = sync_rows_of_object(store, "device", id);
        if (!rows) return std::unexpected(rows.error());
        // A device without its noise key cannot be reached; one without a
        // name cannot be shown.
        if (!first_text(*rows, "noise")) continue;
        auto name = first_text(*rows, "name");
        if (!name) continue;
        roster.devices.push_back(Device{id, std::move(*name), first_text(*rows, "platform").value_or("")});
    }
    return roster;
}

std::string device_roster_text(const Roster& roster) {
    return json::write_indented_json(json::write_table<nlohmann::ordered_json>(roster, roster_table));
}

StoreResult<void> sync_export_device_roster(SyncStore& store, const fs::path& support) {
    auto roster = device_roster_from_store(store);
    if (!roster) return std::unexpected(export_error(std::move(roster.error())));
    const fs::path path = device_roster_path(support);
    struct stat st {};
    if (load_device_roster(support) == *roster && ::stat(path.c_str(), &st) == 0) return {};
    if (auto made = ensure_private_dir(path.parent_path()); !made)
        return std::unexpected(store_error::Io{made.error().message});
    if (auto written = write_file_atomically(path, device_roster_text(*roster)); !written)
        return std::unexpected(store_error::Io{written.error().message});
    return {};
}

std::optional<Roster> load_device_roster(const fs::path& support) {
    auto text = read_whole_file(device_roster_path(support), 1024 * 1024);  // a few devices: far smaller
    if (!text) return std::nullopt;
    auto roster = json::read_document<Roster>(
        *text, [](const json::Node& node, json::Path path) { return json::read_table(node, path, roster_table); });
    if (!roster) return std::nullopt;
    return std::move(*roster);
}

}  // namespace vobi::sync
