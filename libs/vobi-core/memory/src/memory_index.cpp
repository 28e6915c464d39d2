// Opening the meeting index: the private file, the connection's settings and
// the schema, and the texts of its errors.

#include "vobi-core/memory/memory_index.hpp"

#include <chrono>

#include <sqlite3.h>

#include "memory_index_detail.hpp"
#include "vobi-core/records/atomic_file.hpp"

#include <kit-sql/retry.hpp>

namespace vobi {

namespace memory_detail {

MemoryIndexError sql_error(const kit::sql::Error& e) {
    return MemoryIndexError{MemoryIndexError::Kind::sqlite, e.message, 0, e.code};
}

}  // namespace memory_detail

namespace {

using kit::sql::Database;
using memory_detail::sql_error;

// The index is read through a memory map (up to 1 GiB, years of calls): a
// search touches a few hundred pages spread over the file, and copying each
// into the page cache cost half its time. The file only grows (no vacuum),
// so a mapping never outlives its pages.
constexpr std::string_view connection_pragmas =
    "PRAGMA secure_delete = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
    "PRAGMA mmap_size = 1073741824;";

// Finds a meeting's passages without reading the whole full-text table: an
// ordinary index on the meeting column (c1) of the table's content. The
// schema's readers never see it; an index made without it gets it at the
// next open, and dropping the table drops it too.
constexpr std::string_view passage_meeting_index =
    "CREATE INDEX IF NOT EXISTS passages_meeting ON passages_content(c1);";

std::string schema_batch() {
    std::string s = "\n";
    s += "DROP TABLE IF EXISTS meetings; DROP TABLE IF EXISTS participants; DROP TABLE IF EXISTS items; "
         "DROP TABLE IF EXISTS passages;\n";
    s += "CREATE TABLE meetings(id TEXT PRIMARY KEY, started REAL, title TEXT, app TEXT, minutes REAL, "
         "left_out INTEGER, summary TEXT, stamp REAL);\n";
    s += "CREATE TABLE participants(meeting TEXT, label TEXT, person TEXT, name TEXT, source TEXT, seconds REAL);\n";
    s += "CREATE INDEX participants_person ON participants(person);\n";
    s += "CREATE TABLE items(id TEXT PRIMARY KEY, meeting TEXT, kind TEXT, owner_label TEXT, owner_person TEXT, "
         "to_people TEXT, text TEXT,\n                   due_said TEXT, due REAL, topic TEXT, quote TEXT, at REAL, "
         "confidence TEXT, done INTEGER);\n";
    s += "CREATE INDEX items_meeting ON items(meeting);\n";
    s += "CREATE VIRTUAL TABLE passages USING fts5(text, meeting UNINDEXED, at UNINDEXED, kind UNINDEXED, "
         "tokenize = 'unicode61 remove_diacritics 2');\n";
    s += "INSERT INTO passages(passages, rank) VALUES('secure-delete', 1);";
    s += " PRAGMA user_version = " + std::to_string(memory_index_schema_version) + ";";
    return s;
}

IndexResult<std::int64_t> schema_version(Database& db) {
    auto version = db.prepare("PRAGMA user_version");
    if (!version) return std::unexpected(sql_error(version.error()));
    auto row = version->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row || version->column_type(0) != kit::sql::ColumnType::Integer)
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::sqlite, "user_version: no integer row", 0, 0});
    return version->column_int64(0);
}

// The current schema with the passage index in place.
IndexResult<bool> schema_ready(Database& db) {
    auto version = schema_version(db);
    if (!version) return std::unexpected(version.error());
    if (*version != memory_index_schema_version) return false;
    auto st = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'passages_meeting'");
    if (!st) return std::unexpected(sql_error(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    return *row && st->column_int64(0) == 1;
}

// Inside the caller's transaction.
IndexResult<void> make_schema(Database& db) {
    auto version = schema_version(db);
    if (!version) return std::unexpected(version.error());
    if (*version != memory_index_schema_version) {
        if (auto ok = db.exec(schema_batch()); !ok) return std::unexpected(sql_error(ok.error()));
    }
    if (auto ok = db.exec(passage_meeting_index); !ok) return std::unexpected(sql_error(ok.error()));
    return {};
}

}  // namespace

bool MemoryIndexError::interrupted() const { return kind == Kind::sqlite && (sqlite_code & 0xFF) == SQLITE_INTERRUPT; }

bool MemoryIndexError::busy() const {
    return kind == Kind::sqlite && ((sqlite_code & 0xFF) == SQLITE_BUSY || (sqlite_code & 0xFF) == SQLITE_LOCKED);
}

std::string memory_index_error_text(const MemoryIndexError& e) {
    switch (e.kind) {
        case MemoryIndexError::Kind::no_index:
            return "no index at " + e.detail;
        case MemoryIndexError::Kind::schema:
            return "index schema " + std::to_string(e.schema) + ", this reader knows " +
                   std::to_string(memory_index_schema_version);
        case MemoryIndexError::Kind::sqlite:
            return "sqlite: " + e.detail;
        case MemoryIndexError::Kind::io:
            return "io: " + e.detail;
        case MemoryIndexError::Kind::json:
            return "json: " + e.detail;
    }
    return e.detail;
}

MemoryIndex::MemoryIndex(std::filesystem::path root, CallTitles titles, kit::sql::Database db)
    : root_(std::move(root)), titles_(std::move(titles)), lock_(std::make_unique<std::mutex>()), db_(std::move(db)) {}

std::filesystem::path MemoryIndex::path() const { return memory_index_path(root_); }

std::filesystem::path memory_index_path(const std::filesystem::path& support) {
    return memory_dir(support) / "index.sqlite";
}

IndexResult<MemoryIndex> open_memory_index(const std::filesystem::path& support, CallTitles titles) {
    // An empty folder would put the index under the working directory.
    if (support.empty())
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::io, "vobi-core: no support folder", 0, 0,
                                                std::make_error_code(std::errc::invalid_argument)});
    const std::filesystem::path path = memory_index_path(support);
    if (auto made = ensure_private_dir(path.parent_path()); !made)
        return std::unexpected(
            MemoryIndexError{MemoryIndexError::Kind::io, made.error().message, 0, 0, made.error().code});
    // Private before SQLite sees it, so the index is never readable by
    // others even for a moment.
    if (auto made = create_private_file(path); !made)
        return std::unexpected(
            MemoryIndexError{MemoryIndexError::Kind::io, made.error().message, 0, 0, made.error().code});
    auto db =
        Database::open(path, {.read_only = false, .create = true, .busy_timeout_ms = 5000, .statement_cache = 16});
    if (!db) return std::unexpected(sql_error(db.error()));
    // Switching a new file to WAL and reading the schema take locks for
    // which SQLite does not always wait (another program opening the same
    // new file at the same moment): those steps are tried again for up to
    // the busy time-out.
    auto setup = kit::sql::retry_while_busy(
        [&]() -> IndexResult<void> {
            if (auto ok = db->exec(connection_pragmas); !ok) return std::unexpected(sql_error(ok.error()));
            // Two programs may open a new index at the same moment: the schema
            // is made under the write lock, after reading the version again, so
            // one never drops the tables the other has just made and filled.
            auto ready = schema_ready(*db);
            if (!ready) return std::unexpected(ready.error());
            if (*ready) return {};
            auto tx = kit::sql::Transaction::begin(*db);
            if (!tx) return std::unexpected(sql_error(tx.error()));
            if (auto made = make_schema(*db); !made) return made;
            if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
            return {};
        },
        std::chrono::milliseconds(5000));
    if (!setup) return std::unexpected(setup.error());
    return MemoryIndex(support, std::move(titles), std::move(*db));
}

}  // namespace vobi
