/*
 * Exercises the SQLite store behind sync: creating it, reopening it, repairing or refusing what is
 * found in the file, and the clock arithmetic that stamps need. Most store tests write through one
 * handle, change the file or its tables with plain SQL, then open it again and look at the result.
 * The store's own log (its last seq and digest) is held in memory as well as in the meta table and
 * the vector, and many checks are about keeping these in step. The clock tests at the end need no
 * store.
 */
#include "vobi-core/sync/sync_store.hpp"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_queries.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
namespace fs = std::filesystem;

// The mask drops the file type bits, so a regular file with st_mode 0100600 gives 0600. A path
// that cannot be read gives 0, which fails the comparisons with 0700 and 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(SyncStore, NewStoreHasAZeroLogAndItsOwnVectorLine) {
    const mode_t old_mask = ::umask(0);  // the modes must not depend on the umask
    ScratchStore s(device(7));
    ::umask(old_mask);
    // With the umask at 0 nothing else removes the group and other bits, so these modes must come
    // from the store itself.
    EXPECT_EQ(mode_of(s.dir / "sync"), 0700u);
    EXPECT_EQ(mode_of(s.path), 0600u);
    EXPECT_EQ(meta(s.store, "device"), encode_hex(device(7)));
    EXPECT_EQ(meta(s.store, "hlc"), "0.0");
    EXPECT_EQ(meta(s.store, "seq"), "0");
    EXPECT_EQ(meta(s.store, "digest"), std::string(32, '0'));
    auto vector = sync_read_vector(s.store);
    ASSERT_TRUE(vector) << vector.error().message();
    // The own line exists before the first change, with seq 0 and a zero digest, so a new store
    // already names its device in the vector.
    EXPECT_EQ(*vector, (VersionVector{{device(7), VersionEntry{0, {}}}}));
    EXPECT_EQ(sql_lines(s.store.db, "PRAGMA user_version"), std::vector<std::string>{"1"});
    EXPECT_EQ(sql_lines(s.store.db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(s.store.log, OwnLog{});
}

TEST(SyncStore, ReopeningKeepsTheOwnLog) {
    ScratchStore s;
    const LocalChange changes[] = {change("meeting", "1-a", "title", "x"), change("meeting", "1-a", "app", "y")};
    ASSERT_TRUE(sync_apply_local(s.store, changes, 1000.0));
    const OwnLog before = s.store.log;
    EXPECT_EQ(before.seq, 2u);
    SyncStore again = s.reopen(device(1));
    EXPECT_EQ(again.log, before);
}

// Two own rows exist, so the log must come back at 2 whichever copy is damaged. If a stored seq of
// 1 were believed, the next row would get 2, which is taken; the expected next seq is 3. The third
// case removes both the meta value and the vector line, which leaves the rows as the one source
// for the number.
TEST(SyncStore, MalformedMetaFallsBackAndIsRepairedFromTheRows) {
    struct Case {
        std::string_view name;
        std::string sql;
        std::uint64_t seq;  // after reopening
    };
    // Two own rows written; then meta is damaged in one way.
    const Case cases[] = {
        {"seq not a number", "UPDATE meta SET value = 'abc' WHERE key = 'seq'", 2},
        {"seq behind the rows", "UPDATE meta SET value = '1' WHERE key = 'seq'", 2},
        {"seq lost with its vector line",
         "DELETE FROM meta WHERE key = 'seq'; DELETE FROM vector WHERE origin = x'" + encode_hex(device(1)) + "'", 2},
        {"hlc garbage", "UPDATE meta SET value = '1.2.3' WHERE key = 'hlc'", 2},
    };
    for (const Case& c : cases) {
        ScratchStore s;
        const LocalChange changes[] = {change("meeting", "1-a", "title", "x"), change("meeting", "1-a", "app", "y")};
        ASSERT_TRUE(sync_apply_local(s.store, changes, 1000.0)) << c.name;
        ASSERT_TRUE(s.store.db.exec(c.sql)) << c.name;
        SyncStore again = s.reopen(device(1));
        EXPECT_EQ(again.log.seq, c.seq) << c.name;
        // The next own row continues the log instead of reusing a seq.
        const LocalChange next[] = {change("meeting", "1-a", "event", "z")};
        auto written = sync_apply_local(again, next, 1001.0);
        ASSERT_TRUE(written) << c.name;
        ASSERT_EQ(written->size(), 1u);
        EXPECT_EQ(written->front().seq, c.seq + 1) << c.name;
    }
}

// The log follows the identity the store is opened with: device 2 takes over seq 5 and the digest
// from its vector line, although the store holds no row of its own. Starting at zero instead would
// hand out numbers that the vector already counts as used.
TEST(SyncStore, AStoreOfAnotherIdentityIsAdoptedWithItsVectorLine) {
    ScratchStore s(device(1));
    const LocalChange changes[] = {change("meeting", "1-a", "title", "x")};
    ASSERT_TRUE(sync_apply_local(s.store, changes, 1000.0));
    const VersionEntry peer_line{5, Digest16{9}};
    ASSERT_TRUE(sync_update_vector(s.store, VersionVector{{device(2), peer_line}}));

    SyncStore as_two = s.reopen(device(2));
    EXPECT_EQ(meta(as_two, "device"), encode_hex(device(2)));
    EXPECT_EQ(as_two.log.seq, 5u);
    EXPECT_EQ(as_two.log.digest, peer_line.digest);
    EXPECT_EQ(meta(as_two, "seq"), "5");
    // A third identity has no line: it starts from zero, rows all kept.
    SyncStore as_three = s.reopen(device(3));
    EXPECT_EQ(as_three.log.seq, 0u);
    EXPECT_EQ(as_three.log.digest, Digest16{});
    EXPECT_EQ(sql_lines(as_three.db, "SELECT count(*) FROM rows"), std::vector<std::string>{"1"});
}

// The first handle is closed by its block before the store opens the file. After the refusal both
// the version and the table list are read again, so a schema created before the version check
// would show up as extra names.
TEST(SyncStore, NewerSchemaIsRefusedAndLeftAlone) {
    testkit::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    {
        auto db = kit::sql::Database::open(path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("CREATE TABLE other (x); PRAGMA user_version = 2;"));
    }
    auto store = sync_store_open_at(path, device(1));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), StoreErrorKind::Schema);
    EXPECT_EQ(store.error().message(), "store schema 2, this Vobi knows 1");
    auto db = kit::sql::Database::open(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(sql_lines(*db, "PRAGMA user_version"), std::vector<std::string>{"2"});
    EXPECT_EQ(sql_lines(*db, "SELECT name FROM sqlite_master"), std::vector<std::string>{"other"});
}

// A store whose blobs were keyed by their hash (each lookup then compared the
// whole bytes of the large blobs on its way) keeps every blob in the table
// with row ids it gets at its next open.
TEST(SyncStore, BlobsKeyedByTheirHashMoveToTheTableWithRowIds) {
    testkit::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    const std::string large(300'000, 'x');
    {
        auto db = kit::sql::Database::open(path);
        ASSERT_TRUE(db);
        // Blob 'c' is empty but not NULL, so it meets the NOT NULL rule and must survive the move
        // as a row of length 0. This file has no user_version set, which SQLite reads as 0.
        ASSERT_TRUE(db->exec("CREATE TABLE blobs (hash TEXT PRIMARY KEY, bytes BLOB NOT NULL) WITHOUT ROWID;"
                             "INSERT INTO blobs VALUES ('a', x'00ff'), ('c', x'');"));
        auto insert = db->prepare("INSERT INTO blobs VALUES ('b', ?1)");
        ASSERT_TRUE(insert);
        insert->bind(1, std::span(reinterpret_cast<const std::byte*>(large.data()), large.size()));
        ASSERT_TRUE(insert->step());
    }
    // The first round moves the blobs; the second opens a store already moved and must leave it as
    // it is.
    for (int open = 0; open < 2; ++open) {
        SyncStore store = open_store(path, device(1));
        // SQLite puts the table name in quotes in the stored SQL when a table is renamed, which
        // explains the quotes here. The absence of WITHOUT ROWID is what shows that the move took
        // place.
        EXPECT_EQ(sql_lines(store.db, "SELECT sql FROM sqlite_master WHERE name = 'blobs'"),
                  std::vector<std::string>{"CREATE TABLE \"blobs\" (hash TEXT PRIMARY KEY, bytes BLOB NOT NULL)"});
        EXPECT_EQ(sql_lines(store.db, "SELECT hash || ':' || length(bytes) FROM blobs ORDER BY hash"),
                  (std::vector<std::string>{"a:2", "b:300000", "c:0"}));
        EXPECT_EQ(sync_blob_get(store, "b").value(), large);
        EXPECT_EQ(sql_lines(store.db, "PRAGMA user_version"), std::vector<std::string>{"1"});
    }
}

// The move to row ids takes the pages each blob leaves, so a store does not
// grow by a second copy of its blobs, even when one blob is nearly all of it.
TEST(SyncStore, BlobsMovedToRowIdsLeaveTheFileAboutItsSize) {
    testkit::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    std::string large(3'000'000, '\0');
    // The bytes vary with their position, so pages lost or put back in the wrong order would make
    // the later comparison fail.
    for (std::size_t k = 0; k < large.size(); ++k) large[k] = static_cast<char>((k * 2654435761U) >> 13);
    {
        SyncStore made = open_store(path, device(1));
        // The blobs table is swapped inside a store that already has user_version 1, so the move
        // has to depend on the form of the table and not on the version.
        ASSERT_TRUE(
            made.db.exec("DROP TABLE blobs; CREATE TABLE blobs (hash TEXT PRIMARY KEY, bytes BLOB NOT NULL) "
                         "WITHOUT ROWID; INSERT INTO blobs VALUES ('a', x'00ff');"));
        auto insert = made.db.prepare("INSERT INTO blobs VALUES ('b', ?1)");
        ASSERT_TRUE(insert);
        ASSERT_TRUE(insert->bind(1, std::span(reinterpret_cast<const std::byte*>(large.data()), large.size())));
        ASSERT_TRUE(insert->step());
        // Dropping the old table leaves free pages; VACUUM removes them, so the size measured next
        // counts pages in use and gives the move no spare room to hide in.
        ASSERT_TRUE(made.db.exec("VACUUM"));
    }
    const std::uintmax_t old_size = fs::file_size(path);
    {
        SyncStore store = open_store(path, device(1));
        EXPECT_EQ(sql_lines(store.db, "SELECT sql FROM sqlite_master WHERE name = 'blobs'"),
                  std::vector<std::string>{"CREATE TABLE \"blobs\" (hash TEXT PRIMARY KEY, bytes BLOB NOT NULL)"});
        EXPECT_EQ(sync_blob_get(store, "b").value(), large);
        EXPECT_EQ(sql_lines(store.db, "SELECT hex(bytes) FROM blobs WHERE hash = 'a'"),
                  std::vector<std::string>{"00FF"});
        // The log does not keep the copy while the store stays open.
        EXPECT_EQ(fs::file_size(path.string() + "-wal"), 0u);
    }
    // Closed, every page of the log is in the file.
    const std::uintmax_t new_size = fs::file_size(path);
    // The blob alone is 3,000,000 bytes, so the allowed tenth is roughly 300,000 bytes, while a
    // second copy left behind would about double the file.
    EXPECT_LE(new_size, old_size + old_size / 10) << "from " << old_size << " bytes to " << new_size;
}

// An unrelated table with user_version 0 is no reason to refuse the file: the schema is added
// beside it. All seven names must be there, as one missing would lower the count to 6.
TEST(SyncStore, ADatabaseMadeElsewhereGetsTheSchema) {
    testkit::TempDir dir;
    const fs::path path = dir / "store.sqlite";
    {
        auto db = kit::sql::Database::open(path);
        ASSERT_TRUE(db && db->exec("CREATE TABLE other (x)"));
    }
    SyncStore store = open_store(path, device(1));
    EXPECT_EQ(sql_lines(store.db, "PRAGMA user_version"), std::vector<std::string>{"1"});
    EXPECT_EQ(sql_lines(store.db,
                        "SELECT count(*) FROM sqlite_master WHERE name IN ('rows', 'quarantine', 'vector', "
                        "'blobs', 'meta', 'rows_origin', 'rows_key')"),
              std::vector<std::string>{"7"});
}

TEST(SyncStore, DamagedFilesGiveErrorsNotCrashes) {
    struct Case {
        std::string_view name;
        std::string bytes;
    };
    // The header text is given with its length of 16 because it ends in a zero byte, at which a
    // plain C string would stop. Both files must give an error of the Sqlite kind and keep their
    // bytes, so a failed open does not write over data someone may want to recover.
    const Case cases[] = {
        {"not a database", std::string(4096, 'x')},
        {"a torn header", std::string("SQLite format 3\0", 16) + std::string(100, '\xff')},
    };
    for (const Case& c : cases) {
        testkit::TempDir dir;
        testkit::write_file(dir / "store.sqlite", c.bytes);
        auto store = sync_store_open_at(dir / "store.sqlite", device(1));
        ASSERT_FALSE(store) << c.name;
        EXPECT_EQ(store.error().kind(), StoreErrorKind::Sqlite) << c.name;
        EXPECT_TRUE(store.error().message().starts_with("sqlite: ")) << store.error().message();
        EXPECT_EQ(testkit::read_file(dir / "store.sqlite"), c.bytes) << c.name;
    }
}

TEST(SyncStore, DamagedVectorLinesAreNamed) {
    // Each line is wrong in one column: an origin of 2 bytes instead of 32 beside a full digest,
    // then a full origin beside a digest of 1 byte instead of 16. The message can therefore be
    // matched to that column.
    const struct {
        std::string_view sql;
        std::string_view message;
    } cases[] = {
        {"INSERT INTO vector VALUES (x'0102', 1, x'00000000000000000000000000000000')", "vector origin"},
        {"INSERT INTO vector VALUES (x'"
         "0202020202020202020202020202020202020202020202020202020202020202"
         "', 1, x'00')",
         "vector digest"},
    };
    for (const auto& c : cases) {
        ScratchStore s;
        ASSERT_TRUE(s.store.db.exec(c.sql));
        auto vector = sync_read_vector(s.store);
        ASSERT_FALSE(vector);
        EXPECT_EQ(vector.error().message(), c.message);
    }
}

TEST(SyncStore, SavingNeverMovesTheStoredLogBack) {
    ScratchStore s;
    SyncStore other = s.reopen(device(1));
    const LocalChange changes[] = {change("meeting", "1-a", "title", "x"), change("meeting", "1-a", "app", "y")};
    ASSERT_TRUE(sync_apply_local(other, changes, 1000.0));
    // This handle's copy is older than the file: saving it keeps the file's.
    ASSERT_TRUE(sync_save_clock_state(s.store));
    EXPECT_EQ(meta(s.store, "seq"), "2");
    // Saving also works in the other direction: the handle that was still at seq 0 takes over the
    // file's seq and digest, so its next row does not reuse a number.
    EXPECT_EQ(s.store.log, other.log);
}

// A missing file, an id of 62 digits, an absent meta row and a file that is no database all give
// nullopt, so a caller cannot tell these apart.
TEST(SyncStore, ReadStoreDeviceId) {
    testkit::TempDir dir;
    EXPECT_EQ(read_store_device_id(dir / "missing.sqlite"), std::nullopt);
    {
        ScratchStore s(device(4));
        EXPECT_EQ(read_store_device_id(s.path), device(4));
        ASSERT_TRUE(sync_meta_set(s.store, "device", std::string(62, 'a')));
        EXPECT_EQ(read_store_device_id(s.path), std::nullopt);
        ASSERT_TRUE(s.store.db.exec("DELETE FROM meta WHERE key = 'device'"));
        EXPECT_EQ(read_store_device_id(s.path), std::nullopt);
    }
    testkit::write_file(dir / "junk.sqlite", "not a database at all");
    EXPECT_EQ(read_store_device_id(dir / "junk.sqlite"), std::nullopt);
}

// Each tick must give a clock later than the one before, whatever the wall clock says. The time
// comes in seconds and is cut to whole milliseconds: 1.5 becomes 1500, and 0.0009 becomes 0, which
// is not ahead of 0, so the counter rises instead.
TEST(SyncStore, ClockTick) {
    constexpr std::uint32_t full = std::numeric_limits<std::uint32_t>::max();
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        HybridClock before;
        double now;
        HybridClock after;
    } cases[] = {
        {{0, 0}, 1.5, {1500, 0}},        // the wall clock is ahead
        {{1500, 3}, 1.5, {1500, 4}},     // the same millisecond
        {{2000, 3}, 1.5, {2000, 4}},     // the wall clock is behind
        {{1500, full}, 1.0, {1501, 0}},  // a full counter moves to the next millisecond
        {{7, 1}, 0.0, {7, 2}},           // an unusable wall clock is never taken
        {{7, 1}, -5.0, {7, 2}},         {{7, 1}, inf, {7, 2}},
        {{7, 1}, nan, {7, 2}},          {{0, 0}, 0.0009, {0, 1}},  // below one millisecond
    };
    for (const auto& c : cases) {
        HybridClock clock = c.before;
        clock_tick(clock, c.now);
        EXPECT_EQ(clock, c.after) << c.before.ms << "." << c.before.counter << " at " << c.now;
    }
}

// Observing takes the later of clock and stamp, ms first and then the counter, so {9, 99} does not
// move {10, 5}. The device plays no part, and unlike a tick it may leave the clock unchanged.
TEST(SyncStore, ClockObserve) {
    const struct {
        HybridClock before;
        Stamp seen;
        HybridClock after;
    } cases[] = {
        {{10, 5}, {10, 4, device(9)}, {10, 5}},  // an equal ms with a smaller counter
        {{10, 5}, {10, 6, device(0)}, {10, 6}},
        {{10, 5}, {11, 0, device(9)}, {11, 0}},  // any device's later stamp
        {{10, 5}, {9, 99, device(9)}, {10, 5}},
    };
    for (const auto& c : cases) {
        HybridClock clock = c.before;
        clock_observe(clock, c.seen);
        EXPECT_EQ(clock, c.after);
    }
}

// The limit is the current time in milliseconds plus the allowed drift: 1000 s gives 1,000,000
// plus max_clock_drift_ms. A time that is not a number counts as 0, and a huge one stops at the
// largest 64-bit value, since a sum that wrapped round would turn into a small limit. Fractions
// are cut, so 1.0019 s is 1001 ms.
TEST(SyncStore, DriftLimit) {
    EXPECT_EQ(drift_limit_ms(1000.0), 1'000'000u + max_clock_drift_ms);
    EXPECT_EQ(drift_limit_ms(0.0), max_clock_drift_ms);
    EXPECT_EQ(drift_limit_ms(std::nan("")), max_clock_drift_ms);
    EXPECT_EQ(drift_limit_ms(1e300), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(now_millis(-1.0), 0u);
    EXPECT_EQ(now_millis(1.0019), 1001u);
}

}  // namespace
