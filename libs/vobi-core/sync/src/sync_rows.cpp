/*
 * Defines how rows, stamps and version vectors look as JSON and as text, and decides which of two
 * rows for the same cell is kept. Writers append to one shared string through CompactObject,
 * nested objects included, while readers mostly go through the field tables. Both sides have to
 * agree on key names, on the parts that may be left out and on the word for a row type. The
 * written form of ids, values and stamps also feeds the log digest, so a change to it changes the
 * digests as well.
 */
#include "vobi-core/sync/sync_rows.hpp"

#include <type_traits>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/json_table.hpp"
#include "vobi-core/records/json_write.hpp"

namespace vobi::sync {
namespace {

using json::field;
using json::may_end;
using json::Node;
using json::optional;
using json::Path;
using json::Read;
using json::required;
using json::store;

// The order must match the values of RowType: word_of indexes this list with the enum, and
// read_row_type casts the index found here back to it.
constexpr std::string_view row_type_words[] = {"register", "max", "set", "blob", "tombstone"};

// Minus infinity lets a stored value that is not a number lose to a finite one instead of failing
// the comparison.
double max_number(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    return -std::numeric_limits<double>::infinity();
}

// Read only: the writers below put the members in their fixed order.
// clang-format off
constexpr auto stamp_table = json::table<Stamp>("struct Stamp", {
    field<&Stamp::ms, json::AsU64>("ms", required),
    field<&Stamp::counter, json::AsU32>("counter", required),
    field<&Stamp::device, json::Via<&read_device_id>>("device", required),
});

// An absent key is accepted because write_row_id leaves an empty one out.
constexpr auto row_id_table = json::table<RowId>("struct RowId", {
    field<&RowId::kind, json::AsText>("kind", required),
    field<&RowId::object, json::AsText>("object", required),
    field<&RowId::field, json::AsText>("field", required),
    field<&RowId::key, json::AsText>("key", optional | may_end),
});

// prev may be absent, as write_sync_row writes it just for rows that have one.
constexpr auto row_table = json::table<Row>("struct Row", {
    field<&Row::id, json::Via<&read_row_id>>("id", required),
    field<&Row::ty, json::Via<&read_row_type>>("ty", required),
    field<&Row::value, json::AsJson>("value", required),
    field<&Row::stamp, json::Via<&read_stamp>>("stamp", required),
    field<&Row::seq, json::AsU64>("seq", required),
    field<&Row::prev, json::Via<&read_stamp>>("prev", optional | may_end),
});
// clang-format on

}  // namespace

// Maps a double to an integer that sorts the same way. Negative doubles have bit patterns that
// grow with their size, so as integers -2.0 would sort above -1.0; flipping the lower 63 bits
// turns that round. -0.0 becomes -1 and 0.0 stays 0, so the two count as different, and a NaN has
// a fixed place too.
std::int64_t total_order_key(double x) {
    auto bits = std::bit_cast<std::int64_t>(x);
    if (bits < 0) bits ^= std::numeric_limits<std::int64_t>::max();
    return bits;
}

// There is no range check, so the value must be one of the five listed types.
std::string_view word_of(RowType type) { return row_type_words[static_cast<std::size_t>(type)]; }

// Returns the output string so that the caller can append the value, which has to be exactly one
// JSON value before the next key. The comma goes in front of each key but the first.
std::string& CompactObject::key(std::string_view name) {
    if (has_field_) out_ += ',';
    has_field_ = true;
    json::append_json_string(out_, name);
    out_ += ':';
    return out_;
}

void write_device_field(CompactObject& object, const DeviceId& device) {
    json::append_json_string(object.key("device"), encode_hex(device));
}

void write_full_field(CompactObject& object, bool full) { object.key("full") += full ? "true" : "false"; }

std::string compact_json_text(const nlohmann::json& value) {
    // nlohmann's objects keep their keys sorted, so the members come out in
    // ascending order.
    return json::write_compact_json(nlohmann::ordered_json(value));
}

void write_stamp(std::string& out, const Stamp& stamp) {
    CompactObject o(out);
    o.key("ms") += std::to_string(stamp.ms);
    o.key("counter") += std::to_string(stamp.counter);
    write_device_field(o, stamp.device);
    o.close();
}

// Leaving out an empty key affects the digest too, because row_digest_text uses this same text.
void write_row_id(std::string& out, const RowId& id) {
    CompactObject o(out);
    json::append_json_string(o.key("kind"), id.kind);
    json::append_json_string(o.key("object"), id.object);
    json::append_json_string(o.key("field"), id.field);
    if (!id.key.empty()) json::append_json_string(o.key("key"), id.key);
    o.close();
}

// Carries prev, which row_digest_text does not, and read_row takes the result back in.
void write_sync_row(std::string& out, const Row& row) {
    CompactObject o(out);
    write_row_id(o.key("id"), row.id);
    json::append_json_string(o.key("ty"), word_of(row.ty));
    o.key("value") += compact_json_text(row.value);
    write_stamp(o.key("stamp"), row.stamp);
    o.key("seq") += std::to_string(row.seq);
    if (row.prev) write_stamp(o.key("prev"), *row.prev);
    o.close();
}

// Each device becomes a key with a pair, as in "<device hex>":[7,"<digest hex>"], the form
// read_version_vector expects.
void write_version_vector(std::string& out, const VersionVector& vector) {
    CompactObject o(out);
    for (const auto& [device, entry] : vector) {
        std::string& s = o.key(encode_hex(device));
        s += '[';
        s += std::to_string(entry.seq);
        s += ',';
        json::append_json_string(s, encode_hex(entry.digest));
        s += ']';
    }
    o.close();
}

void write_hello(std::string& out, bool full, const DeviceId& device) {
    CompactObject o(out);
    write_full_field(o, full);
    write_device_field(o, device);
    o.close();
}

// A node that is not text keeps the reader's own error; a text that is not 32 bytes of hex gets
// "not a device id".
Read<DeviceId> read_device_id(const Node& node) {
    auto text = json::read_text(node);
    if (!text) return std::unexpected(std::move(text.error()));
    auto id = decode_hex_32(*text);
    if (!id) return std::unexpected(json::custom_error(node, "not a device id"));
    return *id;
}

Read<Stamp> read_stamp(const Node& node, Path path) { return json::read_table(node, path, stamp_table); }

Read<RowId> read_row_id(const Node& node, Path path) { return json::read_table(node, path, row_id_table); }

Read<RowType> read_row_type(const Node& node) {
    auto k = json::read_word(node, row_type_words, "RowType");
    if (!k) return std::unexpected(std::move(k.error()));
    return static_cast<RowType>(*k);
}

Read<Row> read_row(const Node& node, Path path) { return json::read_table(node, path, row_table); }

// Entries are checked one by one and the first bad one fails the whole vector, so no partly read
// vector comes back.
Read<VersionVector> read_version_vector(const Node& node, Path path) {
    if (node.kind != json::Kind::object) return std::unexpected(json::type_error(node, "a map"));
    VersionVector out;
    for (const json::Member& m : node.members) {
        auto device = decode_hex_32(m.key);
        if (!device) return std::unexpected(json::custom_error(m.value, "not a device id"));
        const Node& v = m.value;
        if (v.kind != json::Kind::array) return std::unexpected(json::type_error(v, "a tuple of size 2"));
        if (v.items.size() != 2) return std::unexpected(json::length_error(v, v.items.size(), "a tuple of size 2"));
        VersionEntry entry;
        if (auto st = store(json::read_u64(v.items[0]), entry.seq); !st) return std::unexpected(std::move(st.error()));
        auto digest_text = json::read_text(v.items[1]);
        if (!digest_text) return std::unexpected(std::move(digest_text.error()));
        auto digest = decode_hex(*digest_text);
        // decode_hex does not fix the length, so the size is checked before the copy: a longer
        // digest would run past the 16 bytes of the entry.
        if (!digest || digest->size() != 16) return std::unexpected(json::custom_error(v.items[1], "not a digest"));
        std::copy(digest->begin(), digest->end(), entry.digest.begin());
        // A repeated device is an error for text input; for other input the later entry replaces
        // the earlier one.
        if (path == Path::text && out.contains(*device)) {
            return std::unexpected(json::custom_error(m.value, "duplicate device in version vector"));
        }
        out[*device] = entry;
    }
    return out;
}

// The numbers are not padded, so these texts do not sort like stamps: "10.0" comes before "9.0".
// Parse them before comparing.
std::string stamp_text(const Stamp& stamp) {
    return fmt::format("{}.{}.{}", stamp.ms, stamp.counter, encode_hex(stamp.device));
}

// For "1700.3.<hex>" the dots are at 4 and 6, which gives ms 1700 and counter 3. What follows the
// second dot must be the device, so a further dot makes the hex decoding fail.
std::optional<Stamp> parse_stamp_text(std::string_view text) {
    const std::size_t a = text.find('.');
    if (a == std::string_view::npos) return std::nullopt;
    const std::size_t b = text.find('.', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    const auto ms = parse_plus_u64(text.substr(0, a));
    const auto counter = parse_plus_u64(text.substr(a + 1, b - a - 1));
    const auto device = decode_hex_32(text.substr(b + 1));
    // The counter is read as 64 bits and then bounded, so 4294967296 is refused instead of
    // wrapping to 0.
    if (!ms || !counter || *counter > std::numeric_limits<std::uint32_t>::max() || !device) return std::nullopt;
    return Stamp{*ms, static_cast<std::uint32_t>(*counter), *device};
}

// Equal stamps mean no change, so applying the same row again does nothing. A tombstone then beats
// a live row whatever the stamps say, which keeps a late edit from bringing a deleted cell back.
bool incoming_row_wins(const Row& stored, const Row& incoming) {
    if (stored.stamp == incoming.stamp) return false;
    const bool stored_dead = stored.ty == RowType::tombstone;
    const bool incoming_dead = incoming.ty == RowType::tombstone;
    if (stored_dead && !incoming_dead) return false;
    if (!stored_dead && incoming_dead) return true;
    // The larger number wins even with an older stamp: a stored 10 at ms 200 gives way to 12 at ms
    // 100. Equal numbers are left to the stamps below.
    if (!stored_dead && stored.ty == RowType::max && incoming.ty == RowType::max) {
        const std::int64_t a = total_order_key(max_number(stored.value));
        const std::int64_t b = total_order_key(max_number(incoming.value));
        if (a != b) return b > a;
    }
    return incoming.stamp > stored.stamp;
}

RowId make_row_id(std::string_view kind, std::string_view object, std::string_view field, std::string_view key) {
    return RowId{std::string(kind), std::string(object), std::string(field), std::string(key)};
}

}  // namespace vobi::sync
