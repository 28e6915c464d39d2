// telemetry.json as text: a compact object whose members are read and written
// through one table, and the reading and writing of the file.

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <set>
#include <type_traits>

#include "telemetry_detail.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/field_traits.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/telemetry/queue.hpp"

namespace vobi {

namespace fs = std::filesystem;

namespace {

// 500 rows are about 100 KB; a file ten times that size is no queue this
// code wrote, and reading it could take far more memory than its rows.
constexpr std::size_t max_queue_file_bytes = 1024 * 1024;

using Value = nlohmann::json;
using Type = nlohmann::json::value_t;

// The file's members as they stand; converted to and from `TelemetryQueue`,
// which keeps each row together with its id.
struct QueueFile {
    std::optional<Reference> reference{};
    std::optional<std::string> opened{};
    std::vector<nlohmann::json> rows{};
    std::optional<double> since{};
    std::optional<double> retry_at{};
    std::uint32_t failures = 0;
    std::optional<double> in_flight{};
    std::optional<std::vector<std::uint64_t>> row_ids{};
    std::optional<std::uint64_t> in_flight_last_id{};
    std::optional<std::uint64_t> next_row_id{};
};

// --- Codecs: read(value) -> optional<T> (none: wrong kind), write(T, out) ---------

struct AsText {
    static std::optional<std::string> read(Value& v) {
        if (!v.is_string()) return std::nullopt;
        return std::move(v.get_ref<std::string&>());
    }
    static void write(const std::string& s, std::string& out) { json::append_json_string(out, s); }
};

struct AsReference {
    static std::optional<Reference> read(Value& v) {
        if (!v.is_object()) return std::nullopt;
        const auto day = v.find("day");
        const auto value = v.find("value");
        if (day == v.end() || value == v.end() || !day->is_string() || !value->is_string()) return std::nullopt;
        return Reference{.day = day->get<std::string>(), .value = value->get<std::string>()};
    }
    static void write(const Reference& r, std::string& out) {
        out += "{\"day\":";
        json::append_json_string(out, r.day);
        out += ",\"value\":";
        json::append_json_string(out, r.value);
        out += '}';
    }
};

struct AsTime {
    static std::optional<double> read(Value& v) {
        if (!v.is_number()) return std::nullopt;
        return v.get<double>();
    }
    static void write(double t, std::string& out) { out += json::float_text(t); }  // "null" when not finite
};

template <class Unsigned>
struct AsUnsigned {
    static std::optional<Unsigned> read(Value& v) {
        if (v.type() != Type::number_unsigned || v.get<std::uint64_t>() > std::numeric_limits<Unsigned>::max()) {
            // A non-negative integer literal always parses as unsigned.
            return std::nullopt;
        }
        return static_cast<Unsigned>(v.get<std::uint64_t>());
    }
    static void write(Unsigned n, std::string& out) { out += std::to_string(n); }
};

template <class Item, class T>
struct AsList {
    static std::optional<std::vector<T>> read(Value& v) {
        if (!v.is_array()) return std::nullopt;
        std::vector<T> out;
        out.reserve(v.size());
        for (Value& item : v) {
            auto one = Item::read(item);
            if (!one) return std::nullopt;
            out.push_back(std::move(*one));
        }
        return out;
    }
    static void write(const std::vector<T>& list, std::string& out) {
        out += '[';
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (k > 0) out += ',';
            Item::write(list[k], out);
        }
        out += ']';
    }
};

// Rows are kept as any JSON value: the schema is checked before a row is
// queued and again before it is sent.
struct AsRow {
    static std::optional<nlohmann::json> read(Value& v) { return std::move(v); }
    static void write(const nlohmann::json& row, std::string& out) { telemetry_detail::append_compact_row(row, out); }
};

// --- The table -------------------------------------------------------------------

using json::is_optional;

struct Field {
    std::string_view key;
    bool (*read)(Value& value, QueueFile& into);  // may move out of `value`  // false: the wrong kind
    void (*write)(const QueueFile& from, std::string& out);
};

template <auto M, class Codec>
bool read_member(Value& value, QueueFile& into) {
    return json::read_strict_member<M, Codec>(value, value.is_null(), into);
}

template <auto M, class Codec>
void write_member(const QueueFile& from, std::string& out) {
    using T = std::remove_cvref_t<decltype(from.*M)>;
    if constexpr (is_optional<T>::value) {
        if (from.*M)
            Codec::write(*(from.*M), out);
        else
            out += "null";
    } else {
        Codec::write(from.*M, out);
    }
}

template <auto M, class Codec>
constexpr Field field(std::string_view key) {
    return {key, &read_member<M, Codec>, &write_member<M, Codec>};
}

// Every key may be missing (its default) and is always written, in this order.
constexpr std::array<Field, 10> queue_fields{{
    field<&QueueFile::reference, AsReference>("reference"),
    field<&QueueFile::opened, AsText>("opened"),
    field<&QueueFile::rows, AsList<AsRow, nlohmann::json>>("rows"),
    field<&QueueFile::since, AsTime>("since"),
    field<&QueueFile::retry_at, AsTime>("retryAt"),
    field<&QueueFile::failures, AsUnsigned<std::uint32_t>>("failures"),
    field<&QueueFile::in_flight, AsTime>("inFlight"),
    field<&QueueFile::row_ids, AsList<AsUnsigned<std::uint64_t>, std::uint64_t>>("rowIds"),
    field<&QueueFile::in_flight_last_id, AsUnsigned<std::uint64_t>>("inFlightLastId"),
    field<&QueueFile::next_row_id, AsUnsigned<std::uint64_t>>("nextRowId"),
}};

// Ids that can be kept: one per row, increasing, below the next id.
bool usable_ids(const QueueFile& file) {
    if (!file.row_ids || file.row_ids->size() != file.rows.size()) return false;
    const auto& ids = *file.row_ids;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (ids[k] == 0 || (k > 0 && ids[k] <= ids[k - 1])) return false;
    }
    return ids.empty() || !file.next_row_id || ids.back() < *file.next_row_id;
}

TelemetryQueue queue_from_file(QueueFile file) {
    TelemetryQueue q;
    q.reference = std::move(file.reference);
    q.opened = std::move(file.opened);
    q.since = file.since;
    q.retry_at = file.retry_at;
    q.failures = file.failures;
    q.in_flight = file.in_flight;
    q.in_flight_last_id = file.in_flight_last_id;
    q.next_row_id = std::max<std::uint64_t>(file.next_row_id.value_or(1), 1);
    const bool keep_ids = usable_ids(file);
    if (keep_ids && !file.row_ids->empty()) q.next_row_id = std::max(q.next_row_id, file.row_ids->back() + 1);
    q.rows.reserve(file.rows.size());
    for (std::size_t k = 0; k < file.rows.size(); ++k) {
        // Rows from a writer that kept no ids get fresh ones; a batch in
        // flight can then not name them, and they wait for the next take.
        const std::uint64_t id = keep_ids ? (*file.row_ids)[k] : q.next_row_id++;
        q.rows.push_back({id, std::move(file.rows[k])});
    }
    if (!keep_ids) q.in_flight_last_id.reset();
    return q;
}

QueueFile file_from_queue(const TelemetryQueue& q) {
    QueueFile file;
    file.reference = q.reference;
    file.opened = q.opened;
    file.since = q.since;
    file.retry_at = q.retry_at;
    file.failures = q.failures;
    file.in_flight = q.in_flight;
    file.in_flight_last_id = q.in_flight_last_id;
    file.next_row_id = q.next_row_id;
    file.row_ids.emplace();
    file.rows.reserve(q.rows.size());
    file.row_ids->reserve(q.rows.size());
    for (const QueuedRow& r : q.rows) {
        file.rows.push_back(r.row);
        file.row_ids->push_back(r.id);
    }
    return file;
}

}  // namespace

fs::path telemetry_queue_path(const fs::path& support) { return support / "telemetry.json"; }
fs::path telemetry_lock_path(const fs::path& support) { return support / "telemetry.lock"; }

std::string telemetry_queue_text(const TelemetryQueue& queue) {
    const QueueFile file = file_from_queue(queue);
    std::string out = "{";
    for (std::size_t k = 0; k < queue_fields.size(); ++k) {
        if (k > 0) out += ',';
        json::append_json_string(out, queue_fields[k].key);
        out += ':';
        queue_fields[k].write(file, out);
    }
    out += '}';
    return out;
}

std::optional<TelemetryQueue> parse_telemetry_queue(std::string_view text) {
    if (text.size() > max_queue_file_bytes) return std::nullopt;
    // A key given twice at the top makes the text no queue; inside rows the
    // last one stands, as rows are any JSON. Nesting deeper than any record
    // reader takes makes it no queue either, and is not built.
    bool repeated = false;
    bool too_deep = false;
    std::set<std::string> keys;
    const nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                        nlohmann::json& parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key &&
            !keys.insert(parsed.get<std::string>()).second) {
            repeated = true;
        }
        if (depth > static_cast<int>(json::max_depth)) {
            too_deep = true;
            return false;
        }
        return true;
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text.begin(), text.end(), watch, false);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (repeated || too_deep || !value.is_object()) return std::nullopt;  // a parse error is `discarded`
    QueueFile file;
    for (const Field& f : queue_fields) {
        const auto it = value.find(f.key);
        if (it != value.end() && !f.read(*it, file)) return std::nullopt;
    }
    return queue_from_file(std::move(file));
}

TelemetryQueue read_telemetry_queue(const fs::path& support) {
    const auto bytes = read_whole_file(telemetry_queue_path(support), max_queue_file_bytes);
    if (!bytes) return {};
    return parse_telemetry_queue(*bytes).value_or(TelemetryQueue{});
}

QueueResult<void> write_telemetry_queue(const fs::path& support, const TelemetryQueue& queue) {
    if (auto made = ensure_private_dir(support); !made) return std::unexpected(std::move(made.error()));
    // Rewritten on every event: two disk flushes each time would be felt on
    // the tray's thread, and a power cut may only lose usage rows.
    return write_file_atomically(telemetry_queue_path(support), telemetry_queue_text(queue),
                                 {.durability = Durability::unsynced});
}

}  // namespace vobi
