#include "vobi-core/sync/sync_store.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <sqlite3.h>

#include <fmt/format.h>

#include "sync_store_detail.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_fields.hpp"

namespace vobi::sync {

namespace fs = std::filesystem;
using kit::sql::Database;

std::string StoreError::message() const {
    struct Text {
        std::string operator()(const store_error::Sqlite& e) const { return "sqlite: " + e.message; }
        std::string operator()(const store_error::Message& e) const { return e.text; }
        std::string operator()(const store_error::Schema& e) const {
            return fmt::format("store schema {}, this Vobi knows {}", e.version, store_schema_version);
        }
        std::string operator()(const store_error::Io& e) const { return "io: " + e.message; }
    };
    return std::visit(Text{}, detail());
}

bool StoreError::busy() const {
    const auto* e = std::get_if<store_error::Sqlite>(&detail());
    return e != nullptr && kit::sql::Error{e->code, {}}.busy();
}

StoreError sqlite_error(const kit::sql::Error& error) {
    std::string_view text = error.message;
    constexpr std::string_view prefix = "kit-sql: ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return store_error::Sqlite{error.code, std::string(text)};
}

namespace detail {

StoreResult<ReadTransaction> ReadTransaction::begin(Database& db) {
    if (auto ok = db.exec("BEGIN"); !ok) return std::unexpected(sqlite_error(ok.error()));
    return ReadTransaction(db);
}

ReadTransaction::~ReadTransaction() {
    if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

StoreResult<void> ReadTransaction::commit() {
    auto ok = db_->exec("COMMIT");
    if (!ok) return std::unexpected(sqlite_error(ok.error()));
    db_ = nullptr;
    return {};
}

StoreResult<kit::sql::Transaction> begin_immediate(Database& db) {
    auto tx = kit::sql::Transaction::begin(db);
    if (!tx) return std::unexpected(sqlite_error(tx.error()));
    return std::move(*tx);
}

StoreResult<void> commit(kit::sql::Transaction& tx) {
    if (auto ok = tx.commit(); !ok) return std::unexpected(sqlite_error(ok.error()));
    return {};
}

StoreResult<std::optional<std::string>> meta_get(Database& db, std::string_view key) {
    auto st = query(db, "SELECT value FROM meta WHERE key = ?1", key);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>{st->column_text(0)};
}

StoreResult<void> meta_set(Database& db, std::string_view key, std::string_view value) {
    return run(db, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", key, value);
}

namespace {

StoreResult<std::uint64_t> max_own_seq(Database& db, std::string_view sql, const DeviceId& device) {
    auto st = query(db, sql, bytes_of(device));
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    if (!*row || st->is_null(0)) return std::uint64_t{0};
    return static_cast<std::uint64_t>(st->column_int64(0));
}

}  // namespace

StoreResult<StoredLog> read_stored_log(Database& db, const DeviceId& device) {
    StoredLog out;
    auto device_hex = meta_get(db, meta_key::device);
    if (!device_hex) return std::unexpected(device_hex.error());
    out.device_hex = std::move(*device_hex);
    auto hlc = meta_get(db, meta_key::hlc);
    if (!hlc) return std::unexpected(hlc.error());
    if (*hlc) {
        if (auto parsed = parse_dotted_number(**hlc)) out.clock = HybridClock{parsed->first, parsed->second};
    }
    auto seq = meta_get(db, meta_key::seq);
    if (!seq) return std::unexpected(seq.error());
    if (*seq) out.seq = parse_u64_text(**seq).value_or(0);
    auto digest = meta_get(db, meta_key::digest);
    if (!digest) return std::unexpected(digest.error());
    if (*digest) out.digest = parse_hex16(**digest).value_or(Digest16{});

    auto line = query(db, "SELECT seq, digest FROM vector WHERE origin = ?1", bytes_of(device));
    if (!line) return std::unexpected(line.error());
    auto found = line->step();
    if (!found) return std::unexpected(sqlite_error(found.error()));
    if (*found) {
        const auto digest_bytes = line->column_blob(1);
        if (digest_bytes.size() != 16) return std::unexpected(store_error::Message{"vector digest"});
        VersionEntry entry{static_cast<std::uint64_t>(line->column_int64(0)), {}};
        std::memcpy(entry.digest.data(), digest_bytes.data(), 16);
        out.own_line = entry;
    }
    // Own rows may come back from a peer that holds more of this device's log
    // than meta says (a store restored from a copy).
    auto in_rows = max_own_seq(db, "SELECT MAX(seq) FROM rows WHERE device = ?1", device);
    if (!in_rows) return std::unexpected(in_rows.error());
    auto held = max_own_seq(db, "SELECT MAX(seq) FROM quarantine WHERE device = ?1", device);
    if (!held) return std::unexpected(held.error());
    out.own_rows_seq = std::max(*in_rows, *held);
    return out;
}

OwnLog current_own_log(const StoredLog& stored, const DeviceId& device, const HybridClock& memory) {
    OwnLog log;
    log.clock = std::max(stored.clock, memory);
    if (stored.device_hex == encode_hex(device)) {
        log.seq = stored.seq;
        log.digest = stored.digest;
    }
    if (stored.own_line && stored.own_line->seq > log.seq) {
        log.seq = stored.own_line->seq;
        log.digest = stored.own_line->digest;
    }
    // No digest is known for these seqs; the chain goes on from the last one
    // that is, and the peers' vectors tell whether the logs still agree.
    log.seq = std::max(log.seq, stored.own_rows_seq);
    return log;
}

bool meta_holds(const StoredLog& stored, const DeviceId& device, const OwnLog& log) {
    return stored.device_hex == encode_hex(device) && stored.clock == log.clock && stored.seq == log.seq &&
           stored.digest == log.digest && stored.own_line == VersionEntry{log.seq, log.digest};
}

std::string clock_text(const HybridClock& clock) { return fmt::format("{}.{}", clock.ms, clock.counter); }

StoreResult<void> write_vector_line(Database& db, const DeviceId& origin, const VersionEntry& entry) {
    return run(db, "INSERT OR REPLACE INTO vector (origin, seq, digest) VALUES (?1, ?2, ?3)", bytes_of(origin),
               static_cast<std::int64_t>(entry.seq), bytes_of(entry.digest));
}

StoreResult<void> record_own_head(Database& db, const VersionEntry& head) {
    if (head.seq == 0) return {};
    if (auto r = run(db, "INSERT OR IGNORE INTO own_heads (seq, digest) VALUES (?1, ?2)",
                     static_cast<std::int64_t>(head.seq), bytes_of(head.digest));
        !r)
        return r;
    if (head.seq <= own_heads_kept) return {};
    return run(db, "DELETE FROM own_heads WHERE seq < ?1", static_cast<std::int64_t>(head.seq - own_heads_kept));
}

StoreResult<bool> own_view_diverges(Database& db, const VersionEntry& view, const OwnLog& log) {
    if (view.seq == 0) return false;
    if (view.seq > log.seq) return true;
    if (view.seq == log.seq) return view.digest != log.digest;
    auto st = query(db,
                    "SELECT EXISTS (SELECT 1 FROM own_heads WHERE seq = ?1 AND digest = ?2), "
                    "(SELECT MIN(seq) FROM own_heads)",
                    static_cast<std::int64_t>(view.seq), bytes_of(view.digest));
    if (!st) return std::unexpected(st.error());
    auto line = st->step();
    if (!line) return std::unexpected(sqlite_error(line.error()));
    if (!*line || st->column_int64(0) != 0 || st->is_null(1)) return false;
    // Not a head of this log, but within the heads kept.
    return static_cast<std::uint64_t>(st->column_int64(1)) <= view.seq;
}

StoreResult<void> write_own_log(Database& db, const DeviceId& device, const OwnLog& log) {
    if (auto r = meta_set(db, meta_key::hlc, clock_text(log.clock)); !r) return r;
    if (auto r = meta_set(db, meta_key::seq, std::to_string(log.seq)); !r) return r;
    if (auto r = meta_set(db, meta_key::digest, encode_hex(log.digest)); !r) return r;
    if (auto r = record_own_head(db, VersionEntry{log.seq, log.digest}); !r) return r;
    return write_vector_line(db, device, VersionEntry{log.seq, log.digest});
}

StoreResult<VersionVector> read_vector(Database& db) {
    auto st = query(db, "SELECT origin, seq, digest FROM vector");
    if (!st) return std::unexpected(st.error());
    VersionVector out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(sqlite_error(row.error()));
        if (!*row) break;
        const auto origin = st->column_blob(0);
        if (origin.size() != 32) return std::unexpected(store_error::Message{"vector origin"});
        const auto digest = st->column_blob(2);
        if (digest.size() != 16) return std::unexpected(store_error::Message{"vector digest"});
        DeviceId id{};
        std::memcpy(id.data(), origin.data(), 32);
        VersionEntry entry{static_cast<std::uint64_t>(st->column_int64(1)), {}};
        std::memcpy(entry.digest.data(), digest.data(), 16);
        out[id] = entry;
    }
    return out;
}

}  // namespace detail

namespace {

constexpr std::string_view schema_sql =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS rows (kind TEXT NOT NULL, object TEXT NOT NULL, field TEXT NOT NULL, "
    "key TEXT NOT NULL, ty INTEGER NOT NULL, value TEXT NOT NULL, ms INTEGER NOT NULL, counter INTEGER NOT NULL, "
    "device BLOB NOT NULL, seq INTEGER NOT NULL, prev TEXT, PRIMARY KEY (kind, object, field, key)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS rows_origin ON rows (device, seq);"
    "CREATE INDEX IF NOT EXISTS rows_key ON rows (field, key);"
    "CREATE TABLE IF NOT EXISTS quarantine (kind TEXT NOT NULL, object TEXT NOT NULL, field TEXT NOT NULL, "
    "key TEXT NOT NULL, ty INTEGER NOT NULL, value TEXT NOT NULL, ms INTEGER NOT NULL, counter INTEGER NOT NULL, "
    "device BLOB NOT NULL, seq INTEGER NOT NULL, prev TEXT, "
    "PRIMARY KEY (kind, object, field, key, ms, counter, device)) WITHOUT ROWID;"
    // Held-back rows are found by their time on every apply and by their
    // origin for peers and the own log, however many wait. Indexes only: a
    // file with or without them reads the same, so a store made before them
    // gains them at its next open and keeps its schema version.
    "CREATE INDEX IF NOT EXISTS quarantine_time ON quarantine (ms);"
    "CREATE INDEX IF NOT EXISTS quarantine_origin ON quarantine (device, seq);"
    "CREATE TABLE IF NOT EXISTS vector (origin BLOB PRIMARY KEY, seq INTEGER NOT NULL, digest BLOB NOT NULL) "
    "WITHOUT ROWID;"
    // The seqs and digests the own log has had at its commits: a peer's view
    // of this device's log is one of them unless the store was put back
    // from an older copy. A store without the table reads the same, so one
    // made before it gains it at its next open and keeps its schema version.
    "CREATE TABLE IF NOT EXISTS own_heads (seq INTEGER NOT NULL, digest BLOB NOT NULL, PRIMARY KEY (seq, digest)) "
    "WITHOUT ROWID;"
    // With row ids: a blob's hash is then found in an index of hashes alone.
    // Keyed by the hash itself, every lookup compares the whole bytes of each
    // large blob it passes on its way, a take of 40 MB read for one "is it
    // here?".
    "CREATE TABLE IF NOT EXISTS blobs (hash TEXT PRIMARY KEY, bytes BLOB NOT NULL);";

StoreResult<void> exec(Database& db, std::string_view sql) {
    if (auto ok = db.exec(sql); !ok) return std::unexpected(sqlite_error(ok.error()));
    return {};
}

StoreResult<std::int64_t> pragma_number(Database& db, std::string_view pragma) {
    auto st = db.prepare(fmt::format("PRAGMA {}", pragma));
    if (!st) return std::unexpected(sqlite_error(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    return *row ? st->column_int64(0) : 0;
}

StoreResult<bool> blobs_keyed_by_hash(Database& db) {
    auto st = db.prepare(
        "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'blobs' AND "
        "sql LIKE '%WITHOUT ROWID%'");
    if (!st) return std::unexpected(sqlite_error(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    return *row;
}

// The bytes the store's pages hold, free pages left out.
StoreResult<std::uint64_t> live_bytes(Database& db) {
    auto pages = pragma_number(db, "page_count");
    if (!pages) return std::unexpected(pages.error());
    auto free_pages = pragma_number(db, "freelist_count");
    if (!free_pages) return std::unexpected(free_pages.error());
    auto page_size = pragma_number(db, "page_size");
    if (!page_size) return std::unexpected(page_size.error());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*pages - *free_pages, 0) * *page_size);
}

// Whether the file system of `path` has `bytes` free. A folder whose room
// cannot be read is taken to have it: the write itself will tell.
bool has_room(const fs::path& path, std::uint64_t bytes) {
    struct statvfs fs_stat {};
    if (::statvfs(path.parent_path().empty() ? "." : path.parent_path().c_str(), &fs_stat) != 0) return true;
    return static_cast<std::uint64_t>(fs_stat.f_bavail) * fs_stat.f_frsize >= bytes;
}

// Moves the blobs of a store made with them keyed by their hash into the
// table with row ids, in one transaction of its own, one blob at a time: each
// one is read, removed and written again, so that the pages it leaves are
// the ones it takes and the file does not grow by a second copy. Its log
// still holds every page it writes until the commit; where that does not
// fit, the transaction is rolled back and the store goes on in the layout
// it has (every statement reads both alike) until a later open finds room.
StoreResult<bool> move_blobs_to_row_ids(Database& db) {
    auto tx = detail::begin_immediate(db);
    if (!tx) return std::unexpected(tx.error());
    // Another connection may have moved them while this one waited.
    auto keyed = blobs_keyed_by_hash(db);
    if (!keyed) return std::unexpected(keyed.error());
    if (!*keyed) return false;
    if (auto r = exec(db, "CREATE TABLE blobs_by_row_id (hash TEXT PRIMARY KEY, bytes BLOB NOT NULL)"); !r)
        return std::unexpected(r.error());
    std::vector<std::string> hashes;
    auto listed = kit::sql::for_each_row(db, "SELECT hash FROM blobs",
                                         [&](const kit::sql::Statement& st) { hashes.push_back(st.column_text(0)); });
    if (!listed) return std::unexpected(sqlite_error(listed.error()));
    for (const std::string& hash : hashes) {
        auto st = detail::query(db, "SELECT bytes FROM blobs WHERE hash = ?1", hash);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(sqlite_error(row.error()));
        if (!*row) continue;
        const std::vector<std::byte> bytes = st->column_blob(0);
        st->reset();
        if (auto r = detail::run(db, "DELETE FROM blobs WHERE hash = ?1", hash); !r) return std::unexpected(r.error());
        if (auto r = detail::run(db, "INSERT INTO blobs_by_row_id (hash, bytes) VALUES (?1, ?2)", hash,
                                 std::span<const std::byte>(bytes));
            !r)
            return std::unexpected(r.error());
    }
    if (auto r = exec(db, "DROP TABLE blobs; ALTER TABLE blobs_by_row_id RENAME TO blobs"); !r)
        return std::unexpected(r.error());
    if (auto r = detail::commit(*tx); !r) return std::unexpected(r.error());
    return true;
}

// A store made with the blobs keyed by their hash gets the layout above, once.
// Nothing here fails the open: a move that cannot be made now is made later.
void give_blobs_row_ids(Database& db, const fs::path& path) {
    auto keyed = blobs_keyed_by_hash(db);
    if (!keyed || !*keyed) return;
    // Every open of a store on a full disk would otherwise write until the
    // disk is full, and roll it all back.
    auto need = live_bytes(db);
    if (!need || !has_room(path, *need)) return;
    (void)move_blobs_to_row_ids(db);
    // The log has grown by a copy of the blobs, whether they moved or the
    // move was rolled back for want of room: give that room back at once, not
    // when the last connection closes, or a full disk stays full.
    (void)exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace

fs::path sync_store_path(const fs::path& support) { return support / "sync" / "store.sqlite"; }

StoreResult<void> sync_store_load(SyncStore& store) {
    auto tx = detail::begin_immediate(store.db);
    if (!tx) return std::unexpected(tx.error());
    auto version = pragma_number(store.db, "user_version");
    if (!version) return std::unexpected(version.error());
    if (*version > store_schema_version) return std::unexpected(store_error::Schema{*version});
    if (auto r = exec(store.db, schema_sql); !r) return r;
    if (*version != store_schema_version) {
        if (auto r = exec(store.db, fmt::format("PRAGMA user_version = {}", store_schema_version)); !r) return r;
    }

    auto stored = detail::read_stored_log(store.db, store.device);
    if (!stored) return std::unexpected(stored.error());
    const std::string device_hex = encode_hex(store.device);
    const OwnLog log = detail::current_own_log(*stored, store.device, HybridClock{});
    if (stored->device_hex != device_hex) {
        if (auto r = detail::meta_set(store.db, meta_key::device, device_hex); !r) return r;
        // Heads of another device's log.
        if (auto r = exec(store.db, "DELETE FROM own_heads"); !r) return r;
    }
    if (!detail::meta_holds(*stored, store.device, log)) {
        if (auto r = detail::write_own_log(store.db, store.device, log); !r) return r;
    } else if (auto r = detail::record_own_head(store.db, VersionEntry{log.seq, log.digest}); !r) {
        return r;  // a store made before the heads were kept starts them here
    }
    if (auto r = detail::commit(*tx); !r) return r;
    store.log = log;
    return {};
}

StoreResult<SyncStore> sync_store_open_at(const fs::path& path, const DeviceId& device) {
    // A folder that cannot be made shows up as the open's own error.
    if (path.has_parent_path()) (void)ensure_private_dir(path.parent_path());
    // The store holds every transcript in clear: private before SQLite makes
    // the file (and its -wal and -shm, which take the file's mode).
    if (auto made = create_private_file(path); !made) return std::unexpected(store_error::Io{made.error().message});
    auto db = kit::sql::sqlite_open_with_flags(
        path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::unexpected(sqlite_error(db.error()));
    SyncStore store{std::move(*db), device, {}};
    auto opened = detail::retry_while_busy([&]() -> StoreResult<void> {
        if (auto r = exec(store.db, "PRAGMA journal_mode = WAL"); !r) return r;
        if (auto r = exec(store.db, "PRAGMA synchronous = NORMAL"); !r) return r;
        return sync_store_load(store);
    });
    if (!opened) return std::unexpected(opened.error());
    give_blobs_row_ids(store.db, path);
    return store;
}

StoreResult<VersionVector> sync_read_vector(SyncStore& store) { return detail::read_vector(store.db); }

StoreResult<std::optional<std::string>> sync_meta_get(SyncStore& store, std::string_view key) {
    return detail::meta_get(store.db, key);
}

StoreResult<void> sync_meta_set(SyncStore& store, std::string_view key, std::string_view value) {
    return detail::meta_set(store.db, key, value);
}

StoreResult<void> sync_save_clock_state(SyncStore& store) {
    auto tx = detail::begin_immediate(store.db);
    if (!tx) return std::unexpected(tx.error());
    auto stored = detail::read_stored_log(store.db, store.device);
    if (!stored) return std::unexpected(stored.error());
    OwnLog log = detail::current_own_log(*stored, store.device, store.log.clock);
    if (store.log.seq > log.seq) {
        log.seq = store.log.seq;
        log.digest = store.log.digest;
    }
    if (auto r = detail::write_own_log(store.db, store.device, log); !r) return r;
    if (auto r = detail::commit(*tx); !r) return r;
    store.log = log;
    return {};
}

std::optional<DeviceId> read_store_device_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto db = kit::sql::sqlite_open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::nullopt;
    auto value = detail::meta_get(*db, meta_key::device);
    if (!value || !*value) return std::nullopt;
    auto id = decode_hex_32(**value);
    if (!id) return std::nullopt;
    return *id;
}

std::uint64_t now_millis(double now) {
    if (std::isnan(now) || now <= 0.0) return 0;
    const double ms = std::floor(now * 1000.0);
    // 2^64 is the first double above the range.
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

namespace {

bool wall_clock_usable(double now) { return std::isfinite(now) && now > 0.0; }

}  // namespace

std::uint64_t drift_limit_ms(double now) {
    if (!wall_clock_usable(now)) return max_clock_drift_ms;
    const std::uint64_t ms = now_millis(now);
    if (ms > std::numeric_limits<std::uint64_t>::max() - max_clock_drift_ms)
        return std::numeric_limits<std::uint64_t>::max();
    return ms + max_clock_drift_ms;
}

void clock_tick(HybridClock& clock, double now) {
    const std::uint64_t ms = now_millis(now);
    if (wall_clock_usable(now) && ms > clock.ms) {
        clock = HybridClock{ms, 0};
    } else if (clock.counter == std::numeric_limits<std::uint32_t>::max()) {
        clock = HybridClock{clock.ms + 1, 0};
    } else {
        ++clock.counter;
    }
}

void clock_observe(HybridClock& clock, const Stamp& stamp) {
    const HybridClock seen{stamp.ms, stamp.counter};
    if (seen > clock) clock = seen;
}

}  // namespace vobi::sync
