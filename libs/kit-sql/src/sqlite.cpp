/*
 * Wraps SQLite's C interface in owning objects that turn result codes into `Result` values. The
 * open functions lead through `open_into` to one shared `Connection`, which holds the raw handle
 * and the idle compiled statements; a `Statement` shares that ownership and, when it came through
 * the cache, hands its compiled form back on release. The usual order is prepare, bind, step, read
 * columns, then reset before binding again. `Transaction` and `StopWhenAsked` keep a plain pointer
 * to the `Database` instead, so that object must stay in place and alive while they exist.
 */
#include "kit-sql/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <list>

namespace kit::sql {

namespace {

// `sqlite3_errmsg` describes the latest call on the connection, so this must run before a further
// SQLite call on `db` replaces the text. Without a handle the generic text for `code` is used.
Error make_error(sqlite3* db, int code, std::string_view what) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error{code, fmt::format("kit-sql: {}: {}", what, text ? text : "unknown error")};
}

}  // namespace

// The low byte of an extended code is its primary code, so the mask catches the variants too:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff = 5, which is SQLITE_BUSY.
bool Error::busy() const { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

// A unique violation, for example, arrives as 2067 = 19 + 8 * 256, and the mask brings it back to
// 19, SQLITE_CONSTRAINT.
bool Error::constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }

bool Error::interrupted() const { return (code & 0xff) == SQLITE_INTERRUPT; }

// The connection and its statement cache, shared by a Database and the
// cached statements it hands out.
struct Connection {
    // Stays null until `open_into` succeeds, so a failed open leaves the destructor nothing to
    // close.
    sqlite3* db = nullptr;
    std::filesystem::path path;
    std::size_t cache_size = 16;
    // Holds idle statements: `prepare_cached` takes an entry out while it is in use, so two live
    // `Statement`s never share one compiled form. The same text can therefore appear twice once
    // both are given back.
    std::list<std::pair<std::string, sqlite3_stmt*>> cache;  // most recent first

    // Runs when the `Database` and the last `Statement` sharing the connection are gone. The idle
    // statements are finalized first, because `sqlite3_close_v2` keeps a connection alive while
    // unfinalized statements remain.
    ~Connection() {
        for (auto& entry : cache) sqlite3_finalize(entry.second);
        if (db != nullptr) sqlite3_close_v2(db);
    }

    // Takes ownership of `stmt`, which must already be reset and unbound. Entering at the front
    // keeps the list in order of last use: with a size of 2 and the list A, B, giving back C makes
    // C, A, B, and B is finalized.
    void give_back(std::string sql, sqlite3_stmt* stmt) {
        if (cache_size == 0) {
            sqlite3_finalize(stmt);
            return;
        }
        cache.emplace_front(std::move(sql), stmt);
        while (cache.size() > cache_size) {
            sqlite3_finalize(cache.back().second);
            cache.pop_back();
        }
    }
};

// ---- Statement --------------------------------------------------------------

Statement::Statement(sqlite3_stmt* stmt, std::shared_ptr<Connection> conn, bool cached, std::string sql)
    : stmt_(stmt), conn_(std::move(conn)), cached_(cached), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      conn_(std::move(other.conn_)),
      cached_(other.cached_),
      sql_(std::move(other.sql_)) {}

// The statement held so far is released first, back to its own connection's cache if it came from
// there. The self-check keeps a self-assignment from releasing the statement it should keep.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        conn_ = std::move(other.conn_);
        cached_ = other.cached_;
        sql_ = std::move(other.sql_);
    }
    return *this;
}

Statement::~Statement() { release(); }

// Does nothing on a moved-from or default-built statement. The connection is let go last, since
// this may be its final owner: `give_back` needs it alive, and its destructor then finalizes what
// was just given back.
void Statement::release() {
    if (stmt_ == nullptr) return;
    if (cached_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        conn_->give_back(std::move(sql_), stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    conn_.reset();
}

Error Statement::error(std::string_view what) const {
    sqlite3* db = sqlite3_db_handle(stmt_);
    return make_error(db, sqlite3_extended_errcode(db), what);
}

#define KIT_SQL_BIND(call)                                              \
    do {                                                                \
        if ((call) != SQLITE_OK) return std::unexpected(error("bind")); \
        return {};                                                      \
    } while (0)

// SQLite refuses a bind on a statement that has been stepped and not reset since, and an index
// outside the statement's parameters; both come back as an error.
Result<void> Statement::bind(int index, std::int64_t value) { KIT_SQL_BIND(sqlite3_bind_int64(stmt_, index, value)); }
Result<void> Statement::bind(int index, double value) { KIT_SQL_BIND(sqlite3_bind_double(stmt_, index, value)); }
Result<void> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go
    // away before the first step.
    KIT_SQL_BIND(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind(int index, std::span<const std::byte> blob) {
    // A zero-length blob is still a blob, not NULL.
    static const std::byte empty{};
    // SQLite binds NULL when given a null pointer, which an empty span may hold, so a real address
    // stands in for it.
    const void* data = blob.empty() ? &empty : blob.data();
    KIT_SQL_BIND(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
}
Result<void> Statement::bind(int index, std::nullptr_t) { KIT_SQL_BIND(sqlite3_bind_null(stmt_, index)); }

#undef KIT_SQL_BIND

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is taken before the reset, while the connection still reports this step. The reset
    // keeps the bindings, so the same statement can be stepped again, for instance after a busy
    // result.
    auto err = error("step");
    sqlite3_reset(stmt_);
    return std::unexpected(err);
}

Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

// Clearing the bindings turns the parameters to NULL, so a statement run again after this needs
// its values bound anew. It also frees the copies SQLite made of bound text and blobs.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER:
            return ColumnType::Integer;
        case SQLITE_FLOAT:
            return ColumnType::Float;
        case SQLITE_TEXT:
            return ColumnType::Text;
        case SQLITE_BLOB:
            return ColumnType::Blob;
        default:
            return ColumnType::Null;
    }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
    // The text is fetched before its size, because this call may convert the value to UTF-8 and so
    // change the byte count. Building from the size keeps NUL bytes inside the text.
    const auto* text = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// NULL and a zero-length blob both give an empty vector; `column_type` tells them apart.
std::vector<std::byte> Statement::column_blob(int column) const {
    const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
    int size = sqlite3_column_bytes(stmt_, column);
    if (data == nullptr || size <= 0) return {};
    return std::vector<std::byte>(data, data + size);
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

// NULL is tested first because `column_int64` reads it as 0, the same as a stored 0.
std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_int64(column);
}

// ---- Database ---------------------------------------------------------------

Database::Database(std::shared_ptr<Connection> connection) : conn_(std::move(connection)) {}
Database::Database(Database&& other) noexcept = default;
// The connection held before closes here unless statements still share it. The moved-from object
// has no connection left, so it may be assigned to or destroyed but not queried.
Database& Database::operator=(Database&& other) noexcept = default;
Database::~Database() = default;

sqlite3* Database::handle() const { return conn_->db; }
const std::filesystem::path& Database::path() const { return conn_->path; }

namespace {

Result<void> open_into(Connection& conn, const std::string& name, int flags, const OpenOptions& options) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It carries the error text,
        // so the message is built before the handle is closed.
        Error err = make_error(raw, rc, fmt::format("open {}", name));
        sqlite3_close_v2(raw);
        return std::unexpected(err);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, options.busy_timeout_ms);
    conn.db = raw;
    conn.cache_size = options.statement_cache;
    return {};
}

// The one road from a path to a connection, whoever picks the flags.
Result<std::shared_ptr<Connection>> open_connection(const std::filesystem::path& path, int flags,
                                                    const OpenOptions& options) {
    const std::string& text = path.native();
    // `c_str()` would end at the NUL and SQLite would open the file named by the part before it.
    if (text.find('\0') != std::string::npos) {
        return std::unexpected(Error{SQLITE_CANTOPEN, "kit-sql: open: path contains a NUL byte"});
    }
    auto conn = std::make_shared<Connection>();
    conn->path = path;
    // SQLITE_OPEN_EXRESCODE makes the open call itself report extended codes, before the
    // connection can be configured.
    if (auto ok = open_into(*conn, text, flags | SQLITE_OPEN_EXRESCODE, options); !ok)
        return std::unexpected(ok.error());
    return conn;
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
    // Without SQLite's per-connection mutex, two threads must not use this connection or its
    // statements at the same time.
    int flags = SQLITE_OPEN_NOMUTEX;
    if (options.read_only) {
        flags |= SQLITE_OPEN_READONLY;
    } else {
        flags |= SQLITE_OPEN_READWRITE;
        if (options.create) flags |= SQLITE_OPEN_CREATE;
    }
    auto conn = open_connection(path, flags, options);
    if (!conn) return std::unexpected(conn.error());
    return Database(std::move(*conn));
}

Result<Database> sqlite_open_with_flags(const std::filesystem::path& path, int flags) {
    auto conn = open_connection(path, flags, OpenOptions{.busy_timeout_ms = 5000, .statement_cache = 16});
    if (!conn) return std::unexpected(conn.error());
    return Database(std::move(*conn));
}

Result<Database> Database::open_memory() {
    auto conn = std::make_shared<Connection>();
    conn->path = ":memory:";
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE;
    if (auto ok = open_into(*conn, ":memory:", flags, OpenOptions{}); !ok) return std::unexpected(ok.error());
    return Database(std::move(conn));
}

Result<void> Database::exec(std::string_view sql) {
    // `sqlite3_exec` needs NUL-terminated text, which a view does not promise. It stops at the
    // first failing statement; what earlier ones committed stays.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(conn_->db, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error err{sqlite3_extended_errcode(conn_->db),
                  fmt::format("kit-sql: exec: {}", message ? message : sqlite3_errstr(rc))};
        sqlite3_free(message);
        return std::unexpected(err);
    }
    return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(make_error(conn_->db, sqlite3_extended_errcode(conn_->db), "prepare"));
    // Text holding just blanks or comments compiles successfully to no statement, so it needs its
    // own check.
    if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "kit-sql: prepare: empty statement"});
    return Statement(stmt, conn_, false, {});
}

// A hit is moved out of the list, and the `Statement` puts it back when released. A miss compiles
// afresh; the handle is then taken from `fresh`, whose destructor would otherwise finalize it, and
// wrapped again as a cached one.
Result<Statement> Database::prepare_cached(std::string_view sql) {
    auto& cache = conn_->cache;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->first == sql) {
            sqlite3_stmt* stmt = it->second;
            std::string text = std::move(it->first);
            cache.erase(it);
            return Statement(stmt, conn_, true, std::move(text));
        }
    }
    auto fresh = prepare(sql);
    if (!fresh) return fresh;
    sqlite3_stmt* stmt = std::exchange(fresh->stmt_, nullptr);
    return Statement(stmt, conn_, true, std::string(sql));
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(conn_->db); }
int Database::changes() const { return sqlite3_changes(conn_->db); }

Result<std::int64_t> sql_execute_with_text(Database& db, std::string_view sql, std::string_view text) {
    auto statement = db.prepare_cached(sql);
    if (!statement) return std::unexpected(statement.error());
    // SQLite reports the highest parameter index, so a `?1` used twice counts as 1, while a lone
    // `?3` counts as 3 and is refused.
    const int parameters = sqlite3_bind_parameter_count(statement->handle());
    if (parameters != 1) {
        return std::unexpected(
            Error{SQLITE_MISUSE, fmt::format("kit-sql: execute: {} parameters where one text is given", parameters)});
    }
    if (auto bound = statement->bind(1, text); !bound) return std::unexpected(bound.error());
    if (auto done = statement->run(); !done) return std::unexpected(done.error());
    // The connection's count is that of the last statement that wrote; one
    // that only reads has changed nothing.
    if (sqlite3_stmt_readonly(statement->handle()) != 0) return 0;
    return static_cast<std::int64_t>(sqlite3_changes64(db.handle()));
}

// ---- Transaction ------------------------------------------------------------

namespace {

// Steps of SQLite's engine between two looks at the stop token: a look
// costs a few nanoseconds, and a thousand steps well under a millisecond.
constexpr int steps_between_looks = 1000;

}  // namespace

// SQLite keeps the address of `stop_`, which is why the object can be neither copied nor moved.
// The handler runs inside a step on the thread using the connection, and its nonzero answer ends
// the statement with SQLITE_INTERRUPT. A connection has room for one such handler, so a second
// guard would replace the first.
StopWhenAsked::StopWhenAsked(Database& db, std::stop_token stop) : db_(&db), stop_(std::move(stop)) {
    if (!stop_.stop_possible()) return;
    sqlite3_progress_handler(
        db_->handle(), steps_between_looks,
        [](void* token) -> int { return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0; },
        &stop_);
}

StopWhenAsked::~StopWhenAsked() {
    if (stop_.stop_possible()) sqlite3_progress_handler(db_->handle(), 0, nullptr, nullptr);
}

Result<Transaction> Transaction::begin(Database& db) {
    // IMMEDIATE takes the write lock now, so a competing writer shows up as a busy error here and
    // not at a later write. SQLite refuses it inside an open transaction.
    if (auto ok = db.exec("BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
    return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

namespace {

// Autocommit is off exactly while a transaction is open. The rollback's own result is dropped, as
// the destructor has no way to report it.
void rollback_if_open(Database& db) {
    if (sqlite3_get_autocommit(db.handle()) == 0) (void)db.exec("ROLLBACK");
}

}  // namespace

Transaction::~Transaction() {
    if (db_ != nullptr) rollback_if_open(*db_);
}

Result<void> Transaction::commit() {
    // The guard is emptied before COMMIT runs, so the destructor does nothing afterwards and a
    // second `commit` gets SQLITE_MISUSE. A commit that fails as busy therefore cannot be retried
    // alone: the work starts again from `begin`. The caller receives COMMIT's error, not the
    // rollback's.
    Database* db = std::exchange(db_, nullptr);
    if (db == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "kit-sql: commit: no transaction"});
    auto ok = db->exec("COMMIT");
    if (!ok) rollback_if_open(*db);
    return ok;
}

std::string_view library_version() { return sqlite3_libversion(); }

}  // namespace kit::sql
