/*
 * Tests the layer that maps sync rows to SQLite tables and the rules that read meaning from a row.
 * Some tests go through sync_put_row and its companions, while others insert raw SQL to reach
 * states that a normal write would not produce. The rest need no database: they check the type of
 * a cell, the text and chain of its digest, whether a write drops a blob, and the lookups over a
 * meeting's rows. Each test that needs a store makes its own.
 */
#include "vobi-core/sync/sync_row_table.hpp"

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/records/hex_text.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

// The type depends on the pair, not on the field alone: links is a set for a person but a register
// for a library, and dictionary is the reverse. Matching is case sensitive, so lastheard misses
// the max rule and falls back to register, as other unlisted fields do.
TEST(SyncRowTable, TypeFollowsKindAndField) {
    const struct {
        std::string_view kind, field;
        RowType type;
    } cases[] = {
        {"meeting", "deleted", RowType::tombstone},
        {"device", "deleted", RowType::tombstone},
        {"person", "links", RowType::set},
        {"person", "prints", RowType::set},
        {"person", "lastHeard", RowType::max},
        {"person", "lastheard", RowType::register_},
        {"person", "dictionary", RowType::register_},
        {"person", "name", RowType::register_},
        {"meeting", "take", RowType::blob},
        {"meeting", "voice_prints", RowType::blob},
        {"meeting", "notes/versions", RowType::set},
        {"meeting", "notes/conflicts", RowType::set},
        {"meeting", "prints", RowType::register_},
        {"library", "dictionary", RowType::set},
        {"library", "forgotten", RowType::set},
        {"library", "same_as", RowType::set},
        {"library", "links", RowType::register_},
        {"library", "name", RowType::register_},
    };
    for (const auto& c : cases) EXPECT_EQ(row_type_of(c.kind, c.field), c.type) << c.kind << " " << c.field;
}

// The digest text is a JSON array of id, type name, value, stamp and sequence number without
// spaces. Devices can only agree on a digest if they produce the same bytes, so a change in layout
// breaks the chain.
TEST(SyncRowTable, DigestTextAndChain) {
    Row r = cell("meeting", "m1", "title", "Hello", Stamp{1000, 0, DeviceId{}}, 1);
    const std::string text = row_digest_text(r);
    EXPECT_EQ(text, R"([{"kind":"meeting","object":"m1","field":"title"},"register","Hello",{"ms":1000,"counter":0,)"
                    R"("device":")" +
                        std::string(64, '0') + R"("},1])");
    // The 32-byte device id gives 64 hex digits and the rest of this text is 107 bytes, 171
    // together.
    EXPECT_EQ(text.size(), 171u);
    // The key member is left out while the key is empty, as in the text above, and comes last in
    // the id once it is set.
    r.id.key = "a";
    EXPECT_NE(row_digest_text(r).find(R"("field":"title","key":"a"})"), std::string::npos);

    // Values: sorted members, floats in their shortest form, control
    // characters escaped, "/" and non-ASCII as they are.
    r.value = json::parse(R"({"b":[1.0,0.1,-2],"a":"x/\u00e9\u0001\n"})");
    EXPECT_NE(row_digest_text(r).find(R"({"a":"x/é\u0001\n","b":[1.0,0.1,-2]})"), std::string::npos);

    const Digest16 zero{};
    // prev is not part of the digest, so two rows that differ only there hash alike, whereas the
    // sequence number does count.
    Row with_prev = r;
    with_prev.prev = Stamp{1, 2, device(3)};
    EXPECT_EQ(row_log_digest(zero, r), row_log_digest(zero, with_prev));
    Row next_seq = r;
    next_seq.seq = 2;
    EXPECT_NE(row_log_digest(zero, r), row_log_digest(zero, next_seq));
    // The digest so far is an input too: adding the same row a second time gives another result,
    // so the chain depends on what came before.
    EXPECT_NE(row_log_digest(zero, r), row_log_digest(row_log_digest(zero, r), r));
}

// A row that cannot be decoded must give an error that names the bad part, not a row with
// defaults. The inserts bypass sync_put_row because they need column values that a Row could not
// hold, such as a two-byte device id.
TEST(SyncRowTable, StoredRowsReadBackOrNameTheirFault) {
    ScratchStore s;
    const std::string dev = encode_hex(device(1));
    const struct {
        std::string_view name;
        std::string values;  // the eleven columns as SQL
        std::string error;   // empty: reads
    } cases[] = {
        {"plain", "'m', 'o', 'f', '', 0, '\"x\"', 5, 7, x'" + dev + "', 3, NULL", ""},
        {"with prev", "'m', 'o', 'f', 'k', 2, 'null', 5, 7, x'" + dev + "', 3, '1000.3." + dev + "'", ""},
        {"type 5", "'m', 'o', 'f', '', 5, '1', 5, 7, x'" + dev + "', 3, NULL", "type 5"},
        {"short device", "'m', 'o', 'f', '', 0, '1', 5, 7, x'0101', 3, NULL", "device id"},
        {"prev of two parts", "'m', 'o', 'f', '', 0, '1', 5, 7, x'" + dev + "', 3, '1.2'", "prev 1.2"},
        {"value not JSON", "'m', 'o', 'f', '', 0, '{\"a\":', 5, 7, x'" + dev + "', 3, NULL", " at line 1 column"},
        {"value with trailing text", "'m', 'o', 'f', '', 0, '1 2', 5, 7, x'" + dev + "', 3, NULL", " at line 1 column"},
    };
    for (const auto& c : cases) {
        // Leaves one row per case, so the first read meets the row under test and a second read
        // meets the end.
        ASSERT_TRUE(s.store.db.exec("DELETE FROM rows"));
        ASSERT_TRUE(s.store.db.exec("INSERT INTO rows VALUES (" + c.values + ")")) << c.name;
        auto st = s.store.db.prepare("SELECT " + std::string(row_columns) + " FROM rows");
        ASSERT_TRUE(st);
        auto row = read_row_line(*st);
        if (c.error.empty()) {
            ASSERT_TRUE(row) << c.name << ": " << row.error().message();
            // The result has two levels: the outer one tells whether reading worked, the inner one
            // whether there was a row. The end of the rows is therefore a success with an empty
            // inner value.
            ASSERT_TRUE(*row);
            EXPECT_EQ((*row)->stamp, (Stamp{5, 7, device(1)}));
            auto end = read_row_line(*st);
            ASSERT_TRUE(end);
            EXPECT_FALSE(*end);
        } else {
            ASSERT_FALSE(row) << c.name;
            EXPECT_EQ(row.error().kind(), StoreErrorKind::Message);
            EXPECT_NE(row.error().message().find(c.error), std::string::npos)
                << c.name << ": " << row.error().message();
        }
    }
}

TEST(SyncRowTable, PutGetAndDelete) {
    ScratchStore s;
    kit::sql::Database& db = s.store.db;
    const Stamp a{10, 0, device(2)};
    const Stamp b{11, 0, device(2)};
    Row r = cell("meeting", "1-a", "title", "one", a, 1);
    r.prev = Stamp{1000, 3, device(1)};
    // The count returned is the number of rows written, which is how a skipped duplicate shows up
    // further down.
    ASSERT_EQ(sync_put_row(db, RowTable::rows, r), 1);
    auto got = sync_get_row(db, r.id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, r);
    // prev is stored as text: milliseconds, counter and device id in hex, joined by dots.
    EXPECT_EQ(sql_lines(db, "SELECT prev FROM rows"), std::vector<std::string>{"1000.3." + encode_hex(device(1))});

    Row second = cell("meeting", "1-a", "title", "two", b, 2);
    // Same id, so the stored row is replaced as a whole. This row has no prev, and the old one
    // must not survive in the column.
    ASSERT_TRUE(sync_put_row(db, RowTable::rows, second));
    EXPECT_EQ(sql_lines(db, "SELECT value, prev FROM rows"), std::vector<std::string>{"\"two\"|NULL"});

    // Quarantine keeps one version per stamp.
    ASSERT_EQ(sync_put_row(db, RowTable::quarantine, r), 1);
    // An equal stamp adds nothing and returns 0. The next row has the same id but stamp 11 instead
    // of 10, so it is kept beside the first and the table holds two.
    ASSERT_EQ(sync_put_row(db, RowTable::quarantine, r), 0);
    ASSERT_EQ(sync_put_row(db, RowTable::quarantine, second), 1);
    EXPECT_EQ(sql_lines(db, "SELECT count(*) FROM quarantine"), std::vector<std::string>{"2"});

    EXPECT_EQ(sync_object_deleted(db, "meeting", "1-a"), false);
    ASSERT_TRUE(sync_put_row(db, RowTable::rows, cell("meeting", "1-a", "deleted", 5, b, 3, RowType::tombstone)));
    // A second meeting that shows the delete below is limited to one object.
    ASSERT_TRUE(sync_put_row(db, RowTable::rows, cell("meeting", "1-b", "title", "kept", b, 4)));
    EXPECT_EQ(sync_object_deleted(db, "meeting", "1-a"), true);  // whatever the tombstone's value
    // Removes the object's cells and both of its quarantined versions but keeps the tombstone,
    // since without that row the object would no longer count as deleted.
    ASSERT_TRUE(sync_delete_object_rows(db, "meeting", "1-a"));
    EXPECT_EQ(sql_lines(db, "SELECT object, field FROM rows ORDER BY object"),
              (std::vector<std::string>{"1-a|deleted", "1-b|title"}));
    EXPECT_EQ(sql_lines(db, "SELECT count(*) FROM quarantine"), std::vector<std::string>{"0"});
    auto gone = sync_get_row(db, RowId{"meeting", "1-a", "title", ""});
    // A missing row is a success with an empty value, not an error.
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

// Tells from the stored row and the incoming one whether the write takes away a reference to a
// blob. A tombstone answers true whatever is stored, even nothing. Other writes do so only when
// the stored cell referred to a blob and the new one no longer does: h over h is false, g or null
// over h is true.
TEST(SyncRowTable, WhenAWriteDropsABlob) {
    const Stamp t{1, 0, device(1)};
    const Row take_h = cell("meeting", "m", "take", "h", t, 1, RowType::blob);
    const Row take_g = cell("meeting", "m", "take", "g", t, 1, RowType::blob);
    const Row take_null = cell("meeting", "m", "take", nullptr, t, 1, RowType::blob);
    const Row print_h = cell("person", "p", "prints", json::object(), t, 1, RowType::set, "h");
    // The key h stays the same in both print rows; only the value turning null marks the print as
    // removed.
    const Row print_gone = cell("person", "p", "prints", nullptr, t, 1, RowType::set, "h");
    const Row title = cell("meeting", "m", "title", "h", t, 1);
    const Row tomb = cell("meeting", "m", "deleted", true, t, 1, RowType::tombstone);
    const struct {
        std::string_view name;
        std::optional<Row> stored;
        const Row& incoming;
        bool drops;
    } cases[] = {
        {"first write", std::nullopt, take_h, false},
        {"first tombstone", std::nullopt, tomb, true},
        {"same hash", take_h, take_h, false},
        {"other hash", take_h, take_g, true},
        {"blob cleared", take_h, take_null, true},
        {"print removed", print_h, print_gone, true},
        {"removed print referred to nothing", print_gone, print_h, false},
        {"a text that is no blob cell", title, take_g, false},
        {"tombstone over a plain cell", title, tomb, true},
    };
    for (const auto& c : cases) EXPECT_EQ(row_drops_blob(c.stored, c.incoming), c.drops) << c.name;
}

// Entries that are not a blob of exactly 32 bytes are skipped without an error, so next gives
// nullopt only at the end of the rows.
TEST(SyncRowTable, DeviceIdRowsKeepExactIds) {
    ScratchStore s;
    // The column has no declared type, so SQLite keeps blobs, text and NULL as they are inserted.
    // The 62 digits make a blob of 31 bytes, one too short, and the 32 letters have the right
    // length but are text.
    ASSERT_TRUE(s.store.db.exec("CREATE TABLE ids (d); INSERT INTO ids VALUES (x'" + std::string(62, '1') + "'), (x'" +
                                encode_hex(device(5)) + "'), ('" + std::string(32, 'a') + "'), (NULL)"));
    auto st = s.store.db.prepare("SELECT d FROM ids");
    ASSERT_TRUE(st);
    DeviceIdRows ids(*st);
    EXPECT_EQ(ids.next(), device(5));
    EXPECT_EQ(ids.next(), std::nullopt);
}

// The two lookups treat null differently. The take hash comes from the first take row even if that
// is null, while the voice prints search passes over a null row and goes on.
TEST(SyncRowTable, MeetingLookups) {
    const Stamp t{1, 0, device(1)};
    const std::vector<Row> rows{
        cell("meeting", "m", "take", nullptr, t, 1, RowType::blob),
        cell("meeting", "m", "take", "later", t, 2, RowType::blob),
        cell("meeting", "m", "voice_prints", nullptr, t, 3, RowType::blob),
        cell("meeting", "m", "voice_prints", 5, t, 4, RowType::blob),
    };
    EXPECT_EQ(meeting_take_hash(rows), std::nullopt);  // the first take row decides
    // Without the null row in front, the first take row is the one holding a text.
    EXPECT_EQ(meeting_take_hash(std::span(rows).subspan(1)), "later");
    ASSERT_NE(find_voice_prints_row(rows), nullptr);
    // The row with sequence number 3 is null and skipped; the next one matches although its value
    // is a number. Cutting the span to three rows leaves just the null one, hence no match.
    EXPECT_EQ(find_voice_prints_row(rows)->seq, 4u);
    EXPECT_EQ(find_voice_prints_row(std::span(rows).first(3)), nullptr);

    // A plain cell must be a register, so title as a set is refused, and turns and id are refused
    // by name. Prefixes count only with their slash: notes/title is not plain, but notesx is.
    const struct {
        std::string_view field;
        RowType ty;
        bool plain;
    } cells[] = {
        {"title", RowType::register_, true},
        {"startedAt", RowType::register_, true},
        {"notesx", RowType::register_, true},
        {"voicesx", RowType::register_, true},
        {"voice/Me/name", RowType::register_, false},
        {"notes/title", RowType::register_, false},
        {"turns", RowType::register_, false},
        {"id", RowType::register_, false},
        {"title", RowType::set, false},
    };
    for (const auto& c : cells) {
        EXPECT_EQ(is_plain_meeting_cell(cell("meeting", "m", std::string(c.field), 1, t, 1, c.ty)), c.plain) << c.field;
    }
}

}  // namespace
