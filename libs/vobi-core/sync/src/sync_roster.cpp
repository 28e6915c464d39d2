/*
 * Turns the "device" objects of the sync store into a JSON file that names this device and lists
 * the known ones, and reads that file back. An export builds the roster in memory, loads the file
 * already on disk and writes when the two differ. Static field tables describe the file: the
 * reader follows both of them, and the writer takes a device's keys from the same one. An export
 * passes store and file errors on, while loading turns a failure into an empty optional.
 */
#include "vobi-core/sync/sync_roster.hpp"

#include <sys/stat.h>

#include <array>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/sync/sync_queries.hpp"

namespace vobi::sync {

namespace fs = std::filesystem;
using json::FieldRule;
using json::Node;
using json::Path;
using json::Status;

namespace {

// The rules of a field table, in its order, for `json::read_record`.
template <class Field, std::size_t N>
constexpr std::array<FieldRule, N> rules_of(const Field (&fields)[N]) {
    std::array<FieldRule, N> out{};
    for (std::size_t k = 0; k < N; ++k) out[k] = fields[k].rule;
    return out;
}

// Ties a key of the file to the member that holds it. Table order counts twice: read_record hands
// back an index into it, and device_roster_text writes the keys in that order.
struct DeviceField {
    FieldRule rule;  // key, required in an object, whether an array may end before it
    std::string Device::*member;
};
constexpr DeviceField device_fields[] = {
    {{"id", true, false}, &Device::id},
    {{"name", true, false}, &Device::name},
    {{"platform", true, false}, &Device::platform},
};
constexpr auto device_rules = rules_of(device_fields);
// The element count in this text is written by hand, so it has to follow a change in the number of
// fields.
constexpr json::RecordShape device_shape{"struct Device", "struct Device with 3 elements", device_rules};

// The device stays local until the whole record has been read, so a failing field yields an error
// and no half-filled device.
json::Read<Device> read_roster_device(const Node& node, Path path) {
    Device d;
    auto st = json::read_record(node, path, device_shape, [&](std::size_t k, const Node& v) -> Status {
        return json::store(json::read_text(v), d.*device_fields[k].member);
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return d;
}

// Holds a function instead of a member pointer because the two fields differ in type: one is a
// text, the other a list that needs a reader for its elements.
struct RosterField {
    FieldRule rule;
    Status (*read)(const Node& value, Path path, Roster& into);
};
constexpr RosterField roster_fields[] = {
    {{"me", true, false}, [](const Node& v, Path, Roster& r) { return json::store(json::read_text(v), r.me); }},
    {{"devices", true, false},
     [](const Node& v, Path p, Roster& r) {
         return json::store(json::read_list<Device>(v, [p](const Node& n) { return read_roster_device(n, p); }),
                            r.devices);
     }},
};
constexpr auto roster_rules = rules_of(roster_fields);
constexpr json::RecordShape roster_shape{"struct Roster", "struct Roster with 2 elements", roster_rules};

json::Read<Roster> read_roster(const Node& node, Path path) {
    Roster r;
    auto st = json::read_record(node, path, roster_shape, [&](std::size_t k, const Node& v) -> Status {
        return roster_fields[k].read(v, path, r);
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return r;
}

// The first cell of `field` whose value is not null, when it is a non-empty
// text.
std::optional<std::string> first_text(std::span<const Row> rows, std::string_view field) {
    // Null cells are passed over, but the first other cell decides: for the values null, "", "Mac"
    // the answer is empty, since the search stops at "".
    for (const Row& r : rows) {
        if (r.id.field != field || r.value.is_null()) continue;
        if (r.value.is_string() && !r.value.get_ref<const std::string&>().empty()) return r.value.get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

// Only the Message kind gains the prefix: "vector digest" becomes "damaged store: vector digest".
// The other kinds keep their type, so busy() still works for an SQLite error.
StoreError export_error(StoreError error) {
    if (const auto* m = std::get_if<store_error::Message>(&error.detail())) {
        return store_error::Message{"damaged store: " + m->text};
    }
    return error;
}

}  // namespace

fs::path device_roster_path(const fs::path& support) { return support / "sync" / "devices.json"; }

// The first failing query ends the build, so a caller gets an error and not a list that is
// silently too short.
StoreResult<Roster> device_roster_from_store(SyncStore& store) {
    Roster roster{encode_hex(store.device), {}};
    auto ids = sync_list_objects(store, "device");
    if (!ids) return std::unexpected(ids.error());
    for (const std::string& id : *ids) {
        // An id that is not the hex form of 32 bytes cannot be a device id, so the object is
        // passed over without failing the export.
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
        // A missing platform still lists the device: the empty text keeps the key in the file,
        // where device_fields requires it.
        roster.devices.push_back(Device{id, std::move(*name), first_text(*rows, "platform").value_or("")});
    }
    return roster;
}

std::string device_roster_text(const Roster& roster) {
    // ordered_json keeps the keys in the order they are added; plain json would sort them.
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const Device& d : roster.devices) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        for (const DeviceField& f : device_fields) o[std::string(f.rule.key)] = d.*f.member;
        devices.push_back(std::move(o));
    }
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    file["me"] = roster.me;
    file["devices"] = std::move(devices);
    return json::write_indented_json(file);
}

StoreResult<void> sync_export_device_roster(SyncStore& store, const fs::path& support) {
    auto roster = device_roster_from_store(store);
    if (!roster) return std::unexpected(export_error(std::move(roster.error())));
    const fs::path path = device_roster_path(support);
    struct stat st {};
    // A file that is missing or does not parse loads as an empty optional, which never equals a
    // roster, so it gets written again.
    if (load_device_roster(support) == *roster && ::stat(path.c_str(), &st) == 0) return {};
    // The folder has to exist before the file can be written into it.
    if (auto made = ensure_private_dir(path.parent_path()); !made)
        return std::unexpected(store_error::Io{made.error().message});
    if (auto written = write_file_atomically(path, device_roster_text(*roster)); !written)
        return std::unexpected(store_error::Io{written.error().message});
    return {};
}

// Missing, unreadable and malformed files give the same empty answer, so a caller cannot tell them
// apart.
std::optional<Roster> load_device_roster(const fs::path& support) {
    auto text = read_whole_file(device_roster_path(support), 1024 * 1024);  // a few devices: far smaller
    if (!text) return std::nullopt;
    auto roster = json::read_document<Roster>(*text, read_roster);
    if (!roster) return std::nullopt;
    return std::move(*roster);
}

}  // namespace vobi::sync
