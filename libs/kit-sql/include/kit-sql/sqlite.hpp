#pragma once
// A thin RAII layer over SQLite: one connection, prepared statements with
// bound parameters, a small statement cache, and immediate transactions.
// Values only ever reach SQL as bound parameters.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kit::sql {

struct Error {
    int code = 0;         // SQLite's extended result code, or 0 for our own checks
    std::string message;  // "kit-sql: <what>: <SQLite's text>"

    bool busy() const;         // the database was locked by another connection
    bool constraint() const;   // a constraint (unique, not null, ...) failed
    bool interrupted() const;  // ended by a stop asked for (StopWhenAsked)
};

template <class T>
using Result = std::expected<T, Error>;

struct OpenOptions {
    bool read_only = false;      // else read-write
    bool create = true;          // create the file when missing (read-write only)
    int busy_timeout_ms = 5000;  // how long a statement waits on another writer
    std::size_t statement_cache = 16;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Database;
struct Connection;

// A prepared statement. Parameters are 1-based as in SQL; columns 0-based.
// A statement keeps its connection open until it is gone.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Result<void> bind(int index, double value);
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, std::span<const std::byte> blob);
    Result<void> bind(int index, std::nullptr_t);
    template <class T>
    Result<void> bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }
    // Binds every argument in order, from parameter 1.
    template <class... Args>
    Result<void> bind_all(const Args&... args) {
        int index = 0;
        Result<void> result;
        ((result = result ? bind(++index, args) : result), ...);
        return result;
    }

    // Steps once: true when a row is ready, false when done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Result<void> run();
    void reset();

    int column_count() const;
    ColumnType column_type(int column) const;
    bool is_null(int column) const { return column_type(column) == ColumnType::Null; }
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    std::vector<std::byte> column_blob(int column) const;
    std::optional<std::string> column_optional_text(int column) const;
    std::optional<std::int64_t> column_optional_int64(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Database;
    Statement(sqlite3_stmt* stmt, std::shared_ptr<Connection> conn, bool cached, std::string sql);
    Error error(std::string_view what) const;
    void release();

    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<Connection> conn_;
    bool cached_ = false;  // returns to the connection's cache when done
    std::string sql_;
};

class Database {
public:
    // Opens (or creates) a database file. A path holding a NUL byte is
    // refused before SQLite sees it.
    static Result<Database> open(const std::filesystem::path& path, const OpenOptions& options = {});
    // A private in-memory database.
    static Result<Database> open_memory();

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Runs SQL text without parameters (may hold several statements).
    Result<void> exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // Like prepare, but the compiled statement is kept for the next call with
    // the same text (least recently used dropped beyond the cache size).
    Result<Statement> prepare_cached(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    int changes() const;
    sqlite3* handle() const;
    const std::filesystem::path& path() const;

private:
    friend Result<Database> sqlite_open_with_flags(const std::filesystem::path& path, int flags);
    explicit Database(std::shared_ptr<Connection> connection);

    // Shared with the statements handed out, so that neither moving nor
    // dropping the Database leaves them dangling.
    std::shared_ptr<Connection> conn_;
};

// Opens a connection with SQLite's own open flags (SQLITE_OPEN_READWRITE,
// _CREATE, _URI, _NOMUTEX, ...), for stores that choose them themselves. The
// connection is set up as `Database::open` sets it up by default: extended
// result codes, a busy time-out of 5000 ms, 16 cached statements; a path
// holding a NUL byte is refused.
Result<Database> sqlite_open_with_flags(const std::filesystem::path& path, int flags);

// Steps `statement` to its end and calls `visit(statement)` at each row; the
// first failure of a step. The statement is reset when it ends either way,
// so that its read ends at once and a cached one is ready for its next use.
template <class Visit>
Result<void> for_each_row(Statement& statement, Visit&& visit) {
    while (true) {
        auto row = statement.step();
        if (!row || !*row) {
            statement.reset();
            if (!row) return std::unexpected(std::move(row.error()));
            return {};
        }
        visit(std::as_const(statement));
    }
}

// Prepares `sql` through the statement cache, binds `args` from ?1 on, and
// visits its rows as above: the first failure of any of these steps.
template <class Visit, class... Args>
Result<void> for_each_row(Database& db, std::string_view sql, Visit&& visit, const Args&... args) {
    auto statement = db.prepare_cached(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto bound = statement->bind_all(args...); !bound) return bound;
    return for_each_row(*statement, std::forward<Visit>(visit));
}

// Runs one statement whose single parameter (?1) takes `text`, to its end;
// the number of rows it changed (0 for a statement that writes nothing).
// SQL with no parameter or with more than one is refused.
Result<std::int64_t> sql_execute_with_text(Database& db, std::string_view sql, std::string_view text);

// BEGIN IMMEDIATE ... COMMIT; rolled back when dropped without commit. A
// commit that fails is rolled back at once and ends the guard, so no failed
// writer keeps the write lock (a refused deferred constraint leaves SQLite's
// transaction open). Only a transaction still open is ever rolled back: one
// that SQLite ended itself needs no ROLLBACK, and none must reach a later
// transaction of the connection.
class Transaction {
public:
    static Result<Transaction> begin(Database& db);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    Result<void> commit();

private:
    explicit Transaction(Database& db) : db_(&db) {}
    Database* db_ = nullptr;
};

// While it lives, the statements of `db` end with SQLITE_INTERRUPT soon
// after a stop is asked of `stop` (SQLite looks every few hundred steps of
// its engine), so a long query that nobody wants any more gives up its
// connection at once. One at a time per connection, on the thread that
// uses the connection; it must not outlive `db`.
class StopWhenAsked {
public:
    StopWhenAsked(Database& db, std::stop_token stop);
    ~StopWhenAsked();
    StopWhenAsked(const StopWhenAsked&) = delete;
    StopWhenAsked& operator=(const StopWhenAsked&) = delete;

private:
    Database* db_;
    std::stop_token stop_;
};

// SQLite's version text of the linked library, for checks and logs.
std::string_view library_version();

}  // namespace kit::sql
