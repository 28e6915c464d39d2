/*
 * Tests the SQLite wrapper through real databases, either in memory or in a temporary directory
 * that each test makes for itself, so no state passes between tests. Most cases follow one path:
 * open a Database, set up a schema with exec, prepare and bind a statement, step it, then read
 * columns back to see what was really stored. Failures are expected as returned error values, so
 * the tests check codes and message texts instead of catching exceptions. Where the wrapper's own
 * answer isn't enough, the raw SQLite handle is used to count or inspect the connection's
 * statements.
 */
#include "kit-sql/sqlite.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <optional>
#include <string>
#include <vector>

using kit::sql::Database;
using kit::sql::Transaction;

namespace {

int busy_timeout_of(Database& db) {
    auto st = db.prepare("PRAGMA busy_timeout");
    // EXPECT and not ASSERT, because a fatal gtest assertion returns void and can't stand in a
    // function that has a result.
    EXPECT_TRUE(st && st->step().value());
    return st ? static_cast<int>(st->column_int64(0)) : -1;
}

// Counts every statement of the connection that is not yet finalized, whoever holds it. A
// Statement still alive in the calling test would be counted along with the cached ones, so
// callers must let theirs go first.
int prepared_statements_of(const Database& db) {
    int count = 0;
    // Passing null asks SQLite for the connection's first statement; passing a statement asks for
    // the one after it, and null comes back at the end.
    for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st != nullptr;
         st = sqlite3_next_stmt(db.handle(), st))
        ++count;
    return count;
}

Database open_file(const std::filesystem::path& path) {
    auto db = Database::open(path);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
    return std::move(*db);
}

}  // namespace

TEST(Sqlite, LinkedLibraryIsTheAmalgamationWithFts5SecureDelete) {
    // Pins the exact library version, so replacing the bundled SQLite means changing this string
    // too.
    EXPECT_EQ(kit::sql::library_version(), "3.53.2");
    testkit::TempDir dir;
    Database db = open_file(dir / "index.sqlite");
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL"));
    // The INSERT that names the table itself as a column is an FTS5 configuration command and adds
    // no document. It runs in the same exec as the CREATE, so a build without FTS5, or one that
    // doesn't know the option, fails here.
    ASSERT_TRUE(
        db.exec("CREATE VIRTUAL TABLE docs USING fts5(body);"
                "INSERT INTO docs(docs, rank) VALUES('secure-delete', 1);"));
    auto insert = db.prepare("INSERT INTO docs(body) VALUES(?)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_all("budget review on friday"));
    ASSERT_TRUE(insert->run());

    auto query = db.prepare("SELECT count(*) FROM docs WHERE docs MATCH ?");
    ASSERT_TRUE(query);
    // The inner double quotes make the word an FTS5 string, so it is matched as text and not
    // parsed as query syntax.
    ASSERT_TRUE(query->bind(1, "\"budget\""));
    ASSERT_TRUE(query->step().value());
    EXPECT_EQ(query->column_int64(0), 1);
}

TEST(Sqlite, BoundTextNeverChangesTheStatement) {
    auto db = Database::open_memory();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t(name TEXT)"));
    // Pasted into the SQL, the quote would close the literal and the rest would run as a second
    // statement. Bound, it has to come back character for character, and the SELECT below also
    // shows that the table still exists.
    const std::string hostile = "x'); DROP TABLE t; --";
    auto ins = db->prepare("INSERT INTO t VALUES(?)");
    ASSERT_TRUE(ins && ins->bind(1, hostile) && ins->run());
    auto sel = db->prepare("SELECT name FROM t");
    ASSERT_TRUE(sel && sel->step().value());
    EXPECT_EQ(sel->column_text(0), hostile);
}

TEST(Sqlite, ValuesRoundTripByType) {
    auto db = Database::open_memory();
    ASSERT_TRUE(db);
    // The columns have no declared type, so SQLite applies no conversion and each value keeps the
    // type it was bound with.
    ASSERT_TRUE(db->exec("CREATE TABLE t(i, f, s, b, n)"));
    const std::byte bytes[] = {std::byte{0}, std::byte{0xff}, std::byte{7}};
    auto ins = db->prepare("INSERT INTO t VALUES(?,?,?,?,?)");
    ASSERT_TRUE(ins);
    // The integer is -(2^53 + 1), which a double can't hold: a detour through floating point would
    // return ...992. The string is built with its length, 3, because it has a NUL in the middle
    // and would otherwise end after "a".
    ASSERT_TRUE(ins->bind_all(std::int64_t{-9007199254740993}, 0.1, std::string("a\0b", 3),
                              std::span<const std::byte>(bytes), nullptr));
    ASSERT_TRUE(ins->run());
    auto sel = db->prepare("SELECT i, f, s, b, n FROM t");
    ASSERT_TRUE(sel && sel->step().value());
    EXPECT_EQ(sel->column_int64(0), -9007199254740993);
    EXPECT_EQ(sel->column_double(1), 0.1);
    EXPECT_EQ(sel->column_text(2), std::string("a\0b", 3));
    EXPECT_EQ(sel->column_blob(3), std::vector<std::byte>(std::begin(bytes), std::end(bytes)));
    EXPECT_TRUE(sel->is_null(4));
    EXPECT_EQ(sel->column_optional_text(4), std::nullopt);
    // Running past the only row is a successful false, not an error.
    EXPECT_FALSE(sel->step().value());
}

TEST(Sqlite, DroppedTransactionRollsBackAndCommitKeeps) {
    testkit::TempDir dir;
    Database db = open_file(dir / "t.sqlite");
    ASSERT_TRUE(db.exec("CREATE TABLE t(v INTEGER)"));
    {
        // Nothing commits this transaction, so the closing brace ends it by destroying the guard.
        // The second begin below can succeed only if that really closed it.
        auto tx = Transaction::begin(db);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1)"));
    }
    {
        auto tx = Transaction::begin(db);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES(2)"));
        ASSERT_TRUE(tx->commit());
    }
    // One string shows both outcomes: had the first insert survived, the result would hold 1 as
    // well as 2.
    auto sel = db.prepare("SELECT group_concat(v) FROM t");
    ASSERT_TRUE(sel && sel->step().value());
    EXPECT_EQ(sel->column_text(0), "2");
}

// A commit can fail with SQLite's transaction still open (a deferred
// constraint) or after SQLite ended it itself (a trigger's RAISE(ROLLBACK)).
// Either way the write lock is free at once, nothing is stored, and the
// failed guard never rolls back a later transaction of its connection.
TEST(Sqlite, AFailedCommitEndsTheTransactionAtOnce) {
    struct Case {
        const char* name;
        const char* schema;
        // In the foreign key case the write itself succeeds and only the commit fails; in the
        // trigger case the last write fails and takes the transaction with it.
        std::vector<const char*> writes;  // the last may fail
        bool constraint;                  // the commit's error is a constraint's
    };
    const Case cases[] = {
        {"deferred foreign key",
         "PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
         "CREATE TABLE c(v INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);",
         {"INSERT INTO c VALUES(7)"},
         true},
        {"trigger ends the transaction",
         "CREATE TABLE c(v INTEGER); CREATE TRIGGER refuse BEFORE INSERT ON c WHEN NEW.v = 7 "
         "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;",
         {"INSERT INTO c VALUES(1)", "INSERT INTO c VALUES(7)"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        Database db = open_file(dir / "t.sqlite");
        ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL"));
        ASSERT_TRUE(db.exec(c.schema));
        // With a timeout of 0 this connection is refused at once if the lock is held, so its begin
        // below tests that the lock is free now and not merely soon.
        auto other = Database::open(dir / "t.sqlite", {.busy_timeout_ms = 0});
        ASSERT_TRUE(other);

        auto begun = Transaction::begin(db);
        ASSERT_TRUE(begun);
        // Held in an optional so that the guard can be destroyed at a chosen moment, while a later
        // transaction is open.
        std::optional<Transaction> failed(std::move(*begun));
        // Results are dropped on purpose: the trigger case fails here, and the test is about what
        // commit reports afterwards.
        for (const char* sql : c.writes) (void)db.exec(sql);
        auto committed = failed->commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().constraint(), c.constraint) << committed.error().message;
        {
            // Its own block ends this transaction again before db begins its next one; otherwise
            // the two connections would compete for the write lock.
            auto writer = Transaction::begin(*other);
            EXPECT_TRUE(writer) << writer.error().message;
        }
        // A second commit is answered with the wrapper's own message, which shows that the guard
        // knows its transaction is over.
        auto again = failed->commit();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "kit-sql: commit: no transaction");

        auto later = Transaction::begin(db);
        ASSERT_TRUE(later) << later.error().message;
        // NULL passes in both schemas: a NULL foreign key needs no parent, and NEW.v = 7 is then
        // NULL, which doesn't fire the trigger.
        ASSERT_TRUE(db.exec("INSERT INTO c VALUES(NULL)"));
        // Must come between the insert and the commit. If the destroyed guard still rolled back,
        // it would hit this open transaction and the commit would fail.
        failed.reset();
        ASSERT_TRUE(later->commit());
        // count(*) counts rows and count(v) only those that aren't NULL, so 1 and 0 mean that just
        // the later row is stored. A leftover 1 or 7 would raise both.
        auto sel = db.prepare("SELECT count(*), count(v) FROM c");
        ASSERT_TRUE(sel && sel->step().value());
        EXPECT_EQ(sel->column_int64(0), 1);
        EXPECT_EQ(sel->column_int64(1), 0);
    }
}

TEST(Sqlite, SecondWriterWaitsThenReportsBusy) {
    testkit::TempDir dir;
    Database first = open_file(dir / "t.sqlite");
    ASSERT_TRUE(first.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v)"));
    auto second = Database::open(dir / "t.sqlite", {.busy_timeout_ms = 50});
    ASSERT_TRUE(second);
    // Has to stay alive until the second begin has returned. Neither connection writes anything,
    // so the refusal shows that begin itself claims the write lock.
    auto held = Transaction::begin(first);
    ASSERT_TRUE(held);
    auto blocked = Transaction::begin(*second);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().busy()) << blocked.error().message;
}

TEST(Sqlite, CachedStatementsAreReusedAndSurviveAMove) {
    auto opened = Database::open_memory();
    ASSERT_TRUE(opened);
    Database db = std::move(*opened);
    ASSERT_TRUE(db.exec("CREATE TABLE t(v)"));
    for (int i = 0; i < 40; ++i) {
        // More distinct texts than the cache holds, then the first again.
        auto st = db.prepare_cached("INSERT INTO t VALUES(?) -- " + std::to_string(i % 20));
        ASSERT_TRUE(st);
        // Binding and running must work on all 40 rounds, whether the statement was kept from an
        // earlier round or compiled again. The trailing SQL comment gives 20 distinct texts, so
        // round 20 asks for the text of round 0.
        ASSERT_TRUE(st->bind(1, i) && st->run());
    }
    auto st = db.prepare_cached("SELECT count(*) FROM t");
    ASSERT_TRUE(st);
    // The statement was taken before the move and is stepped after it, so it may not depend on
    // where the Database object lives.
    Database moved = std::move(db);
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->column_int64(0), 40);
}

TEST(Sqlite, OpenFailuresAreErrorsNotCrashes) {
    testkit::TempDir dir;
    // The explicit length keeps the NUL inside the path; a plain C string would stop at "a" and
    // name another file.
    auto nul = Database::open(std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "kit-sql: open: path contains a NUL byte");
    auto missing = Database::open(dir / "none.sqlite", {.create = false});
    EXPECT_FALSE(missing);
    testkit::write_file(dir / "junk.sqlite", std::string(4096, 'x'));
    auto junk = Database::open(dir / "junk.sqlite");
    ASSERT_TRUE(junk);  // SQLite only reads the header on first use
    auto read = junk->exec("SELECT * FROM sqlite_master");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find("not a database"), std::string::npos) << read.error().message;
}

// Stores that pick SQLite's flags themselves get the same connection
// settings as every other database of ours.
TEST(SqliteOpenWithFlags, EveryFlagSetGetsTheSameConnectionSettings) {
    testkit::TempDir dir;
    const auto path = dir / "store.sqlite";
    {
        // The block closes the seeding connection before any flag set is tried. The stored 1 in a
        // UNIQUE column is what makes the insert below conflict.
        Database seed = open_file(path);
        ASSERT_TRUE(seed.exec("CREATE TABLE t(v UNIQUE); INSERT INTO t VALUES(1)"));
    }
    const struct {
        const char* name;
        int flags;
        bool writes;
    } cases[] = {
        {"read-write, create, URI, no mutex",
         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, true},
        {"read-write", SQLITE_OPEN_READWRITE, true},
        {"read-only", SQLITE_OPEN_READONLY, false},
        {"read-only, URI", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = kit::sql::sqlite_open_with_flags(path, c.flags);
        ASSERT_TRUE(db) << db.error().message;
        // SQLite's own default is no waiting at all, so 5000 ms proves that the wrapper configured
        // the connection.
        EXPECT_EQ(busy_timeout_of(*db), 5000);

        // Extended result codes tell which constraint or which refusal it was.
        auto again = db->exec("INSERT INTO t VALUES(1)");
        ASSERT_FALSE(again);
        // With plain result codes the first value would be the general SQLITE_CONSTRAINT. Since
        // the insert fails in each case, the table is the same for the next one.
        EXPECT_EQ(again.error().code, c.writes ? SQLITE_CONSTRAINT_UNIQUE : SQLITE_READONLY);

        // Sixteen compiled statements stay cached; older ones are finalized.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->prepare_cached("SELECT " + std::to_string(i)));
        EXPECT_EQ(prepared_statements_of(*db), 16);
    }
}

TEST(SqliteOpenWithFlags, RefusalsAreErrors) {
    testkit::TempDir dir;
    auto nul = kit::sql::sqlite_open_with_flags(std::string("a\0b", 3), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "kit-sql: open: path contains a NUL byte");
    // "a" is the file that would appear in the working directory if the path were cut at its NUL.
    EXPECT_FALSE(std::filesystem::exists("a"));

    // Without "create" a missing file stays missing.
    for (const int flags : {SQLITE_OPEN_READONLY, SQLITE_OPEN_READWRITE}) {
        auto missing = kit::sql::sqlite_open_with_flags(dir / "none.sqlite", flags);
        ASSERT_FALSE(missing);
        // The low byte of an extended result code is the primary code, so the check holds
        // whichever detail SQLite adds.
        EXPECT_EQ(missing.error().code & 0xff, SQLITE_CANTOPEN) << missing.error().message;
        EXPECT_FALSE(std::filesystem::exists(dir / "none.sqlite"));
    }
    // Flags that name no way of opening are SQLite's refusal, not a crash.
    EXPECT_FALSE(kit::sql::sqlite_open_with_flags(dir / "x.sqlite", 0));
}

TEST(SqlExecuteWithText, ChangedRowsOfEachStatement) {
    auto opened = Database::open_memory();
    ASSERT_TRUE(opened);
    Database& db = *opened;
    ASSERT_TRUE(
        db.exec("CREATE TABLE blobs(hash TEXT, n INTEGER);"
                "INSERT INTO blobs VALUES('a', 0), ('b', 0), ('b', 0), ('c', 0), ('d', 0)"));
    // In order, on the same table.
    const struct {
        const char* sql;
        const char* text;
        // Each count depends on the cases before it: after "a" and both "b" rows are gone, the
        // quoted text matches nothing as a plain value, and the update reaches the two rows left,
        // c and d. SQLite's change counter would still say 2 at the SELECT, hence the expected 0
        // there.
        std::int64_t changed;
    } cases[] = {
        {"DELETE FROM blobs WHERE hash = ?1", "a", 1},
        {"DELETE FROM blobs WHERE hash = ?1", "b", 2},
        {"DELETE FROM blobs WHERE hash = ?1", "a", 0},
        {"DELETE FROM blobs WHERE hash = ?1", "c' OR '1'='1", 0},
        {"UPDATE blobs SET n = n + 1 WHERE hash <> ?1", "x", 2},
        // A statement that only reads changed nothing, whatever wrote before it.
        {"SELECT count(*) FROM blobs WHERE hash <> ?1", "x", 0},
        {"INSERT INTO blobs VALUES(?1, length(?1))", "eee", 1},
    };
    for (const auto& c : cases) {
        auto changed = kit::sql::sql_execute_with_text(db, c.sql, c.text);
        ASSERT_TRUE(changed) << c.sql << ": " << changed.error().message;
        EXPECT_EQ(*changed, c.changed) << c.sql << " with " << c.text;
    }
    // The inner query sorts first so that the joined text has a fixed order. c and d show the one
    // update, and eee has its length, 3.
    auto rows = db.prepare("SELECT group_concat(hash || n, ' ') FROM (SELECT * FROM blobs ORDER BY hash)");
    ASSERT_TRUE(rows && rows->step().value());
    EXPECT_EQ(rows->column_text(0), "c1 d1 eee3");
}

TEST(SqlExecuteWithText, RefusesAnythingButOneParameterAndChangesNothing) {
    auto opened = Database::open_memory();
    ASSERT_TRUE(opened);
    Database& db = *opened;
    ASSERT_TRUE(db.exec("CREATE TABLE blobs(hash TEXT); INSERT INTO blobs VALUES('a'), ('b')"));
    const struct {
        const char* sql;
        // Wrong parameter counts are expected as SQLITE_MISUSE, while the missing table is
        // SQLite's own compile error. A lone ?2 is refused too, because SQLite numbers parameters
        // by the highest index and so counts two.
        int code;
    } cases[] = {
        {"DELETE FROM blobs", SQLITE_MISUSE},
        {"DELETE FROM blobs WHERE hash = ?1 OR hash = ?2", SQLITE_MISUSE},
        {"DELETE FROM blobs WHERE hash = ?2", SQLITE_MISUSE},
        {"DELETE FROM nowhere WHERE hash = ?1", SQLITE_ERROR},
    };
    for (const auto& c : cases) {
        // "a" matches a stored row, so a refused statement that ran anyway would show in the final
        // count.
        auto changed = kit::sql::sql_execute_with_text(db, c.sql, "a");
        ASSERT_FALSE(changed) << c.sql;
        EXPECT_EQ(changed.error().code, c.code) << c.sql << ": " << changed.error().message;
        EXPECT_TRUE(changed.error().message.starts_with("kit-sql: ")) << changed.error().message;
    }
    auto rows = db.prepare("SELECT count(*) FROM blobs");
    ASSERT_TRUE(rows && rows->step().value());
    EXPECT_EQ(rows->column_int64(0), 2);
}

// Rows are visited in order with the bound value; a failure at any step
// comes back after the rows before it, and no statement is left mid-way
// (holding its read) whatever the ending, so the cached one serves again.
TEST(ForEachRow, VisitsEachRowAndLeavesNoStatementMidWay) {
    auto opened = Database::open_memory();
    ASSERT_TRUE(opened);
    Database db = std::move(*opened);
    ASSERT_TRUE(db.exec("CREATE TABLE t(v); INSERT INTO t VALUES (1), (2), (3), (4), (5)"));
    struct Case {
        std::string sql;
        // For a failing case these are the rows delivered before the error, not an empty list.
        std::vector<std::int64_t> visited;
        bool fails = false;
    };
    const Case cases[] = {
        {"SELECT v FROM t WHERE v > ?1 ORDER BY v", {3, 4, 5}},
        {"SELECT v FROM t WHERE v > ?1 AND v > 9", {}},
        // 3 overflows when the scan (in rowid order, unsorted so that rows
        // come as they are reached) gets to it: abs of the least integer.
        {"SELECT CASE WHEN v <= ?1 THEN v ELSE abs(v - 9223372036854775807 - 4) END FROM t", {1, 2}, true},
        {"SELECT v FROM missing_table WHERE v > ?1", {}, true},
        {"SELECT v FROM t -- no parameter for the value", {}, true},
    };
    for (const Case& c : cases) {
        // The second round runs the same text on whatever the first left in the cache, so a
        // statement not reset after an error would show up here.
        for (int round = 0; round < 2; ++round) {
            std::vector<std::int64_t> visited;
            // The final 2 is the value bound to ?1. In the overflow case rows 1 and 2 pass through
            // unchanged, then 3 - 9223372036854775807 - 4 is exactly -9223372036854775808, whose
            // abs has no 64-bit result.
            const auto read = kit::sql::for_each_row(
                db, c.sql, [&](const kit::sql::Statement& row) { visited.push_back(row.column_int64(0)); }, 2);
            EXPECT_EQ(read.has_value(), !c.fails) << c.sql << (read ? "" : ": " + read.error().message);
            EXPECT_EQ(visited, c.visited) << c.sql;
            for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st != nullptr;
                 st = sqlite3_next_stmt(db.handle(), st)) {
                // SQLite calls a statement busy once it has been stepped and has neither finished
                // nor been reset.
                EXPECT_EQ(sqlite3_stmt_busy(st), 0) << c.sql;
            }
        }
    }
}

TEST(StopWhenAsked, AStopEndsARunningQueryAndTheConnectionGoesOn) {
    auto db = Database::open_memory();
    ASSERT_TRUE(db);
    std::stop_source stop;
    // The query asks for the stop itself once it has run a while, so the
    // test needs no clock: without the guard it would count to 10^9.
    ASSERT_EQ(sqlite3_create_function_v2(
                  db->handle(), "ask_stop", 1, SQLITE_UTF8, &stop,
                  [](sqlite3_context* ctx, int, sqlite3_value** argv) {
                      // Returns its argument unchanged, so the maximum is simply the last number
                      // counted. The stop is requested from inside the running step, at 1000.
                      const auto n = sqlite3_value_int64(argv[0]);
                      if (n == 1000) static_cast<std::stop_source*>(sqlite3_user_data(ctx))->request_stop();
                      sqlite3_result_int64(ctx, n);
                  },
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    constexpr std::string_view count =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) SELECT max(ask_stop(x)) FROM c";
    // Prepares a fresh statement on each call and passes errors on, so the same query can be tried
    // with and without a guard.
    const auto run = [&](std::int64_t to) -> kit::sql::Result<std::int64_t> {
        auto st = db->prepare(count);
        if (!st) return std::unexpected(st.error());
        (void)st->bind(1, to);
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        return st->column_int64(0);
    };
    {
        const kit::sql::StopWhenAsked guard(*db, stop.get_token());
        auto stopped = run(1'000'000'000);
        ASSERT_FALSE(stopped);
        // An interruption must be distinguishable from a lock conflict, since a caller might retry
        // the latter.
        EXPECT_TRUE(stopped.error().interrupted()) << stopped.error().message;
        EXPECT_FALSE(stopped.error().busy());
    }
    // Gone with the guard: the same connection runs to the end, although
    // the token still says stop.
    auto whole = run(5000);
    ASSERT_TRUE(whole) << whole.error().message;
    // This run passes 1000 as well and requests the stop again, which changes nothing on a source
    // already stopped.
    EXPECT_EQ(*whole, 5000);
    // A token that can never stop leaves the connection as it was.
    {
        // A default-constructed token has no stop source behind it, so it can never report a
        // request.
        const kit::sql::StopWhenAsked guard(*db, std::stop_token{});
        auto again = run(5000);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, 5000);
    }
}
