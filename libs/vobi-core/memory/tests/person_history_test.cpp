/*
 * Checks the memory index through real database files in temporary folders. The fixture tests put
 * rows in by SQL and ask for one person's history, the left-out meetings, a checkpoint, file
 * deletion and the result of a failed query. The sync tests take the other way in: they create
 * meetings on disk, let a sync pass fill the index, and read it back through stamps and histories.
 * The remaining tests cover an index file that cannot be opened, an empty support folder, and the
 * short word for each error.
 */
#include "vobi-core/memory/person_history.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "vobi-core/records/meeting_store.hpp"

namespace {

using namespace vobi;

// Rows straight into a real index file, so NULL columns and orders the
// meeting writer never produces can be set up too.
void exec(MemoryIndex& index, std::string_view sql) {
    auto ok = index.with_connection([&](kit::sql::Database& db) { return db.exec(sql); });
    // A failed ASSERT here returns from this helper only, so the calling test still runs on after
    // a failed statement.
    ASSERT_TRUE(ok) << ok.error().message;
}

MemoryIndex open_index(const testkit::TempDir& dir) {
    // ASSERT macros need a function that returns void, so a failed open is thrown instead; the
    // fixture calls this while its members are being built.
    auto index = open_memory_index(dir.path(), default_call_titles());
    if (!index) throw std::runtime_error(memory_index_error_text(index.error()));
    return std::move(*index);
}

class PersonHistoryTest : public ::testing::Test {
protected:
    // Must stay above index: members are built in declaration order, so open_index gets a finished
    // folder, and the index is destroyed before the folder object.
    testkit::TempDir dir;
    MemoryIndex index = open_index(dir);

    void SetUp() override {
        // Each row sets up one rule. Ana has two voices in m1, NULL seconds in m2 and a voice in
        // the left-out m3, and takes no part in m4. The items differ in owner, done flag, kind and
        // meeting, so that i1 and i4 are left as hers and i2 as the user's.
        exec(index,
             "INSERT INTO meetings(id, started, title, left_out, summary) VALUES"
             " ('m1', 100, 'Budget with [me]', 0, NULL),"
             " ('m2', 300, 'Plan', 0, 'Me will send it'),"
             " ('m3', 200, 'Hidden', 1, NULL),"
             " ('m4', 400, 'Without Ana', 0, NULL),"
             " ('m5', NULL, NULL, 1, NULL);"
             "INSERT INTO participants(meeting, label, person, name, seconds) VALUES"
             " ('m1', 'Speaker 1', 'ana', 'Ana', 30), ('m1', 'Speaker 2', 'ana', 'Ana', 12),"
             " ('m2', 'Speaker 1', 'ana', 'Ana', NULL), ('m3', 'Speaker 1', 'ana', 'Ana', 99),"
             " ('m4', 'Speaker 1', 'bo', 'Bo', 10);"
             "INSERT INTO items(id, meeting, kind, owner_label, owner_person, text, done) VALUES"
             " ('i1', 'm1', 'action', 'Speaker 1', 'ana', 'send [me] the deck', 0),"
             " ('i2', 'm2', 'action', 'Me', 'me', 'book the room', 0),"
             " ('i3', 'm4', 'action', 'Me', 'me', 'call Bo', 0),"
             " ('i4', 'm4', 'action', 'Speaker 9', 'ana', 'owed from afar', 0),"
             " ('i5', 'm1', 'action', 'Speaker 1', 'ana', 'done already', 1),"
             " ('i6', 'm1', 'decision', 'Speaker 1', 'ana', 'a decision', 0),"
             " ('i7', 'm3', 'action', 'Speaker 1', 'ana', 'in a left-out call', 0);");
    }
};

TEST_F(PersonHistoryTest, CallsItemsAndSecondsOfOnePerson) {
    // The last argument is the user's name as shown: "[me]" in the title of m1 and in item i1, and
    // "Me" in the summary of m2, all come back as "Kim".
    auto history = memory_index_person_history(index, "ana", "Ana", "Kim");
    ASSERT_TRUE(history) << memory_index_error_text(history.error());
    EXPECT_EQ(history->id, "ana");
    EXPECT_EQ(history->name, "Ana");
    // Newest first, the left-out call skipped, two voices of one call joined.
    const std::vector<CallTogether> calls{{"m2", "Plan", "Kim will send it", 300.0},
                                          {"m1", "Budget with Kim", std::nullopt, 100.0}};
    EXPECT_EQ(history->calls, calls);
    // 30 + 12 from the two voices in m1. The NULL seconds of m2 add nothing, and the 99 of m3 do
    // not count because that call is left out.
    EXPECT_DOUBLE_EQ(history->seconds, 42.0);
    // The person's own items even from a call they were not in; the user's
    // only from calls with them; nothing done, no decision, nothing left out.
    ASSERT_EQ(history->theirs.size(), 2U);
    // Items follow their meeting's start, newest first: i4 from m4 at 400 stands before i1 from m1
    // at 100.
    EXPECT_EQ(history->theirs[0].item, "i4");
    EXPECT_EQ(history->theirs[1].text, "send Kim the deck");
    EXPECT_EQ(history->theirs[1].owner_label, std::optional<std::string>("Speaker 1"));
    // Both i2 and i3 belong to the user, but i3 comes from m4, where Ana has no participant row,
    // so one item is left.
    ASSERT_EQ(history->yours.size(), 1U);
    EXPECT_EQ(history->yours[0].item, "i2");
    EXPECT_EQ(history->yours[0].meeting_title, "Plan");
    EXPECT_DOUBLE_EQ(history->yours[0].started, 300.0);

    // The calls-only question gives the same calls and seconds but leaves both item lists empty,
    // even though the index holds matching items.
    auto calls_only = memory_index_calls_together(index, "ana", "Ana", "Kim");
    ASSERT_TRUE(calls_only);
    EXPECT_EQ(calls_only->calls, calls);
    EXPECT_DOUBLE_EQ(calls_only->seconds, 42.0);
    EXPECT_TRUE(calls_only->theirs.empty() && calls_only->yours.empty());
}

TEST_F(PersonHistoryTest, SomebodyWithoutCallsHasOnlyTheItemsTheyOwe) {
    // No participant row names cy, so the item is the one link to this person. It also leaves
    // owner_label out.
    exec(index, "INSERT INTO items(id, meeting, kind, owner_person, text, done) VALUES"
                " ('i8', 'm4', 'action', 'cy', 'a task of Cy', 0);");
    auto history = memory_index_person_history(index, "cy", "Cy", "");
    ASSERT_TRUE(history);
    EXPECT_TRUE(history->calls.empty());
    EXPECT_EQ(history->seconds, 0.0);
    EXPECT_TRUE(history->yours.empty());
    ASSERT_EQ(history->theirs.size(), 1U);
    EXPECT_EQ(history->theirs[0].meeting_title, "Without Ana");
}

TEST_F(PersonHistoryTest, LeftOutMeetingsNewestFirstWithNullStartLast) {
    // m6 shows that a left_out value other than 1 counts too, and the row with a NULL id must not
    // appear in the answer. The starts 900, 200 and NULL then give m6, m3, m5.
    exec(index, "INSERT INTO meetings(id, started, left_out) VALUES ('m6', 900, 2), (NULL, 50, 1);");
    auto ids = memory_index_left_out_meetings(index);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"m6", "m3", "m5"}));
}

TEST_F(PersonHistoryTest, CheckpointEmptiesTheLogAndDeletingRemovesEveryFile) {
    exec(index, "INSERT INTO meetings(id, started, left_out) VALUES ('m7', 1, 0);");
    const std::string wal = index.path().string() + "-wal";
    struct stat st {};
    ASSERT_EQ(::stat(wal.c_str(), &st), 0);
    // The log has to hold something first, or the zero size after the checkpoint would prove
    // nothing.
    ASSERT_GT(st.st_size, 0);
    ASSERT_TRUE(checkpoint_memory_index(index));
    // The log file must still exist after the checkpoint, cut down to zero bytes; a missing file
    // would fail this stat.
    ASSERT_EQ(::stat(wal.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    // Written by hand so that a -shm file is certain to be there for the deletion to remove.
    testkit::write_file(index.path().string() + "-shm", "");
    memory_index_delete_files(dir.path());
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(index.path().string() + suffix)) << suffix;
}

TEST_F(PersonHistoryTest, AQueryFailureIsAnErrorNotAPartialHistory) {
    // The meetings and participants tables stay, so the calls could still be read; the missing
    // items table alone must turn the whole answer into an error.
    exec(index, "DROP TABLE items;");
    auto history = memory_index_person_history(index, "ana", "Ana", "Kim");
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error().kind, MemoryIndexError::Kind::sqlite);
}

// Builds a 60-second meeting whose single voice is tied to the person "ana", so that once synced
// it shows up in her history. The turns are present but empty.
Meeting ready_meeting(std::string id, double started) {
    Meeting m;
    m.id = std::move(id);
    m.app = "Talk";
    m.status = MeetingStatus::ready;
    m.started_at = time_from_seconds(started);
    m.ended_at = time_from_seconds(started + 60);
    m.voices = std::vector<Voice>{Voice{"Speaker 1", "Ana", "ana", std::nullopt, std::nullopt, std::nullopt}};
    m.turns = std::vector<Turn>{};
    return m;
}

TEST(MemoryIndexSync, WritesWhatChangedAndDropsWhatIsGone) {
    testkit::TempDir dir;
    ASSERT_TRUE(create_meeting(dir.path(), ready_meeting("m1", 100)));
    Meeting processing = ready_meeting("m2", 200);
    processing.status = MeetingStatus::processing;
    ASSERT_TRUE(create_meeting(dir.path(), processing));
    // A folder reached through a link is no meeting of this folder.
    testkit::TempDir elsewhere;
    ASSERT_TRUE(create_meeting(elsewhere.path(), ready_meeting("m3", 300)));
    std::filesystem::create_directory_symlink(elsewhere / "Meetings" / "m3", dir / "Meetings" / "m3");

    auto index = memory_index_open_or_reset(dir.path(), default_call_titles());
    ASSERT_TRUE(index);
    auto written = memory_index_sync_meetings(*index, 1000);
    ASSERT_TRUE(written) << memory_index_error_text(written.error());
    // Just m1 is written: m2 is still processing, and m3 is reached through a link.
    EXPECT_EQ(*written, 1U);
    auto again = memory_index_sync_meetings(*index, 1000);
    ASSERT_TRUE(again);
    // Nothing on disk changed between the two passes, so the second one has nothing to write.
    EXPECT_EQ(*again, 0U);
    auto stamps = memory_index_stamps(*index);
    ASSERT_TRUE(stamps);
    EXPECT_EQ(stamps->size(), 1U);
    EXPECT_EQ(stamps->count("m1"), 1U);

    // With the folder gone, the next pass must also drop the meeting's rows, which the empty
    // history below confirms.
    std::filesystem::remove_all(dir / "Meetings" / "m1");
    ASSERT_TRUE(memory_index_sync_meetings(*index, 1000));
    auto history = memory_index_person_history(*index, "ana", "Ana", "Me");
    ASSERT_TRUE(history);
    EXPECT_TRUE(history->calls.empty());
}

TEST(MemoryIndexSync, AnIndexThatDoesNotOpenIsMadeAnew) {
    testkit::TempDir dir;
    std::filesystem::create_directories(dir / "memory");
    // 4096 bytes of "x" do not begin with the SQLite file header, so the file cannot be opened as
    // a database and has to be replaced by an empty index.
    testkit::write_file(dir / "memory" / "index.sqlite", std::string(4096, 'x'));
    auto index = memory_index_open_or_reset(dir.path(), default_call_titles());
    ASSERT_TRUE(index) << memory_index_error_text(index.error());
    auto stamps = memory_index_stamps(*index);
    ASSERT_TRUE(stamps);
    EXPECT_TRUE(stamps->empty());
}

// No support folder names no index: nothing is made or removed under the
// working directory.
TEST(MemoryIndexSync, AnEmptySupportFolderIsAnError) {
    testkit::TempDir dir;
    const auto before = std::filesystem::current_path();
    // From here a relative path would land in this temporary folder, so an empty support folder
    // taken as "here" would touch the planted memory/index.sqlite.
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directories("memory");
    testkit::write_file("memory/index.sqlite", "kept");
    auto index = memory_index_open_or_reset({}, default_call_titles());
    memory_index_delete_files({});
    const auto pass = memory_index_background_pass({}, 1000);
    // Goes back before the first ASSERT, because a failed ASSERT leaves the test at once and later
    // tests would run in the wrong folder.
    std::filesystem::current_path(before);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind, MemoryIndexError::Kind::io);
    EXPECT_EQ(memory_index_error_word(index.error()), "os#" + std::to_string(EINVAL));
    EXPECT_EQ(pass, std::nullopt);
    EXPECT_EQ(testkit::read_file(dir / "memory" / "index.sqlite"), "kept");
    EXPECT_FALSE(std::filesystem::exists(dir / "memory" / "index.sqlite-wal"));
}

TEST(MemoryIndexErrorWord, EachKindHasItsWord) {
    using Kind = MemoryIndexError::Kind;
    // The third field feeds the schema word and the fourth is the SQLite result code. Extended
    // codes are cut to their low byte: 261 is 256 + 5, so it reads as busy like 5. An SQLite error
    // with code 0 gives the bare word, and an io error without a system code gives "io#Other".
    const std::pair<MemoryIndexError, std::string> words[] = {
        {{Kind::no_index, "/x", 0, 0}, "missing"},
        {{Kind::schema, "", 7, 0}, "schema#7"},
        {{Kind::sqlite, "", 0, 5}, "sqlite#DatabaseBusy"},
        {{Kind::sqlite, "", 0, 261}, "sqlite#DatabaseBusy"},  // SQLITE_BUSY_RECOVERY
        {{Kind::sqlite, "", 0, 6}, "sqlite#DatabaseLocked"},
        {{Kind::sqlite, "", 0, 11}, "sqlite#DatabaseCorrupt"},
        {{Kind::sqlite, "", 0, 26}, "sqlite#NotADatabase"},
        {{Kind::sqlite, "", 0, 13}, "sqlite#DiskFull"},
        {{Kind::sqlite, "", 0, 14}, "sqlite#CannotOpen"},
        {{Kind::sqlite, "", 0, 8}, "sqlite#ReadOnly"},
        {{Kind::sqlite, "", 0, 10}, "sqlite#SystemIoFailure"},
        {{Kind::sqlite, "no FTS5", 0, 0}, "sqlite"},
        {{Kind::io, "", 0, 0, std::make_error_code(std::errc::not_a_directory)}, "os#" + std::to_string(ENOTDIR)},
        {{Kind::io, "", 0, 0}, "io#Other"},
        {{Kind::json, "bad", 0, 0}, "json"},
    };
    for (const auto& [error, word] : words) EXPECT_EQ(memory_index_error_word(error), word) << error.detail;
}

}  // namespace
