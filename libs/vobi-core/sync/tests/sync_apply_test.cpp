#include "vobi-core/sync/sync_apply.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_queries.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

constexpr double now_s = 1000.0;  // the wall clock of these tests
constexpr std::uint64_t now_ms = 1'000'000;

ApplyOutcome incoming(SyncStore& store, std::vector<Row> rows, double now = now_s,
                      const std::optional<BatchSource>& source = std::nullopt) {
    auto outcome = sync_apply_incoming(store, rows, now, source);
    if (!outcome) {
        ADD_FAILURE() << outcome.error().message();
        return {};
    }
    return std::move(*outcome);
}

std::vector<Row> local(SyncStore& store, std::vector<LocalChange> changes, double now = now_s,
                       std::vector<std::string> blobs = {}) {
    auto rows = sync_apply_local(store, changes, now, blobs);
    if (!rows) {
        ADD_FAILURE() << rows.error().message();
        return {};
    }
    return std::move(*rows);
}

std::string clock_meta(const HybridClock& c) { return std::to_string(c.ms) + "." + std::to_string(c.counter); }

// Meta's own log and the own vector line, as one text.
std::string own_state(SyncStore& s) {
    return meta(s, "hlc") + " " + meta(s, "seq") + " " + meta(s, "digest") + " " +
           sql_lines(s.db,
                     "SELECT seq || ':' || hex(digest) FROM vector WHERE origin = x'" + encode_hex(s.device) + "'")
               .at(0);
}

TEST(SyncApplyIncoming, RowsTooFarAheadWaitWithoutMovingTheClock) {
    ScratchStore s;
    const Row ahead = cell("meeting", "1-a", "title", "late", Stamp{now_ms + max_clock_drift_ms + 1, 0, device(2)}, 1);
    const Row edge = cell("meeting", "1-a", "app", "edge", Stamp{now_ms + max_clock_drift_ms, 0, device(2)}, 2);
    ApplyOutcome out = incoming(s.store, {ahead, edge});
    EXPECT_EQ(out.quarantined, std::vector<Row>{ahead});
    EXPECT_EQ(out.applied, std::vector<Row>{edge});
    EXPECT_EQ(meta(s.store, "hlc"), std::to_string(now_ms + max_clock_drift_ms) + ".0");
    EXPECT_EQ(s.store.log.clock, (HybridClock{now_ms + max_clock_drift_ms, 0}));
    // Offered to peers while it waits.
    auto peer = sync_rows_for_peer(s.store, {});
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->rows.size(), 2u);
}

TEST(SyncApplyIncoming, HeldBackRowsAreAppliedOnceTheClockReachesThem) {
    ScratchStore s;
    const std::uint64_t at = now_ms + max_clock_drift_ms + 1;
    // Held back out of order, a tombstone of another object among them.
    const Row title = cell("meeting", "1-a", "title", "late", Stamp{at, 0, device(3)}, 7);
    const Row gone = cell("meeting", "1-b", "deleted", true, Stamp{at, 0, device(2)}, 4, RowType::tombstone);
    const Row old_b = cell("meeting", "1-b", "title", "old", Stamp{10, 0, device(2)}, 1);
    ApplyOutcome first = incoming(s.store, {old_b, title, gone});
    EXPECT_EQ(first.quarantined.size(), 2u);
    EXPECT_EQ(first.applied, std::vector<Row>{old_b});

    // One millisecond later still too early: nothing moves.
    ApplyOutcome early = incoming(s.store, {}, now_s + 0.0005);
    EXPECT_TRUE(early.applied.empty());
    // Once the wall clock has passed them, an apply (even of no rows) takes
    // them in, by origin and seq, and reports them like rows of its batch.
    ApplyOutcome later = incoming(s.store, {}, now_s + 0.001);
    EXPECT_EQ(later.applied, (std::vector<Row>{gone, title}));
    EXPECT_EQ(later.tombstoned, (std::vector<ObjectKey>{{"meeting", "1-b"}}));
    EXPECT_EQ(sql_lines(s.store.db, "SELECT count(*) FROM quarantine"), std::vector<std::string>{"0"});
    EXPECT_EQ(sql_lines(s.store.db, "SELECT object || '/' || field FROM rows ORDER BY object"),
              (std::vector<std::string>{"1-a/title", "1-b/deleted"}));
    EXPECT_EQ(s.store.log.clock, (HybridClock{at, 0}));
}

TEST(SyncApplyIncoming, HeldBackRowsAreReleasedAtTheirLimitWhereverTheirStampLies) {
    // The time column holds a stamp's bits as a signed number: stamps past
    // 2^63 read negative and are released only by a limit past 2^63 too.
    constexpr std::uint64_t past_signed = (std::uint64_t{1} << 63) + 5;
    struct Case {
        std::string_view name;
        double now;                           // of the apply that follows
        std::vector<std::uint64_t> released;  // ms of the rows it takes in
    };
    const std::uint64_t limit = now_ms + max_clock_drift_ms;
    const Case cases[] = {
        {"one ms early", now_s - 0.001, {}},
        {"at the limit", now_s, {limit}},
        {"a clock past 2^63", 1e19, {limit, limit + 1, past_signed}},
    };
    for (const Case& c : cases) {
        ScratchStore s;
        // Held back while the wall clock is 1 s behind this test's.
        const std::vector<Row> held = {
            cell("meeting", "1-a", "title", "at limit", Stamp{limit, 0, device(2)}, 1),
            cell("meeting", "1-a", "app", "past limit", Stamp{limit + 1, 0, device(2)}, 2),
            cell("meeting", "1-a", "event", "far", Stamp{past_signed, 0, device(2)}, 3),
        };
        ApplyOutcome first = incoming(s.store, held, now_s - 1);
        ASSERT_EQ(first.quarantined.size(), 3u) << c.name;
        ApplyOutcome later = incoming(s.store, {}, c.now);
        std::vector<std::uint64_t> got;
        for (const Row& r : later.applied) got.push_back(r.stamp.ms);
        EXPECT_EQ(got, c.released) << c.name;
        EXPECT_EQ(sql_lines(s.store.db, "SELECT count(*) FROM quarantine"),
                  std::vector<std::string>{std::to_string(3 - c.released.size())})
            << c.name;
    }
}

TEST(SyncApplyIncoming, AStoreMadeBeforeTheQuarantineIndexesGainsThemAndKeepsItsRows) {
    testkit::TempDir dir;
    const std::filesystem::path path = sync_store_path(dir.path());
    const std::uint64_t at = now_ms + max_clock_drift_ms + 1;
    const Row late = cell("meeting", "1-a", "title", "late", Stamp{at, 0, device(2)}, 1);
    {
        // The layout as it was: the same tables, no index on held-back rows.
        SyncStore old = open_store(path, device(1));
        ASSERT_EQ(incoming(old, {late}).quarantined.size(), 1u);
        ASSERT_TRUE(old.db.exec("DROP INDEX quarantine_time; DROP INDEX quarantine_origin"));
    }
    const std::string indexes =
        "SELECT name FROM sqlite_master WHERE tbl_name = 'quarantine' AND type = 'index' "
        "AND sql IS NOT NULL ORDER BY name";
    {
        auto db = kit::sql::Database::open(path);
        ASSERT_TRUE(db);
        ASSERT_EQ(sql_lines(*db, indexes), std::vector<std::string>{});
    }
    SyncStore store = open_store(path, device(1));
    EXPECT_EQ(sql_lines(store.db, indexes), (std::vector<std::string>{"quarantine_origin", "quarantine_time"}));
    EXPECT_EQ(sql_lines(store.db, "PRAGMA user_version"), std::vector<std::string>{"1"});
    // The apply finds released rows through the index, not by reading all.
    const std::vector<std::string> plan =
        sql_lines(store.db, "EXPLAIN QUERY PLAN SELECT kind FROM quarantine WHERE ms BETWEEN 0 AND 5");
    ASSERT_FALSE(plan.empty());
    EXPECT_NE(plan.back().find("quarantine_time"), std::string::npos) << plan.back();
    // The row held back in the old file is still there, and comes in on time.
    EXPECT_TRUE(incoming(store, {}).applied.empty());
    EXPECT_EQ(incoming(store, {}, now_s + 0.001).applied, std::vector<Row>{late});
}

TEST(SyncApplyIncoming, MergeOutcomes) {
    ScratchStore s;
    const Stamp t5{5, 0, device(2)};
    const Stamp t6{6, 0, device(2)};
    const Row stored = cell("meeting", "1-a", "title", "stored", t5, 1);
    ASSERT_EQ(incoming(s.store, {stored}).applied, std::vector<Row>{stored});

    // The same row again: nothing.
    EXPECT_EQ(incoming(s.store, {stored}), ApplyOutcome{});
    // An older version loses and is reported, not written.
    const Row older = cell("meeting", "1-a", "title", "older", Stamp{4, 0, device(3)}, 1);
    ApplyOutcome lost = incoming(s.store, {older});
    EXPECT_TRUE(lost.applied.empty());
    EXPECT_EQ(lost.contested, (std::vector<ContestedRows>{{older, stored}}));
    // A newer one wins and is reported the other way round.
    const Row newer = cell("meeting", "1-a", "title", "newer", t6, 2);
    ApplyOutcome won = incoming(s.store, {newer});
    EXPECT_EQ(won.applied, std::vector<Row>{newer});
    EXPECT_EQ(won.contested, (std::vector<ContestedRows>{{stored, newer}}));

    // A tombstone removes the rows before it in the batch; later rows of the
    // object are skipped, in this batch and the next.
    const Row app = cell("meeting", "1-a", "app", "Zoom", t6, 3);
    const Row tomb = cell("meeting", "1-a", "deleted", true, Stamp{7, 0, device(2)}, 4, RowType::tombstone);
    const Row after = cell("meeting", "1-a", "event", "x", Stamp{8, 0, device(2)}, 5);
    ApplyOutcome del = incoming(s.store, {app, tomb, after});
    EXPECT_EQ(del.applied, (std::vector<Row>{app, tomb}));
    EXPECT_EQ(del.skipped, 1u);
    EXPECT_EQ(incoming(s.store, {cell("meeting", "1-a", "event", "y", Stamp{9, 0, device(3)}, 1)}).skipped, 1u);
    EXPECT_EQ(sql_lines(s.store.db, "SELECT field FROM rows"), std::vector<std::string>{"deleted"});
}

TEST(SyncApplyIncoming, ADamagedStoredRowFailsTheWholeBatch) {
    ScratchStore s;
    ASSERT_TRUE(s.store.db.exec("INSERT INTO rows VALUES ('meeting', '1-b', 'title', '', 7, '1', 1, 0, x'" +
                                encode_hex(device(2)) + "', 1, NULL)"));
    const std::string before = own_state(s.store);
    const std::vector<Row> rows{cell("meeting", "1-a", "title", "fine", Stamp{5, 0, device(2)}, 2),
                                cell("meeting", "1-b", "title", "meets the damage", Stamp{6, 0, device(2)}, 3)};
    auto out = sync_apply_incoming(s.store, rows, now_s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "type 7");
    EXPECT_EQ(sql_lines(s.store.db, "SELECT object FROM rows"), std::vector<std::string>{"1-b"});
    EXPECT_EQ(own_state(s.store), before);
}

TEST(SyncApplyIncoming, IdsThatWouldNameAnotherFolderAreRefused) {
    ScratchStore s;
    const Stamp t{5, 0, device(2)};
    const std::vector<Row> rows{
        cell("meeting", "../escape", "title", "x", t, 1),
        cell("meeting", "", "title", "x", t, 2),
        cell("meeting", "a/b", "deleted", true, t, 3, RowType::tombstone),
        cell("meeting", "1-a", "title", "ok", t, std::uint64_t{1} << 63),  // a seq the column cannot hold
        cell("meeting", "1-a", "title", "ok", t, 5),
        cell("person", "../not-a-path", "name", "Ann", t, 6),  // only meeting ids name folders
    };
    ApplyOutcome out = incoming(s.store, rows);
    EXPECT_EQ(out.refused, 4u);
    EXPECT_EQ(out.applied, (std::vector<Row>{rows[4], rows[5]}));
    EXPECT_EQ(sql_lines(s.store.db, "SELECT object FROM rows ORDER BY object"),
              (std::vector<std::string>{"../not-a-path", "1-a"}));
}

TEST(SyncApplyIncoming, RowsOfOtherDevicesAreLoggedWithTheirPeer) {
    ScratchStore s(device(1));
    const BatchSource source{.peer = device(2), .support = s.dir.path()};
    const std::vector<Row> rows{
        cell("meeting", "1-a", "title", "by the peer", Stamp{5, 0, device(2)}, 1),
        cell("meeting", "1-b", "title", "relayed", Stamp{5, 0, device(3)}, 1),
        cell("meeting", "1-c", "title", "claims to be ours", Stamp{5, 0, device(1)}, 9),
        cell("meeting", "..", "title", "refused", Stamp{5, 0, device(2)}, 2),
    };
    ApplyOutcome out = incoming(s.store, rows, now_s, source);
    EXPECT_EQ(out.applied.size(), 3u);
    const std::string log = testkit::read_file(s.dir / "vobi.log");
    const std::string peer = encode_hex(device(2));
    EXPECT_NE(log.find("sync relayed rows own=1 peer=" + peer + " rows=2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("sync refused rows peer=" + peer + " rows=1\n"), std::string::npos) << log;

    // Rows from the sender alone leave no line.
    testkit::TempDir quiet;
    incoming(s.store, {cell("meeting", "1-d", "title", "x", Stamp{6, 0, device(2)}, 3)}, now_s,
             BatchSource{.peer = device(2), .support = quiet.path()});
    EXPECT_FALSE(std::filesystem::exists(quiet / "vobi.log"));
}

// Rows of this device's own that a peer gives back (the store lost them,
// put back from an older copy) go on the own log under seqs past it and past
// the seq the peer held them under, so that every peer whose view lies below
// is sent them. The same version again, or an older one, leaves the log.
TEST(SyncApplyIncoming, OwnRowsAPeerGivesBackGoOnTheLogPastTheSeqTheyHad) {
    const struct {
        std::string_view name;
        std::uint64_t log;  // own rows written first
        std::string object;
        Stamp stamp;
        std::uint64_t held_under;
        std::optional<std::uint64_t> stored_under;  // none: the log stays
    } cases[] = {
        {"lost, held past the log", 1, "1-lost", Stamp{now_ms - 5, 0, device(1)}, 7, 8},
        {"lost, held under a seq the log used again", 3, "1-lost", Stamp{now_ms - 5, 0, device(1)}, 2, 4},
        {"the version held here", 1, "1-own-0", Stamp{now_ms, 0, device(1)}, 1, std::nullopt},
        {"older than the version held here", 1, "1-own-0", Stamp{now_ms - 5, 0, device(1)}, 9, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchStore s(device(1));
        for (std::uint64_t i = 0; i < c.log; ++i) {
            local(s.store, {change("meeting", "1-own-" + std::to_string(i), "title", "mine")}, now_s + double(i));
        }
        const std::string before = own_state(s.store);
        const Digest16 chain = s.store.log.digest;
        incoming(s.store, {cell("meeting", c.object, "title", "given back", c.stamp, c.held_under)});
        if (!c.stored_under) {
            EXPECT_EQ(own_state(s.store), before);
            continue;
        }
        const std::optional<Row> stored = ok(sync_get_row(s.store.db, RowId{"meeting", c.object, "title", ""}));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->seq, *c.stored_under);
        const Digest16 after = row_log_digest(chain, *stored);
        EXPECT_EQ(meta(s.store, "seq"), std::to_string(*c.stored_under));
        EXPECT_EQ(meta(s.store, "digest"), encode_hex(after));
        EXPECT_EQ(ok(sync_read_vector(s.store)).at(device(1)), (VersionEntry{*c.stored_under, after}));
        EXPECT_EQ(s.store.log.seq, *c.stored_under);
        const std::vector<Row> next = local(s.store, {change("meeting", "1-own-0", "app", "x")}, now_s + 10);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next[0].seq, *c.stored_under + 1);
        EXPECT_EQ(s.store.log.digest, row_log_digest(after, next[0]));
    }
}

// A version held here that comes again under a later seq was renumbered by
// its origin (its store was put back from an older copy): it is held under
// the later seq. The first one past this store's line for the origin takes
// along the origin's rows held under seqs up to the line, which the origin
// did not send again (it lost them): a peer that met the origin after the
// put-back holds other rows under those seqs. Other origins stay.
TEST(SyncApplyIncoming, AVersionHeldAgainUnderALaterSeqMovesAsItsOriginRenumbered) {
    const Stamp one{now_ms - 30, 0, device(2)};
    const Stamp two{now_ms - 20, 0, device(2)};
    const Stamp three{now_ms - 10, 0, device(2)};
    const struct {
        std::string_view name;
        std::uint64_t line;  // this store's vector line for the origin
        std::vector<Row> again;
        std::vector<std::string> seqs;  // "object seq", by object
    } cases[] = {
        {"past the line", 3, {cell("meeting", "1-a", "title", "a", one, 10)}, {"1-a 10", "1-b 10", "1-c 10", "1-d 2"}},
        {"past the line, then another one",
         3,
         {cell("meeting", "1-a", "title", "a", one, 10), cell("meeting", "1-b", "title", "b", two, 11)},
         {"1-a 10", "1-b 11", "1-c 10", "1-d 2"}},
        {"within the line", 20, {cell("meeting", "1-a", "title", "a", one, 10)}, {"1-a 10", "1-b 2", "1-c 3", "1-d 2"}},
        {"under an earlier seq",
         3,
         {cell("meeting", "1-c", "title", "c", three, 1)},
         {"1-a 1", "1-b 2", "1-c 3", "1-d 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchStore s(device(1));
        incoming(s.store, {cell("meeting", "1-a", "title", "a", one, 1), cell("meeting", "1-b", "title", "b", two, 2),
                           cell("meeting", "1-c", "title", "c", three, 3),
                           cell("meeting", "1-d", "title", "d", Stamp{now_ms - 10, 0, device(3)}, 2)});
        ASSERT_TRUE(sync_update_vector(s.store, {{device(2), {c.line, Digest16{2}}}, {device(3), {2, Digest16{3}}}}));
        incoming(s.store, c.again);
        EXPECT_EQ(sql_lines(s.store.db, "SELECT object || ' ' || seq FROM rows ORDER BY object"), c.seqs);
        EXPECT_EQ(ok(sync_read_vector(s.store)).at(device(2)).seq, c.line);
    }
}

TEST(SyncApplyIncoming, ACellThatNoLongerNamesABlobLetsItGo) {
    ScratchStore s;
    auto old_hash = sync_put_blob(s.store, "old take");
    auto new_hash = sync_put_blob(s.store, "new take");
    ASSERT_TRUE(old_hash && new_hash);
    incoming(s.store, {cell("meeting", "1-a", "take", *old_hash, Stamp{5, 0, device(2)}, 1, RowType::blob)});
    incoming(s.store, {cell("meeting", "1-a", "take", *new_hash, Stamp{6, 0, device(2)}, 2, RowType::blob)});
    EXPECT_EQ(sync_blob_exists(s.store, *old_hash), false);
    EXPECT_EQ(sync_blob_exists(s.store, *new_hash), true);
}

TEST(SyncApplyLocal, WhatAChangeWrites) {
    const Stamp stored_at{now_ms - 10, 0, device(2)};  // another device's rows: they leave the own seq alone
    const Row text = cell("meeting", "1-a", "title", "same", stored_at, 1);
    const Row one = cell("meeting", "1-a", "count", 1, stored_at, 1);
    const Row top = cell("person", "p", "lastHeard", 5.0, stored_at, 1, RowType::max);
    const Row future = cell("meeting", "1-a", "title", "from the future", Stamp{now_ms + 100'000, 0, device(2)}, 1);
    const struct {
        std::string_view name;
        std::optional<Row> stored;
        LocalChange change;
        bool writes;
        bool ticks;
    } cases[] = {
        {"new cell", std::nullopt, change("meeting", "1-a", "title", "new"), true, true},
        {"equal value", text, change("meeting", "1-a", "title", "same"), false, false},
        {"equal value of another type", text, change("meeting", "1-a", "title", "same", RowType::set), true, true},
        {"1.0 is not 1", one, change("meeting", "1-a", "count", 1.0), true, true},
        {"a smaller max", top, change("person", "p", "lastHeard", 4.0, RowType::max), false, true},
        {"a greater max", top, change("person", "p", "lastHeard", 6.0, RowType::max), true, true},
        {"a stored stamp ahead of the clock", future, change("meeting", "1-a", "title", "now"), false, true},
    };
    for (const auto& c : cases) {
        ScratchStore s;
        if (c.stored) {
            ASSERT_TRUE(sync_put_row(s.store.db, RowTable::rows, *c.stored)) << c.name;
        }
        const HybridClock before = s.store.log.clock;
        const std::vector<Row> written = local(s.store, {c.change});
        EXPECT_EQ(written.size(), c.writes ? 1u : 0u) << c.name;
        EXPECT_EQ(s.store.log.clock != before, c.ticks) << c.name;
        EXPECT_EQ(meta(s.store, "hlc"), clock_meta(s.store.log.clock)) << c.name;
        EXPECT_EQ(s.store.log.seq, c.writes ? 1u : 0u) << c.name;
    }
}

TEST(SyncApplyLocal, AChangeWithoutPrevGetsTheStampItReplaces) {
    ScratchStore s;
    const std::vector<Row> first = local(s.store, {change("meeting", "1-a", "voice/Speaker 1/person", "P1")});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].prev, std::nullopt);  // nothing replaced

    const std::vector<Row> second =
        local(s.store, {change("meeting", "1-a", "voice/Speaker 1/person", "P2")}, now_s + 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].prev, first[0].stamp);

    LocalChange given = change("meeting", "1-a", "voice/Speaker 1/person", "P3");
    given.prev = Stamp{1, 2, device(9)};
    const std::vector<Row> third = local(s.store, {given}, now_s + 2);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].prev, given.prev);
    auto stored = sync_get_row(s.store.db, given.id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->prev, given.prev);
}

TEST(SyncApplyLocal, RowsAreChainedIntoTheOwnLog) {
    ScratchStore s(device(4));
    const std::vector<Row> rows =
        local(s.store, {change("meeting", "1-a", "title", "a"), change("meeting", "1-a", "title", "b"),
                        change("meeting", "1-a", "deleted", true, RowType::tombstone),
                        change("meeting", "1-a", "title", "after")});
    ASSERT_EQ(rows.size(), 3u);  // the change after the tombstone is dropped
    Digest16 digest{};
    for (std::size_t k = 0; k < rows.size(); ++k) {
        EXPECT_EQ(rows[k].seq, k + 1);
        EXPECT_EQ(rows[k].stamp.device, device(4));
        digest = row_log_digest(digest, rows[k]);
    }
    // A later change of one cell in the same list wins over the earlier one.
    EXPECT_LT(rows[0].stamp, rows[1].stamp);
    // Three ticks in one millisecond; the dropped change does not tick.
    EXPECT_EQ(s.store.log, (OwnLog{HybridClock{now_ms, 2}, 3, digest}));
    EXPECT_EQ(meta(s.store, "digest"), encode_hex(digest));
    auto vector = sync_read_vector(s.store);
    ASSERT_TRUE(vector);
    EXPECT_EQ(vector->at(device(4)), (VersionEntry{3, digest}));
    EXPECT_EQ(sql_lines(s.store.db, "SELECT field FROM rows"), std::vector<std::string>{"deleted"});
}

TEST(SyncApplyLocal, AFailedWriteLeavesTheStoreAndTheHandleAsTheyWere) {
    ScratchStore s;
    local(s.store, {change("meeting", "1-a", "title", "kept")});
    // A real failure of SQLite in the middle of the list.
    ASSERT_TRUE(
        s.store.db.exec("CREATE TRIGGER refuse BEFORE INSERT ON rows WHEN NEW.object = '1-boom' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const std::string before = own_state(s.store);
    const OwnLog handle = s.store.log;
    const std::vector<LocalChange> changes{change("meeting", "1-b", "title", "first"),
                                           change("meeting", "1-b", "take", blob_hash_hex("take text"), RowType::blob),
                                           change("meeting", "1-boom", "title", "fails")};
    const std::vector<std::string> blobs{"take text"};
    auto failed = sync_apply_local(s.store, changes, now_s + 5, blobs);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("refused"), std::string::npos) << failed.error().message();
    EXPECT_EQ(own_state(s.store), before);
    EXPECT_EQ(s.store.log, handle);
    EXPECT_EQ(sql_lines(s.store.db, "SELECT object FROM rows"), std::vector<std::string>{"1-a"});
    EXPECT_EQ(sql_lines(s.store.db, "SELECT count(*) FROM blobs"), std::vector<std::string>{"0"});

    // The next write goes on from the last committed row.
    const std::vector<Row> next = local(s.store, {changes[0], changes[1]}, now_s + 6, blobs);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].seq, 2u);
    EXPECT_EQ(ok(sync_blob_get(s.store, blob_hash_hex("take text"))), std::optional<std::string>{"take text"});
}

TEST(SyncVector, MergeRules) {
    const DeviceId own = device(1);
    const Digest16 d1{1};
    const Digest16 d2{2};
    const struct {
        std::string_view name;
        VersionVector stored;
        VersionVector given;
        VersionEntry own_log;
        VersionVector merged;
        std::vector<DeviceId> disagreeing;
    } cases[] = {
        {"a new origin is taken", {}, {{device(2), {3, d1}}}, {}, {{device(2), {3, d1}}}, {}},
        {"a greater seq replaces", {{device(2), {3, d1}}}, {{device(2), {4, d2}}}, {}, {{device(2), {4, d2}}}, {}},
        {"a smaller seq changes nothing",
         {{device(2), {4, d1}}},
         {{device(2), {3, d2}}},
         {},
         {{device(2), {4, d1}}},
         {}},
        {"same seq, same digest", {{device(2), {4, d1}}}, {{device(2), {4, d1}}}, {}, {{device(2), {4, d1}}}, {}},
        {"same seq, other digest",
         {{device(2), {4, d1}}},
         {{device(2), {4, d2}}},
         {},
         {{device(2), {4, d1}}},
         {device(2)}},
        {"seq 0 never disagrees", {{device(2), {0, d1}}}, {{device(2), {0, d2}}}, {}, {{device(2), {0, d1}}}, {}},
        {"the own line is never taken", {{own, {2, d1}}}, {{own, {1, d2}}}, {2, d1}, {{own, {2, d1}}}, {}},
        {"a peer ahead on the own log",
         {{own, {2, d1}}},
         {{own, {5, d2}}, {device(3), {4, d2}}, {device(2), {1, d1}}},
         {2, d1},
         {{own, {2, d1}}, {device(2), {1, d1}}, {device(3), {4, d2}}},
         {own}},
        {"the own log elsewhere under the same seq",
         {{device(2), {4, d1}}},
         {{own, {2, d2}}, {device(2), {4, d2}}},
         {2, d1},
         {{device(2), {4, d1}}},
         {own, device(2)}},
    };
    for (const auto& c : cases) {
        const VectorMerge m = merge_version_vectors(c.stored, c.given, own, c.own_log);
        EXPECT_EQ(m.merged, c.merged) << c.name;
        EXPECT_EQ(m.disagreeing, c.disagreeing) << c.name;
    }
}

// "object seq" of each own row, by seq.
std::vector<std::string> own_rows(SyncStore& store) {
    std::vector<std::string> out;
    for (const Row& r : ok(sync_rows_for_peer(store, {})).rows) {
        if (r.stamp.device == store.device) out.push_back(r.id.object + " " + std::to_string(r.seq));
    }
    return out;
}

// A peer whose view of this device's log is no state the log had (the store
// was put back from an older copy) gets the own rows under seqs past both,
// in their old order. Views the log had, its current one and earlier ones,
// change nothing.
TEST(SyncVector, APeerViewTheOwnLogNeverHadGetsTheOwnRowsPastIt) {
    constexpr std::uint64_t column_max = std::numeric_limits<std::int64_t>::max();
    const Digest16 theirs{7};
    const Digest16 first_head{0xF1};  // stands for the log's digest after its first row
    const Digest16 last_head{0xF2};   // ... and after its second
    const struct {
        std::string_view name;
        std::optional<VersionEntry> view;  // none: no line for this device
        bool renumbered;
        bool asks_back;  // the view lies behind the log
    } cases[] = {
        {"no line for this device", std::nullopt, false, false},
        {"the log as it is", VersionEntry{2, last_head}, false, false},
        {"an earlier state of the log", VersionEntry{1, first_head}, false, false},
        {"an earlier seq after other rows", VersionEntry{1, theirs}, true, true},
        {"the same seq after other rows", VersionEntry{2, theirs}, true, false},
        {"a greater seq", VersionEntry{9, theirs}, true, false},
        {"no room past its seq", VersionEntry{column_max - 1, theirs}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchStore s(device(1));
        local(s.store, {change("meeting", "1-b", "title", "b")});
        const Digest16 first = s.store.log.digest;
        local(s.store, {change("meeting", "1-a", "title", "a")}, now_s + 1);
        const Digest16 last = s.store.log.digest;
        incoming(s.store, {cell("meeting", "1-c", "title", "c", Stamp{now_ms, 0, device(2)}, 4)});
        VersionVector peer{{device(2), {4, Digest16{1}}}};
        std::optional<VersionEntry> view = c.view;
        if (view && view->digest == first_head) view->digest = first;
        if (view && view->digest == last_head) view->digest = last;
        if (view) peer[device(1)] = *view;

        const auto result = ok(sync_resume_own_log(s.store, peer));
        if (!c.renumbered) {
            EXPECT_EQ(result, std::nullopt);
            EXPECT_EQ(own_rows(s.store), (std::vector<std::string>{"1-b 1", "1-a 2"}));
            EXPECT_EQ(meta(s.store, "seq"), "2");
            EXPECT_EQ(meta(s.store, "ask_own_rows"), "<none>");
            continue;
        }
        EXPECT_EQ(result, std::optional<std::size_t>{2});
        const std::uint64_t base = std::max<std::uint64_t>(view->seq, 2);
        EXPECT_EQ(own_rows(s.store),
                  (std::vector<std::string>{"1-b " + std::to_string(base + 1), "1-a " + std::to_string(base + 2)}));
        const std::vector<Row> sent = ok(sync_rows_for_peer(s.store, peer)).rows;
        ASSERT_EQ(sent.size(), 2u);  // the peer's own row stays under the seq it had
        Digest16 chain = view->seq >= 2 ? theirs : last;
        for (const Row& r : sent) chain = row_log_digest(chain, r);
        EXPECT_EQ(meta(s.store, "seq"), std::to_string(base + 2));
        EXPECT_EQ(meta(s.store, "digest"), encode_hex(chain));
        EXPECT_EQ(ok(sync_read_vector(s.store)).at(device(1)), (VersionEntry{base + 2, chain}));
        EXPECT_EQ(meta(s.store, "ask_own_rows"), c.asks_back ? "1" : "<none>");
        // Once: the same view, now a head of the log, asks for nothing more.
        EXPECT_EQ(ok(sync_resume_own_log(s.store, peer)), std::nullopt);
        const std::vector<Row> next = local(s.store, {change("meeting", "1-a", "title", "a2")}, now_s + 2);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next[0].seq, base + 3);
        EXPECT_EQ(s.store.log.digest, row_log_digest(chain, next[0]));
        EXPECT_EQ(ok(sync_resume_own_log(s.store, peer)), std::nullopt);
    }
}

// A store reopened keeps its heads: an earlier state of the log is told
// from one it never had after a reopen too, and a store that kept no heads
// yet starts them at its current state, taking older views as they stand.
TEST(SyncVector, TheHeadsOfTheOwnLogOutliveTheHandle) {
    ScratchStore s(device(1));
    local(s.store, {change("meeting", "1-a", "title", "a")});
    const VersionEntry first{1, s.store.log.digest};
    local(s.store, {change("meeting", "1-b", "title", "b")}, now_s + 1);
    local(s.store, {change("meeting", "1-c", "title", "c")}, now_s + 2);
    {
        SyncStore again = s.reopen(device(1));
        EXPECT_EQ(ok(sync_resume_own_log(again, {{device(1), first}})), std::nullopt);
        ASSERT_TRUE(again.db.exec("DELETE FROM own_heads"));
    }
    SyncStore upgraded = s.reopen(device(1));
    EXPECT_EQ(ok(sync_resume_own_log(upgraded, {{device(1), VersionEntry{1, Digest16{7}}}})), std::nullopt);
    EXPECT_EQ(ok(sync_resume_own_log(upgraded, {{device(1), VersionEntry{3, Digest16{7}}}})),
              std::optional<std::size_t>{3});
}

// Found only in the vector at a session's end: the own rows are renumbered
// the same way for the next session, this device is reported, and the own
// rows the peer holds are asked back, since its rows of the session have
// been sent.
TEST(SyncVector, APeerAheadOnTheOwnLogInItsVectorRenumbersTheOwnRows) {
    ScratchStore s(device(1));
    local(s.store, {change("meeting", "1-a", "title", "a")});
    const Digest16 theirs{7};
    auto flagged = sync_update_vector(s.store, VersionVector{{device(1), {9, theirs}}, {device(2), {3, Digest16{1}}}});
    ASSERT_TRUE(flagged) << flagged.error().message();
    EXPECT_EQ(*flagged, std::vector<DeviceId>{device(1)});
    EXPECT_EQ(own_rows(s.store), std::vector<std::string>{"1-a 10"});
    const std::vector<Row> renumbered = ok(sync_rows_for_peer(s.store, {})).rows;
    ASSERT_EQ(renumbered.size(), 1u);
    const Digest16 chain = row_log_digest(theirs, renumbered[0]);
    EXPECT_EQ(meta(s.store, "seq"), "10");
    EXPECT_EQ(meta(s.store, "digest"), encode_hex(chain));
    auto vector = sync_read_vector(s.store);
    ASSERT_TRUE(vector);
    EXPECT_EQ(*vector, (VersionVector{{device(1), {10, chain}}, {device(2), {3, Digest16{1}}}}));
    EXPECT_EQ(meta(s.store, "ask_own_rows"), "1");
    const std::vector<Row> next = local(s.store, {change("meeting", "1-a", "title", "b")}, now_s + 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].seq, 11u);
    EXPECT_EQ(s.store.log.digest, row_log_digest(chain, next[0]));
}

TEST(SyncBlobs, PutsAreNamedByTheirHash) {
    ScratchStore s;
    auto hash = sync_put_blob(s.store, "bytes");
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, blob_hash_hex("bytes"));
    std::string upper = *hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string big(max_peer_blob_bytes + 1, 'x');
    const struct {
        std::string_view name;
        std::string hash;
        std::string_view bytes;
        bool stored;
    } cases[] = {
        {"matching", blob_hash_hex("other"), "other", true}, {"uppercase hash", blob_hash_hex("upper"), "upper", true},
        {"hash in capitals", upper, "bytes", false},         {"wrong bytes", blob_hash_hex("one"), "two", false},
        {"over the cap", blob_hash_hex(big), big, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sync_put_blob_matching(s.store, c.hash, c.bytes), c.stored) << c.name;
    }
    EXPECT_EQ(sql_lines(s.store.db, "SELECT count(*) FROM blobs"), std::vector<std::string>{"3"});
}

}  // namespace
