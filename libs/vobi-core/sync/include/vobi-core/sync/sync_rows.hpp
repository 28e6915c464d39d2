#pragma once
// The cells of the replicated store that paired devices share: `Row` with
// its `RowId`, merge type and `Stamp`; their compact JSON forms (written
// members in a fixed order; read from objects or arrays); the text form of a
// stamp; the version vector of the session greeting; and the rule that
// decides which of two versions of one cell survives.

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <kit-text/numbers.hpp>

#include "vobi-core/records/json_record.hpp"

namespace vobi::sync {

using DeviceId = std::array<std::uint8_t, 32>;
using Digest16 = std::array<std::uint8_t, 16>;

// Ordered by ms, then counter, then the device bytes (unsigned).
struct Stamp {
    std::uint64_t ms = 0;
    std::uint32_t counter = 0;
    DeviceId device{};
    auto operator<=>(const Stamp&) const = default;
};

struct RowId {
    std::string kind{};
    std::string object{};
    std::string field{};
    std::string key{};  // empty for a plain field
    auto operator<=>(const RowId&) const = default;
};

enum class RowType : std::uint8_t { register_ = 0, max = 1, set = 2, blob = 3, tombstone = 4 };
std::string_view word_of(RowType type);

struct Row {
    RowId id{};
    RowType ty = RowType::register_;
    nlohmann::json value{};  // null included
    Stamp stamp{};
    std::uint64_t seq = 0;
    std::optional<Stamp> prev{};
    bool operator==(const Row&) const = default;
};

struct VersionEntry {
    std::uint64_t seq = 0;
    Digest16 digest{};
    bool operator==(const VersionEntry&) const = default;
};
using VersionVector = std::map<DeviceId, VersionEntry>;

// --- Compact JSON writing --------------------------------------------------

// One compact JSON object being written: fields after the first are preceded
// by a comma.
class CompactObject {
public:
    explicit CompactObject(std::string& out) : out_(out) { out_ += '{'; }
    // Writes the separator and the key with its colon; the value follows.
    std::string& key(std::string_view name);
    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool has_field_ = false;
};

// "device": the id as 64 lowercase hexadecimal digits.
void write_device_field(CompactObject& object, const DeviceId& device);
// "full": true or false.
void write_full_field(CompactObject& object, bool full);

// A cell value as the store and the rows' JSON write it: compact, object
// members in ascending byte order, floats in their shortest round-trip form
// (a whole float keeps its ".0", so 1 and 1.0 stay apart).
std::string compact_json_text(const nlohmann::json& value);

void write_stamp(std::string& out, const Stamp& stamp);
void write_row_id(std::string& out, const RowId& id);
void write_sync_row(std::string& out, const Row& row);
void write_version_vector(std::string& out, const VersionVector& vector);
// The session greeting: {"full":..,"device":".."}.
void write_hello(std::string& out, bool full, const DeviceId& device);

// --- Reading -----------------------------------------------------------------

json::Read<DeviceId> read_device_id(const json::Node& node);
json::Read<Stamp> read_stamp(const json::Node& node, json::Path path);
json::Read<RowId> read_row_id(const json::Node& node, json::Path path);
json::Read<RowType> read_row_type(const json::Node& node);
json::Read<Row> read_row(const json::Node& node, json::Path path);
json::Read<VersionVector> read_version_vector(const json::Node& node, json::Path path);

// "<ms>.<counter>.<device hex>"; none when any part is malformed.
std::string stamp_text(const Stamp& stamp);
std::optional<Stamp> parse_stamp_text(std::string_view text);

// Whether `incoming` replaces `stored` (same RowId): tombstones first, then
// greater numbers for max cells, then the later stamp.
bool incoming_row_wins(const Row& stored, const Row& incoming);

// A key whose integer order is the total order of IEEE 754 doubles: -0 below
// +0, negative NaNs below everything, positive NaNs above.
std::int64_t total_order_key(double x);

// An owned RowId of the four texts.
RowId make_row_id(std::string_view kind, std::string_view object, std::string_view field, std::string_view key);

// Unsigned decimal with at most one leading "+", no overflow.
using kit::text::parse_plus_u64;

}  // namespace vobi::sync
