// The recorder over real support folders and stores: file marks and the
// change test, what a refresh records and what it leaves alone, blobs that
// arrive after the rows naming them, and what incoming rows mean here.

#include "vobi-core/sync/sync_recorder.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "folder_testing.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_file_marks.hpp"
#include "vobi-core/sync/sync_incoming.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_row_table.hpp"
#include "vobi-core/sync/sync_write_back.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

// Seconds, while row stamps count milliseconds: a row recorded at t0 + 2 is stamped 1700000002000
// or later.
constexpr double t0 = 1700000000.0;
using namespace std::chrono_literals;

TEST(FileMarks, StampTextIsShortestFixedDecimal) {
    struct Case {
        FileStamp stamp;
        const char* text;
    };
    // The time is written as the shortest decimal that reads back as the same double. Near 1.7e9
    // neighbouring doubles lie about 2.4e-7 apart, so .1234567 is enough to give .123456789 back.
    // Even 1e20 gets no exponent, and a whole number carries no point.
    const Case cases[] = {
        {{1700000000.0, 12}, "1700000000:12"},
        {{1700000000.25, 0}, "1700000000.25:0"},
        {{1700000000.123456789, 7}, "1700000000.1234567:7"},
        {{1e20, 1}, "100000000000000000000:1"},
        {{0.0, 3}, "0:3"},
    };
    for (const Case& c : cases) EXPECT_EQ(file_stamp_text(c.stamp), c.text);
}

// What a stored mark says, read as the change test reads it; a mark made
// from a stamp and bytes is the text the store has always held.
TEST(FileMarks, AMarkIsReadFromItsStoredText) {
    const std::string digest = blob_hash_hex("[]");
    // The two bytes of "[]" give the size 2, so a mark reads time, size and digest, parted by
    // colons.
    EXPECT_EQ(FileMark::of({1700000000.25, 2}, "[]").text(), "1700000000.25:2:" + digest);
    struct Case {
        std::string stored;
        std::optional<FileStamp> made_at;  // the stamp it was made at, if any
        std::string digest;
    };
    const Case cases[] = {
        {"1700000000.25:2:" + digest, FileStamp{1700000000.25, 2}, digest},
        {"1700000000:12:" + digest, FileStamp{1700000000.0, 12}, digest},
        {digest, std::nullopt, digest},  // a bare digest
        {"", std::nullopt, ""},          // no mark
        {"1700000000.25:2:", FileStamp{1700000000.25, 2}, ""},
    };
    // The first three miss the first case's stamp in size or in time alone, so a match made on one
    // part would show. A nullopt differs from every stamp, so the bare digest and the empty mark
    // are tried against all four: a mark without a stamp must not pass for one made at zero.
    const FileStamp others[] = {{1700000000.25, 3}, {1700000000.5, 2}, {1700000000.0, 2}, {0.0, 0}};
    for (const Case& c : cases) {
        const FileMark mark(c.stored);
        EXPECT_EQ(mark.text(), c.stored);
        EXPECT_EQ(mark.empty(), c.stored.empty()) << c.stored;
        EXPECT_EQ(mark.digest(), c.digest) << c.stored;
        if (c.made_at) {
            EXPECT_TRUE(mark.has_stamp(*c.made_at)) << c.stored;
        }
        for (const FileStamp& other : others) {
            if (c.made_at != other) {
                EXPECT_FALSE(mark.has_stamp(other)) << c.stored << " at " << other.mtime;
            }
        }
    }
}

TEST(FileMarks, KeysNamePathsBelowTheSupportFolder) {
    const fs::path support = "/home/u/Vobi";
    EXPECT_EQ(sync_mark_key(support, support / "Meetings/m1/meeting.json"), "mark:Meetings/m1/meeting.json");
    EXPECT_EQ(sync_mark_key(support, support / "people.json"), "mark:people.json");
    // What follows the support folder is not normalised: the extra slash goes but the "./" stays.
    // A path outside the folder comes back whole.
    EXPECT_EQ(sync_relative_path(support, "/home/u/Vobi//./people.json"), "./people.json");
    EXPECT_EQ(sync_relative_path(support, "/elsewhere/x.json"), "/elsewhere/x.json");
}

// A value from `sync_file_unchanged` means there is something to record, and carries the bytes and
// stamp it read; an empty result means the file is missing or its content is as marked.
TEST(FileMarks, TheChangeTestReadsOnlyWhatMovedAndRecordsNothingForTheSameBytes) {
    Device d(1);
    const fs::path file = d.support / "people.json";
    SyncStore& store = d.recorder().store;
    EXPECT_FALSE(ok(sync_file_unchanged(store, d.support, file)));  // missing: nothing to record

    testkit::write_file(file, "[]");
    auto first = ok(sync_file_unchanged(store, d.support, file));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, "[]");
    // The mark is made from the stamp and bytes that were read, not from a second look at the
    // file, which could have changed in between.
    expect_ok(sync_store_file_mark(store, d.support, file, first->stamp, first->bytes));
    EXPECT_FALSE(ok(sync_file_unchanged(store, d.support, file)));

    // Rewritten with the same bytes: the mark takes the new time.
    const FileMark before = ok(sync_file_mark(store, d.support, file));
    testkit::write_file(file, "[]");
    // The size is 2 both times and both writes may fall on one clock tick, so the time is pushed
    // on by hand. Without that the stamp could still match and the comparison of bytes would not
    // be reached.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    EXPECT_FALSE(ok(sync_file_unchanged(store, d.support, file)));
    EXPECT_NE(ok(sync_file_mark(store, d.support, file)), before);
    EXPECT_FALSE(ok(sync_file_unchanged(store, d.support, file)));

    // A mark without a colon never takes the cheap path.
    expect_ok(sync_meta_set(store, sync_mark_key(d.support, file), blob_hash_hex("[]")));
    EXPECT_FALSE(ok(sync_file_unchanged(store, d.support, file)));
    // The file still holds "[]" and has not moved since the last call, so only the comparison of
    // digests can report it here.
    expect_ok(sync_meta_set(store, sync_mark_key(d.support, file), blob_hash_hex("[ ]")));
    EXPECT_TRUE(ok(sync_file_unchanged(store, d.support, file)));
}

TEST(SyncRefresh, RecordsOnlyWhatChangedAndLeavesWhatItCannotRead) {
    Device d(1);
    // An empty folder gives a pass nothing to record, and the pass must not create people.json
    // either.
    EXPECT_EQ(ok(sync_refresh_local_rows(d.recorder(), t0)), 0u);
    EXPECT_FALSE(fs::exists(d.support / "people.json"));

    write_meeting(d.support, new_meeting("m1", "first"));
    // Three folder names that are no meeting ids: a leading dash, a dot, and too many characters.
    // The file copied into each is a well-formed meeting, so the name alone keeps it out of the
    // rows.
    for (const char* bad : {"-m2", "m.3", "toolong-0123456789012345678901234567890123456789012345678901234567890"}) {
        write_meeting(d.support, new_meeting("m1", "x"));
        fs::create_directories(d.support / "Meetings" / bad);
        fs::copy_file(meeting_dir(d.support, "m1") / "meeting.json", d.support / "Meetings" / bad / "meeting.json",
                      fs::copy_options::overwrite_existing);
    }
    // m1 was written four times since the last pass and counts once, since a pass sees only the
    // state it finds.
    EXPECT_EQ(ok(sync_refresh_local_rows(d.recorder(), t0 + 1)), 1u);
    EXPECT_EQ(ok(sync_list_objects(d.recorder().store, "meeting")), std::vector<std::string>{"m1"});
    EXPECT_EQ(ok(sync_refresh_local_rows(d.recorder(), t0 + 2)), 0u);

    // A meeting.json that does not parse records nothing and is looked at
    // again on every pass.
    testkit::write_file(meeting_dir(d.support, "m1") / "meeting.json", "{not json");
    EXPECT_EQ(ok(sync_refresh_local_rows(d.recorder(), t0 + 3)), 0u);
    // The broken text left no mark that could hide the mended file: the next pass records it as
    // usual.
    write_meeting(d.support, new_meeting("m1", "second"));
    EXPECT_EQ(ok(sync_refresh_local_rows(d.recorder(), t0 + 4)), 1u);

    // voices.json recorded, then removed: its cell becomes null.
    testkit::write_file(meeting_dir(d.support, "m1") / "voices.json", R"({"Me":[0.5,0.25]})");
    EXPECT_EQ(ok(sync_refresh_local_rows(d.recorder(), t0 + 5)), 1u);
    fs::remove(meeting_dir(d.support, "m1") / "voices.json");
    EXPECT_EQ(ok(sync_refresh_local_rows(d.recorder(), t0 + 6)), 1u);
    const auto prints = ok(sync_get_row(d.recorder().store.db, make_row_id("meeting", "m1", "voice_prints", "")));
    // The row has to be there for its null to mean anything: a missing row would say that no voice
    // prints were ever recorded.
    ASSERT_TRUE(prints);
    EXPECT_TRUE(prints->value.is_null());
    // A missing file whose cell is already null is no change, so the removal is recorded once and
    // not on each later pass.
    EXPECT_EQ(ok(sync_refresh_local_rows(d.recorder(), t0 + 7)), 0u);
}

// A pass over many meetings looks at each file once and reads none that is
// as marked: whatever was done by hand to one of them is still found.
TEST(SyncRefresh, AHandChangeToAnyFileOfOneMeetingIsFoundAmongUnchangedOnes) {
    const auto file = [](const fs::path& support, const char* name) { return meeting_dir(support, "m2") / name; };
    const struct {
        const char* what;
        std::function<void(const fs::path&, SyncRecorder&)> change;
        // What the pass after `change` has to count. Passes that `change` runs itself to set the
        // scene are checked there and not included.
        std::size_t recorded;
    } cases[] = {
        {"meeting.json edited",
         [](const fs::path& s, SyncRecorder&) { edit_meeting(s, "m2", "scratchpad", "by hand"); }, 1},
        {"voices.json added",
         [&](const fs::path& s, SyncRecorder&) { testkit::write_file(file(s, "voices.json"), R"({"Me":[0.5,0.25]})"); },
         1},
        {"voices.json edited",
         [&](const fs::path& s, SyncRecorder& r) {
             testkit::write_file(file(s, "voices.json"), R"({"Me":[0.5,0.25]})");
             // The added file is recorded first, so that the edit below is the one thing left for
             // the pass being tested.
             ASSERT_EQ(ok(sync_refresh_local_rows(r, t0 + 1)), 1u);
             // One byte longer than the text before it, so the stamp differs even when both writes
             // fall on the same clock tick.
             testkit::write_file(file(s, "voices.json"), R"({"Me":[0.75,0.25]})");
         },
         1},
        {"voices.json removed",
         [&](const fs::path& s, SyncRecorder& r) {
             testkit::write_file(file(s, "voices.json"), R"({"Me":[0.5,0.25]})");
             // Without this pass the file would come and go unseen, and its removal would leave
             // nothing to record.
             ASSERT_EQ(ok(sync_refresh_local_rows(r, t0 + 1)), 1u);
             fs::remove(file(s, "voices.json"));
         },
         1},
        {"context.json added",
         [&](const fs::path& s, SyncRecorder&) { testkit::write_file(file(s, "context.json"), "call"); }, 1},
        {"meeting.json rewritten with its own bytes",
         [&](const fs::path& s, SyncRecorder&) {
             const std::string bytes = *read_whole_file(file(s, "meeting.json"));
             testkit::write_file(file(s, "meeting.json"), bytes);
             // The new time makes the stamp differ, so the pass has to compare the bytes, and
             // finds them as marked.
             fs::last_write_time(file(s, "meeting.json"), fs::last_write_time(file(s, "meeting.json")) + 5s);
         },
         0},
        {"voices.json a folder",
         [&](const fs::path& s, SyncRecorder&) { fs::create_directory(file(s, "voices.json")); }, 0},
        {"context.json a dangling link",
         [&](const fs::path& s, SyncRecorder&) { fs::create_symlink(s / "nowhere", file(s, "context.json")); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir dir;
        for (const char* id : {"m1", "m2", "m3"}) write_meeting(dir.path(), new_meeting(id, id));
        SyncRecorder recorder = open_recorder(dir.path(), device(1));
        ASSERT_EQ(ok(sync_refresh_local_rows(recorder, t0)), 3u);
        c.change(dir.path(), recorder);
        EXPECT_EQ(ok(sync_refresh_local_rows(recorder, t0 + 2)), c.recorded);
        // The pass before has to leave its marks behind, or the same change would be counted
        // again.
        EXPECT_EQ(ok(sync_refresh_local_rows(recorder, t0 + 3)), 0u);
        if (c.recorded > 0) {
            // The count does not say which meeting was recorded. A row of m2 stamped at or after
            // the tested pass shows that it was the changed one.
            const auto rows = ok(sync_rows_of_object(recorder.store, "meeting", "m2"));
            EXPECT_TRUE(
                std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.stamp.ms >= (t0 + 2) * 1000; }));
        }
    }
}

TEST(SyncRefresh, SettingsAreRecordedOnlyWithTheMemorySwitchOn) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        testkit::TempDir dir;
        auto recorder = sync_store_open(dir.path(), device(1), RecorderSettings{.memory_switch = on});
        ASSERT_TRUE(recorder);
        // The "words" list reaches the rows as the field "dictionary" of the single library
        // object, which is what the check below looks for.
        testkit::write_file(dir.path() / "settings.json", R"({"muted":true,"yourName":"Sam","words":["Vobi"]})");
        EXPECT_EQ(ok(sync_refresh_local_rows(*recorder, t0)), on ? 1u : 0u);
        const auto words = ok(sync_rows_of_object(recorder->store, "library", "library"));
        EXPECT_EQ(std::any_of(words.begin(), words.end(), [](const Row& r) { return r.id.field == "dictionary"; }), on);
    }
}

TEST(SyncReplicaBlobs, AMeetingWhoseTakeHasNotComeIsWrittenWhenItArrives) {
    Device a(1);
    Device b(2);
    json m = new_meeting("m1", "with turns");
    // The turns travel as a blob apart from the rows. A meeting without them would need no blob
    // and could be written straight away.
    m["turns"] = json::array({json{{"speaker", "Me"}, {"start", 0.0}, {"end", 1.5}, {"text", "hello"}}});
    write_meeting(a.support, m);
    ASSERT_EQ(ok(sync_refresh_local_rows(a.recorder(), t0)), 1u);

    const PeerRows rows = ok(a.replica.rows_since(ok(b.replica.version_vector())));
    expect_ok(b.replica.apply_rows(rows.rows, t0 + 1));
    // The rows are here, the take is not: no meeting.json without its turns.
    EXPECT_FALSE(fs::exists(meeting_dir(b.support, "m1") / "meeting.json"));
    const std::vector<std::string> wanted = ok(b.replica.list_blobs());
    ASSERT_EQ(wanted.size(), 1u);
    // Bytes that do not belong to the wanted name are turned down with false, not with an error,
    // and the blob stays wanted: the next call can still deliver it.
    EXPECT_FALSE(ok(b.replica.put_blob(wanted[0], "not the take")));
    // Storing the right bytes writes the waiting meeting.json within this call; no refresh or
    // further exchange runs before the file is read.
    EXPECT_TRUE(ok(b.replica.put_blob(wanted[0], *ok(a.replica.get_blob(wanted[0])))));
    const json written = read_meeting_value(b.support, "m1");
    ASSERT_TRUE(written.contains("turns")) << written.dump();
    EXPECT_EQ(written["turns"][0]["text"], "hello");
}

TEST(SyncIncoming, ConcurrentPersonsOfOneVoiceAreOnePersonButACorrectionIsNot) {
    struct Case {
        const char* what;
        bool concurrent;
        bool same_as;
    };
    for (const Case c :
         {Case{"set on both sides at once", true, true}, Case{"corrected after seeing it", false, false}}) {
        SCOPED_TRACE(c.what);
        Device a(1);
        Device b(2);
        json m = new_meeting("m1", "voices");
        m["voices"] = json::array({json{{"label", "S1"}}});
        write_meeting(a.support, m);
        // Both devices start from the same unnamed voice S1, so the two edits below are about one
        // voice.
        exchange(a, b, t0);
        edit_meeting(a.support, "m1", "voices", json::array({json{{"label", "S1"}, {"person", "PA"}}}));
        // This exchange is the whole difference between the cases: B has seen PA before it sets
        // PB, so PB replaces PA. Without it neither side knew of the other's person, and the two
        // ids are taken for one person.
        if (!c.concurrent) exchange(a, b, t0 + 5);
        edit_meeting(b.support, "m1", "voices", json::array({json{{"label", "S1"}, {"person", "PB"}}}));
        exchange(a, b, t0 + 10);
        exchange(a, b, t0 + 20);
        for (Device* d : {&a, &b}) {
            // Both ids share one row key, "PA+PB", and both devices must hold that row, or neither
            // after a correction.
            const auto same =
                ok(sync_get_row(d->recorder().store.db, make_row_id("library", "library", "same_as", "PA+PB")));
            EXPECT_EQ(same.has_value(), c.same_as);
        }
    }
}

TEST(SyncIncoming, AMalformedArrivedListReadsAsEmptyAndTheNextBatchMendsIt) {
    Device d(1);
    // One wrong element empties the whole list: ["m1",3] reads as no meetings, not as m1 alone.
    for (const char* bad : {"not json", R"(["m1",3])", R"({"m1":true})"}) {
        expect_ok(sync_meta_set(d.recorder().store, meta_key::arrived, bad));
        EXPECT_EQ(ok(read_arrived_meetings(d.recorder())), IdSet{});
    }
    // The store still holds the last malformed text, {"m1":true}, when this batch arrives. The
    // cell is stamped by device 7, although device 1 applies it.
    const std::vector<Row> batch{
        cell("meeting", "m9", "startedAt", "2024-05-01T09:30:00Z", Stamp{1700000000000, 0, device(7)}, 1)};
    expect_ok(d.replica.apply_rows(batch, t0));
    EXPECT_EQ(meta(d.recorder().store, meta_key::arrived), R"(["m9"])");
    // The vector update completes it: the meeting names who recorded it.
    ok(d.replica.merge_vector({}, t0 + 1));
    EXPECT_EQ(meta(d.recorder().store, meta_key::arrived), "[]");
    const auto by = ok(sync_get_row(d.recorder().store.db, make_row_id("meeting", "m9", "recordedBy", "")));
    ASSERT_TRUE(by);
    // The recorder named is device 7, from the stamp of the arrived cell, and not device 1, which
    // wrote this row.
    EXPECT_EQ(by->value, encode_hex(device(7)));
}

}  // namespace
