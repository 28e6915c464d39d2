/*
 * Answers the questions other sync code puts to the SQLite store, and performs one deletion, that
 * of blobs no row names. The helpers at the top bind the arguments, step the statement and turn a
 * SQLite failure into an error result, so the functions below them mostly supply SQL. Rows name
 * blobs in two ways, by the string value of a blob row and by the key of a person's print row;
 * referenced_hashes joins both, and the missing-blob list and the garbage collection rest on it.
 * Those that need several reads to agree, sync_rows_for_peer and the garbage collection, open a
 * transaction; the others open none.
 */
#include "vobi-core/sync/sync_queries.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <sqlite3.h>
#include <sodium.h>

#include <fmt/format.h>

#include "sync_store_detail.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/sync/sync_fields.hpp"

namespace vobi::sync {

using detail::bytes_of;
using kit::sql::Database;
using kit::sql::Statement;

namespace {

// Table and condition are pasted in as text, so they must be constants of this code; outside
// values go through ?1 and ?2. The shared column list lets one reader serve both rows and
// quarantine.
std::string rows_where(std::string_view table, std::string_view condition) {
    return fmt::format("SELECT {} FROM {} WHERE {}", row_columns, table, condition);
}

// Reads column 0 alone, so the SQL must put the wanted text first. Order and duplicates are the
// SQL's business, and no lines give an empty vector, not an error.
StoreResult<std::vector<std::string>> text_column(Database& db, std::string_view sql, auto&&... args) {
    auto st = detail::query(db, sql, args...);
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> out;
    auto read = kit::sql::for_each_row(*st, [&](const Statement& line) { out.push_back(line.column_text(0)); });
    if (!read) return std::unexpected(sqlite_error(read.error()));
    return out;
}

// One step is enough: whether a first line exists is the whole answer, and its content is not
// read.
StoreResult<bool> any_line(Database& db, std::string_view sql, auto&&... args) {
    auto st = detail::query(db, sql, args...);
    if (!st) return std::unexpected(st.error());
    auto line = st->step();
    if (!line) return std::unexpected(sqlite_error(line.error()));
    return *line;
}

StoreResult<std::vector<Row>> rows_of(Database& db, std::string_view sql, auto&&... args) {
    auto st = detail::query(db, sql, args...);
    if (!st) return std::unexpected(st.error());
    return read_row_lines(*st);
}

// The stored seq column is signed; a peer's seq beyond it asks for nothing.
std::int64_t seq_bound(std::uint64_t seq) {
    // The minimum is taken while the number is still unsigned. Cast directly, 2^63 would turn
    // negative and "seq > ?2" would match every stored row; capped, it becomes 2^63 - 1, which no
    // signed seq exceeds.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(seq, std::numeric_limits<std::int64_t>::max()));
}

StoreResult<std::vector<std::string>> list_keys(Database& db) {
    // The value column holds JSON text, so the test is against the word null, not SQL NULL. A
    // print held by two persons stays listed while one of its rows still has another value.
    return text_column(db,
                       "SELECT DISTINCT key FROM rows WHERE field = ?1 AND kind = ?2 AND value != 'null' ORDER BY key",
                       "prints", "person");
}

StoreResult<HashSet> referenced_hashes(Database& db) {
    static const std::string blob_rows = rows_where("rows", "ty = ?1");
    auto rows = rows_of(db, blob_rows, static_cast<std::int64_t>(RowType::blob));
    if (!rows) return std::unexpected(rows.error());
    HashSet out;
    for (const Row& r : *rows) {
        // A blob row may hold something other than a string, such as null, and then names no blob;
        // get<std::string> would throw on it.
        if (r.value.is_string()) out.insert(r.value.get<std::string>());
    }
    auto keys = list_keys(db);
    if (!keys) return std::unexpected(keys.error());
    for (std::string& k : *keys) out.insert(std::move(k));
    return out;
}

StoreResult<bool> blob_exists(Database& db, std::string_view hash) {
    return any_line(db, "SELECT 1 FROM blobs WHERE hash = ?1", hash);
}

}  // namespace

// Collects what the peer's vector does not cover, origin by origin. A peer at seq 5 for an origin
// gets 6 and up; an origin missing from its vector starts from 0, so all its rows with a positive
// seq go out.
StoreResult<PeerRows> sync_rows_for_peer(SyncStore& store, const VersionVector& peer) {
    // One read transaction covers origins, rows and vector. Otherwise a write in between could
    // give a vector that counts a row the list lacks, and a peer adopting that vector would not
    // ask for the row again.
    auto tx = detail::ReadTransaction::begin(store.db);
    if (!tx) return std::unexpected(tx.error());
    std::vector<std::vector<std::byte>> origins;
    // An origin may have rows in quarantine alone, so both tables are asked.
    for (const std::string_view sql : {"SELECT DISTINCT device FROM rows", "SELECT DISTINCT device FROM quarantine"}) {
        auto st = detail::query(store.db, sql);
        if (!st) return std::unexpected(st.error());
        auto read = kit::sql::for_each_row(*st, [&](const Statement& line) { origins.push_back(line.column_blob(0)); });
        if (!read) return std::unexpected(sqlite_error(read.error()));
    }
    // DISTINCT worked within each table only, so an origin present in both is here twice.
    // std::unique drops just neighbours and needs the sort before it.
    std::sort(origins.begin(), origins.end());
    origins.erase(std::unique(origins.begin(), origins.end()), origins.end());

    static const std::string from_rows = rows_where("rows", "device = ?1 AND seq > ?2 ORDER BY seq");
    static const std::string from_quarantine = rows_where("quarantine", "device = ?1 AND seq > ?2 ORDER BY seq");
    PeerRows out;
    for (const auto& bytes : origins) {
        // Checked before the memcpy, which copies a fixed number of bytes whatever the column
        // held. One malformed origin fails the whole call instead of silently leaving its rows
        // out.
        if (bytes.size() != 32) return std::unexpected(row_origin_error({}));
        DeviceId origin{};
        std::memcpy(origin.data(), bytes.data(), origin.size());
        const auto known = peer.find(origin);
        const std::int64_t since = seq_bound(known == peer.end() ? 0 : known->second.seq);
        // Where this origin's rows begin, so that the sort below leaves those of earlier origins
        // in place.
        const std::size_t start = out.rows.size();
        for (const std::string& sql : {from_rows, from_quarantine}) {
            auto rows = rows_of(store.db, sql, bytes_of(origin), since);
            if (!rows) return std::unexpected(rows.error());
            std::move(rows->begin(), rows->end(), std::back_inserter(out.rows));
        }
        // Current and held-back rows of the origin merged by seq, current
        // ones first where the seqs are equal.
        std::stable_sort(out.rows.begin() + static_cast<std::ptrdiff_t>(start), out.rows.end(),
                         [](const Row& a, const Row& b) { return a.seq < b.seq; });
    }
    auto vector = detail::read_vector(store.db);
    if (!vector) return std::unexpected(vector.error());
    out.vector = std::move(*vector);
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return out;
}

// Folds the rows of each object into one SHA-256 and keeps its leading bytes. The ORDER BY does
// the grouping: an object's rows arrive together, so a single running state suffices, and the
// order in which rows were written has no effect on the digest.
StoreResult<std::map<ObjectKey, Digest16>> sync_object_digests(SyncStore& store) {
    static const std::string sql = fmt::format("SELECT {} FROM rows ORDER BY kind, object, field, key", row_columns);
    auto st = detail::query(store.db, sql);
    if (!st) return std::unexpected(st.error());
    std::map<ObjectKey, Digest16> out;
    std::optional<ObjectKey> current;
    crypto_hash_sha256_state state;
    // Moves current into the map, so the loop must assign a new one before it compares again.
    const auto finish = [&] {
        std::array<unsigned char, crypto_hash_sha256_BYTES> full{};
        crypto_hash_sha256_final(&state, full.data());
        Digest16 d{};
        std::memcpy(d.data(), full.data(), d.size());
        out.emplace(std::move(*current), d);
    };
    std::string text;
    while (true) {
        auto row = read_row_line(*st);
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        const Row& r = **row;
        if (!current || current->kind != r.id.kind || current->object != r.id.object) {
            if (current) finish();
            current = ObjectKey{r.id.kind, r.id.object};
            crypto_hash_sha256_init(&state);
        }
        // Brackets and quotes keep neighbouring texts apart: field "ab" with key "c" would
        // otherwise hash like field "a" with key "bc". The row's value is not hashed, only its
        // field, key, stamp and seq.
        text.assign(1, '[');
        json::append_json_string(text, r.id.field);
        text += ',';
        json::append_json_string(text, r.id.key);
        text += ',';
        write_stamp(text, r.stamp);
        text += ',';
        text += std::to_string(r.seq);
        text += ']';
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    // The loop closes an object when the next one starts, so the last is closed here. With no rows
    // at all, current is unset and the map stays empty.
    if (current) finish();
    return out;
}

StoreResult<std::vector<Row>> sync_rows_of_object(SyncStore& store, std::string_view kind, std::string_view object) {
    static const std::string sql = rows_where("rows", "kind = ?1 AND object = ?2 ORDER BY field, key");
    return rows_of(store.db, sql, kind, object);
}

// Rows follow the order of the objects asked for. An object listed twice gives its rows twice, and
// one without rows adds nothing.
StoreResult<std::vector<Row>> sync_rows_of_objects(SyncStore& store, std::span<const ObjectKey> objects) {
    std::vector<Row> out;
    for (const ObjectKey& o : objects) {
        auto rows = sync_rows_of_object(store, o.kind, o.object);
        if (!rows) return std::unexpected(rows.error());
        std::move(rows->begin(), rows->end(), std::back_inserter(out));
    }
    return out;
}

StoreResult<std::vector<std::string>> sync_objects_with_value(SyncStore& store, std::string_view kind,
                                                              std::string_view field, const nlohmann::json& value) {
    // Values are compared as text, so the argument has to be serialized just as the stored one
    // was; a string matches with its quotes included.
    return text_column(store.db,
                       "SELECT DISTINCT object FROM rows WHERE kind = ?1 AND field = ?2 AND value = ?3 ORDER BY object",
                       kind, field, compact_json_text(value));
}

StoreResult<std::vector<std::string>> sync_list_objects(SyncStore& store, std::string_view kind) {
    return text_column(store.db, "SELECT DISTINCT object FROM rows WHERE kind = ?1 ORDER BY object", kind);
}

StoreResult<std::vector<std::string>> sync_list_keys(SyncStore& store) { return list_keys(store.db); }

StoreResult<std::optional<std::string>> sync_blob_get(SyncStore& store, std::string_view hash) {
    auto st = detail::query(store.db, "SELECT bytes FROM blobs WHERE hash = ?1", hash);
    if (!st) return std::unexpected(st.error());
    auto line = st->step();
    if (!line) return std::unexpected(sqlite_error(line.error()));
    // An unknown hash gives an empty optional, while a stored blob of zero bytes gives an empty
    // string, so callers can tell them apart.
    if (!*line) return std::optional<std::string>{};
    const auto bytes = st->column_blob(0);
    return std::optional<std::string>{std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
}

StoreResult<bool> sync_blob_exists(SyncStore& store, std::string_view hash) { return blob_exists(store.db, hash); }

// Unlike list_keys, this does not look at the value: a print row that now holds null still counts.
StoreResult<bool> sync_print_referenced(SyncStore& store, std::string_view hash) {
    return any_line(store.db, "SELECT 1 FROM rows WHERE field = ?1 AND key = ?2 AND kind = ?3 LIMIT 1", "prints", hash,
                    "person");
}

StoreResult<HashSet> sync_referenced_blob_hashes(SyncStore& store) { return referenced_hashes(store.db); }

StoreResult<std::vector<std::string>> sync_missing_blobs(SyncStore& store) {
    auto referenced = referenced_hashes(store.db);
    if (!referenced) return std::unexpected(referenced.error());
    std::vector<std::string> out;
    // With a and b referenced and only b stored, the result is a alone. Blobs that are stored but
    // unreferenced do not show up here.
    for (const std::string& h : *referenced) {
        auto present = blob_exists(store.db, h);
        if (!present) return std::unexpected(present.error());
        if (!*present) out.push_back(h);
    }
    return out;
}

// The join leaves out prints whose bytes are not stored, and DISTINCT folds a print shared by
// several persons into one line.
StoreResult<PrintBlobs> sync_person_print_blobs(SyncStore& store) {
    auto st = detail::query(store.db,
                            "SELECT DISTINCT b.hash, b.bytes FROM rows r JOIN blobs b ON b.hash = r.key\n"
                            "             WHERE r.kind = ?1 AND r.field = ?2 AND r.value != 'null'",
                            "person", "prints");
    if (!st) return std::unexpected(st.error());
    PrintBlobs out;
    auto read = kit::sql::for_each_row(*st, [&](const Statement& line) {
        if (line.is_null(0)) return;
        const auto bytes = line.column_blob(1);
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        out.emplace(line.column_text(0), std::vector<std::uint8_t>(data, data + bytes.size()));
    });
    if (!read) return std::unexpected(sqlite_error(read.error()));
    return out;
}

StoreResult<std::size_t> sync_collect_blob_garbage(SyncStore& store) {
    // The references are read under the write lock: a blob committed with
    // the rows that name it is seen together with them, or not at all.
    auto tx = detail::begin_immediate(store.db);
    if (!tx) return std::unexpected(tx.error());
    auto referenced = referenced_hashes(store.db);
    if (!referenced) return std::unexpected(referenced.error());
    // All hashes are copied out before the first DELETE, so no open statement walks the table
    // while it changes.
    auto stored = text_column(store.db, "SELECT hash FROM blobs");
    if (!stored) return std::unexpected(stored.error());
    std::size_t deleted = 0;
    for (const std::string& h : *stored) {
        if (referenced->contains(h)) continue;
        if (auto r = detail::run(store.db, "DELETE FROM blobs WHERE hash = ?1", h); !r)
            return std::unexpected(r.error());
        ++deleted;
    }
    if (auto r = detail::commit(*tx); !r) return std::unexpected(r.error());
    return deleted;
}

// Works from a path with a read-only connection of its own, so no open SyncStore is needed.
// Failing to read the device id, open the file or prepare the query gives nullopt.
std::optional<RowDevices> store_row_devices(const std::filesystem::path& path, std::string_view kind,
                                            std::string_view object, std::optional<std::string_view> field) {
    auto device = read_store_device_id(path);
    if (!device) return std::nullopt;
    // NOMUTEX drops SQLite's own lock on the connection, which is allowed because the handle stays
    // within this call and its one thread.
    auto db = kit::sql::sqlite_open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::nullopt;
    // A NULL for ?3 switches the field test off, so the same statement serves one field or the
    // whole object.
    auto st = detail::query(
        *db, "SELECT DISTINCT device FROM rows WHERE kind = ?1 AND object = ?2 AND (?3 IS NULL OR field = ?3)", kind,
        object, field);
    if (!st) return std::nullopt;
    RowDevices out{*device, {}};
    DeviceIdRows ids(*st);
    while (auto id = ids.next()) out.writers.push_back(*id);
    return out;
}

}  // namespace vobi::sync
