/*
 * Checks the read queries of the sync store: the rows a peer lacks, object digests, lookups of
 * objects and keys, blob references with their clean-up, and the devices behind the rows of a
 * store file. Each test fills a scratch store of its own, in nearly all cases through put, which
 * applies rows as if they came from a peer at a fixed clock. Results are then compared with
 * expected lists, which also pins the order in which rows come back.
 */
#include "vobi-core/sync/sync_queries.hpp"

#include <set>

#include <sodium.h>

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_fields.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

// In seconds, while stamps count milliseconds, so this clock stands at 1'000'000 ms.
constexpr double now_s = 1000.0;
// One millisecond beyond the drift that is still accepted at now_s. The three numbers belong
// together: if now_s changes, the 1'000'000 has to follow or rows are no longer held back.
constexpr std::uint64_t far_ahead = 1'000'000 + max_clock_drift_ms + 1;

// Uses the normal way in for incoming rows instead of plain inserts, so the drift check and the
// comparison of stamps take place as well.
void put(SyncStore& s, const std::vector<Row>& rows) { ok(sync_apply_incoming(s, rows, now_s)); }

// Writes each row as device:seq, for example "2:10". The first byte is enough to name a device
// because the test devices differ there.
std::vector<std::string> seqs_of(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(std::to_string(r.stamp.device[0]) + ":" + std::to_string(r.seq));
    return out;
}

// A row is sent when its seq is above the number the peer has for that row's device, and a device
// absent from the vector counts as nothing seen. Held-back rows are sent too, such as 2:9 and
// 2:12. The order is by device and then by seq as a number, so 9 comes before 10.
TEST(SyncQueries, RowsForAPeerAreWhatItsVectorLacks) {
    ScratchStore s(device(1));
    put(s.store, {
                     cell("meeting", "1-a", "f1", 1, Stamp{5, 0, device(3)}, 1),
                     cell("meeting", "1-a", "f2", 2, Stamp{6, 0, device(3)}, 2),
                     cell("meeting", "1-b", "f1", 3, Stamp{7, 0, device(2)}, 11),
                     cell("meeting", "1-b", "f2", 4, Stamp{8, 0, device(2)}, 10),
                     cell("meeting", "1-b", "f3", 5, Stamp{far_ahead, 0, device(2)}, 12),  // held back
                     cell("meeting", "1-c", "f1", 6, Stamp{far_ahead, 0, device(2)}, 9),   // held back
                 });
    // Each vector entry has the highest seen seq and a digest. In the last case the peer has seq 1
    // of device 3, so 3:2 is still sent, whatever the digest says, and all of device 2 follows
    // from its absence.
    const struct {
        std::string_view name;
        VersionVector peer;
        std::vector<std::string> rows;
    } cases[] = {
        {"an empty vector gets everything", {}, {"2:9", "2:10", "2:11", "2:12", "3:1", "3:2"}},
        {"above the peer's seq", {{device(2), {10, {}}}}, {"2:11", "2:12", "3:1", "3:2"}},
        {"up to date", {{device(2), {12, {}}}, {device(3), {2, {}}}}, {}},
        {"digests are not looked at", {{device(3), {1, Digest16{9}}}}, {"2:9", "2:10", "2:11", "2:12", "3:2"}},
    };
    for (const auto& c : cases) {
        const PeerRows out = ok(sync_rows_for_peer(s.store, c.peer));
        EXPECT_EQ(seqs_of(out.rows), c.rows) << c.name;
        // The rows come with the store's own vector, not with the one the peer passed in.
        EXPECT_EQ(out.vector, ok(sync_read_vector(s.store))) << c.name;
    }
}

// A device can have a current and a held-back row with the same seq, here 4, so seq alone does not
// settle the order. The held row is put first to show that the order of arrival does not decide it
// either.
TEST(SyncQueries, AHeldBackRowFollowsTheCurrentOneOfTheSameSeq) {
    ScratchStore s;
    const Row current = cell("meeting", "1-a", "f", 1, Stamp{5, 0, device(2)}, 4);
    const Row held = cell("meeting", "1-a", "g", 2, Stamp{far_ahead, 0, device(2)}, 4);
    put(s.store, {held, current});
    const PeerRows out = ok(sync_rows_for_peer(s.store, {}));
    EXPECT_EQ(out.rows, (std::vector<Row>{current, held}));
}

TEST(SyncQueries, AStoredOriginOfTheWrongSizeIsNamed) {
    ScratchStore s;
    // Inserted with plain SQL because a Row cannot carry an origin of two bytes. The statement
    // names no columns, so it has to change together with the table.
    ASSERT_TRUE(s.store.db.exec("INSERT INTO rows VALUES ('m', 'o', 'f', '', 0, '1', 1, 0, x'0102', 1, NULL)"));
    auto out = sync_rows_for_peer(s.store, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "row origin");
}

// Two stores with different own devices and one differing value must agree on the digests. Peers
// can therefore compare objects without looking at the values.
TEST(SyncQueries, ObjectDigestsFollowStampsAndSeqsOnly) {
    const std::vector<Row> rows{
        cell("meeting", "1-a", "title", "x", Stamp{5, 0, device(2)}, 1),
        cell("meeting", "1-a", "take", "h", Stamp{5, 1, device(2)}, 2, RowType::blob),
        cell("person", "p", "prints", json::object(), Stamp{6, 0, device(3)}, 1, RowType::set, "k"),
    };
    ScratchStore a;
    ScratchStore b(device(5));
    put(a.store, rows);
    std::vector<Row> other_values = rows;
    other_values[0].value = "another value";
    put(b.store, other_values);
    const auto da = ok(sync_object_digests(a.store));
    EXPECT_EQ(da, ok(sync_object_digests(b.store)));
    ASSERT_EQ(da.size(), 2u);

    // The digest of one object: its [field,key,stamp,seq] texts, keys "" included.
    crypto_hash_sha256_state state;
    // Builds the digest by hand, so the text format is pinned byte for byte. Any change to it
    // makes stores of different builds disagree on every object.
    crypto_hash_sha256_init(&state);
    for (const std::size_t k : {1, 0}) {  // field order: take, title
        // For the first row this gives ["take","",stamp,2] without spaces. The field names hold
        // nothing that needs escaping, so plain quotes will do.
        std::string text = "[\"" + rows[k].id.field + "\",\"\",";
        write_stamp(text, rows[k].stamp);
        text += "," + std::to_string(rows[k].seq) + "]";
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    std::array<unsigned char, 32> full{};
    crypto_hash_sha256_final(&state, full.data());
    Digest16 want{};
    // The digest is the first 16 of the 32 bytes of the SHA-256.
    std::copy_n(full.begin(), 16, want.begin());
    EXPECT_EQ(da.at(ObjectKey{"meeting", "1-a"}), want);

    // A newer version of one cell changes its object's digest only.
    put(b.store, {cell("person", "p", "prints", nullptr, Stamp{7, 0, device(3)}, 2, RowType::set, "k")});
    const auto db2 = ok(sync_object_digests(b.store));
    EXPECT_EQ(db2.at(ObjectKey{"meeting", "1-a"}), da.at(ObjectKey{"meeting", "1-a"}));
    // The person still has a digest although its one print is gone, because removed cells keep
    // their stamp and seq.
    EXPECT_NE(db2.at(ObjectKey{"person", "p"}), da.at(ObjectKey{"person", "p"}));
}

TEST(SyncQueries, RowsObjectsAndKeys) {
    ScratchStore s;
    const Stamp t{5, 0, device(2)};
    put(s.store, {
                     cell("meeting", "1-b", "count", 1.0, t, 1),
                     cell("meeting", "1-a", "count", 1, t, 2),
                     cell("meeting", "1-a", "app", "Zoom", t, 3),
                     cell("person", "p2", "prints", json::object(), t, 4, RowType::set, "h2"),
                     cell("person", "p1", "prints", json::object(), t, 5, RowType::set, "h1"),
                     cell("person", "p1", "prints", nullptr, t, 6, RowType::set, "h0"),
                 });
    // In nlohmann::json 1 and 1.0 compare equal, yet each finds a different meeting here. The
    // match is thus made on the stored form and not on the number.
    EXPECT_EQ(ok(sync_objects_with_value(s.store, "meeting", "count", json(1))), std::vector<std::string>{"1-a"});
    EXPECT_EQ(ok(sync_objects_with_value(s.store, "meeting", "count", json(1.0))), std::vector<std::string>{"1-b"});
    EXPECT_EQ(ok(sync_list_objects(s.store, "meeting")), (std::vector<std::string>{"1-a", "1-b"}));
    // The print h0 has a null value and is not listed, unlike in the reference check below.
    EXPECT_EQ(ok(sync_list_keys(s.store)), (std::vector<std::string>{"h1", "h2"}));
    EXPECT_EQ(ok(sync_print_referenced(s.store, "h0")), true);  // removed prints still count
    EXPECT_EQ(ok(sync_print_referenced(s.store, "h9")), false);

    const std::vector<Row> rows =
        ok(sync_rows_of_objects(s.store, std::vector<ObjectKey>{{"person", "p1"}, {"none", "x"}, {"meeting", "1-a"}}));
    std::vector<std::string> fields;
    for (const Row& r : rows) fields.push_back(r.id.object + "/" + r.id.field + "/" + r.id.key);
    // Objects come back in the order they were asked for, with person before meeting, and within
    // each one the rows go by field and key. The unknown object adds nothing, and the removed
    // print h0 is included.
    EXPECT_EQ(fields, (std::vector<std::string>{"p1/prints/h0", "p1/prints/h1", "1-a/app/", "1-a/count/"}));
}

// Live take cells and live prints decide which blobs are needed. From that one set follow both the
// blobs still to be fetched and those that may be deleted.
TEST(SyncQueries, BlobReferencesAndTheirCollection) {
    ScratchStore s;
    const Stamp t{5, 0, device(2)};
    for (std::string_view bytes : {"take", "print", "gone print", "unnamed"})
        ASSERT_TRUE(sync_put_blob(s.store, bytes));
    const std::string take = blob_hash_hex("take");
    const std::string print = blob_hash_hex("print");
    const std::string gone = blob_hash_hex("gone print");
    const std::string absent = blob_hash_hex("never stored");
    put(s.store, {
                     cell("meeting", "1-a", "take", take, t, 1, RowType::blob),
                     cell("meeting", "1-b", "take", absent, t, 2, RowType::blob),
                     cell("meeting", "1-c", "take", 5, t, 3, RowType::blob),  // not a text: names nothing
                     cell("meeting", "1-d", "title", print, t, 4),            // a register names nothing
                     cell("person", "p", "prints", json::object(), t, 5, RowType::set, print),
                     cell("person", "p", "prints", nullptr, t, 6, RowType::set, gone),
                 });
    // A hash counts even when its blob is not stored, so absent is in the set. The removed print
    // is not, although sync_print_referenced would still report it.
    EXPECT_EQ(ok(sync_referenced_blob_hashes(s.store)), (HashSet{take, absent, print}));
    // Referenced but not stored: of the three hashes above, just the one never put.
    EXPECT_EQ(ok(sync_missing_blobs(s.store)), std::vector<std::string>{absent});
    const PrintBlobs prints = ok(sync_person_print_blobs(s.store));
    // Limited to the prints of people, so the take blob is not among them.
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(std::string(prints.at(print).begin(), prints.at(print).end()), "print");

    EXPECT_EQ(ok(sync_collect_blob_garbage(s.store)), 2u);  // the removed print's and the unnamed one
    EXPECT_EQ(ok(sync_blob_exists(s.store, take)), true);
    EXPECT_EQ(ok(sync_blob_exists(s.store, gone)), false);
    EXPECT_EQ(ok(sync_blob_get(s.store, print)), std::optional<std::string>{"print"});
    // A blob that is not there is an empty result and not an error.
    EXPECT_EQ(ok(sync_blob_get(s.store, gone)), std::nullopt);
}

TEST(SyncQueries, RowDevicesOfAStoreFile) {
    testkit::TempDir dir;
    // A file that does not exist gives nullopt, which differs from the answer for an unknown
    // object at the end of this test.
    EXPECT_EQ(store_row_devices(dir / "none.sqlite", "meeting", "1-a", std::nullopt), std::nullopt);
    ScratchStore s(device(1));
    // Both rows have seq 1, which does not clash because each device counts for itself.
    put(s.store, {
                     cell("meeting", "1-a", "startedAt", "t", Stamp{5, 0, device(2)}, 1),
                     cell("meeting", "1-a", "title", "x", Stamp{5, 0, device(3)}, 1),
                 });
    const auto start = store_row_devices(s.path, "meeting", "1-a", "startedAt");
    ASSERT_TRUE(start);
    // The first part is the device that owns the store, the second the writers of the matching
    // rows. With the field given, the title written by device 3 is not counted.
    EXPECT_EQ(*start, (RowDevices{device(1), {device(2)}}));
    const auto all = store_row_devices(s.path, "meeting", "1-a", std::nullopt);
    ASSERT_TRUE(all);
    // Compared as sets, so the order of the writers is left open.
    EXPECT_EQ(std::set(all->writers.begin(), all->writers.end()), (std::set<DeviceId>{device(2), device(3)}));
    EXPECT_EQ(store_row_devices(s.path, "meeting", "1-z", std::nullopt), (RowDevices{device(1), {}}));
}

}  // namespace
