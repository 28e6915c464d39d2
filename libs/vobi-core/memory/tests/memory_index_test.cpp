/*
 * Exercises a meeting index kept in one SQLite file, from opening and schema checks through
 * writing, removing and searching to rebuilding from the meeting folders and use by two processes.
 * Most tests open a fresh index in a temporary folder, write meetings built by the helpers, then
 * compare either a text dump of the tables or the hits of a search. One rich sample meeting is
 * shared by many of them, so its counts (nine passages, two of them with "budget") recur as
 * expected numbers. A change to that sample therefore shifts the results of tests far from it.
 */
#include "vobi-core/memory/memory_index.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

#include "../src/memory_index_detail.hpp"
#include "../src/memory_text.hpp"
#include "vobi-core/records/bracket_labels.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/transcript/transcript_lines.hpp"

namespace {

using namespace vobi;
using kit::sql::Database;

UtcDateTime at_seconds(double s) { return time_from_seconds(s); }

Turn turn(std::string speaker, double start, double end, std::string text) {
    Turn t;
    t.speaker = std::move(speaker);
    t.start = start;
    t.end = end;
    t.text = std::move(text);
    return t;
}

// The optional fields default to null because their absence matters: a voice without a name, or a
// name without a reason, ends up with a different source in the participants table.
Voice voice(std::string label, std::optional<std::string> name = std::nullopt,
            std::optional<std::string> person = std::nullopt, std::optional<std::string> why = std::nullopt) {
    Voice v;
    v.label = std::move(label);
    v.name = std::move(name);
    v.person = std::move(person);
    v.why = std::move(why);
    return v;
}

// The smallest meeting the tests index: ready, ten minutes long, with no notes, event, turns,
// voices or invitees. Written as it is, it gives a meetings row but no passages, so a test that
// adds one turn knows exactly which text can be found.
Meeting base_meeting(std::string id) {
    Meeting m;
    m.id = std::move(id);
    m.app = "Talk";
    m.status = MeetingStatus::ready;
    m.started_at = at_seconds(1'700'000'000.0);
    m.ended_at = at_seconds(1'700'000'600.0);
    return m;
}

// The sample is built so that each rule of the index meets at least one case. It gives nine
// passages: one title, two summary lines, one decision, three actions and two transcript windows.
// Tests compare with these numbers directly, so a line added here changes them too.
Meeting rich_meeting(std::string id) {
    Meeting m = base_meeting(std::move(id));
    Notes n;
    // The bracketed label shows the two forms a title takes: the meetings row gets the person's
    // name ("Weekly sync with Ana"), while the searchable passage keeps the label without its
    // brackets ("Weekly sync with Speaker 1").
    n.title = "Weekly sync with [Speaker 1]";
    n.summary = {"Speaker 1 and Me agreed on the budget", "second"};
    n.decisions = {"Ship on Friday"};
    Action mine;
    mine.owner = "Me";
    mine.task = "Send the deck to Speaker 1";
    mine.done = true;
    Action theirs;
    theirs.owner = "Speaker 1";
    theirs.task = "Review";
    Action nobody;
    // No voice carries this label, so the action keeps "Speaker 9" as its owner label and gets no
    // owner person.
    nobody.owner = "Speaker 9";
    nobody.task = "Book a room";
    n.actions = {mine, theirs, nobody};
    m.notes = n;
    Turn t2 = turn("Speaker 2", 10, 20, "we can ship on Friday");
    Aside a;
    // The position counts words of the host turn: at 2 the aside goes in after "we can", giving
    // "we can yes ship on Friday". Its two seconds also move from the host to the aside's speaker,
    // so Speaker 2 is left with 10 - 2 = 8 and Me gets 5 + 2 = 7.
    a.at = 2;
    a.speaker = "Me";
    a.start = 12;
    a.end = 14;
    a.text = "yes";
    t2.asides = {a};
    // The last two turns straddle the one-minute border. The turn at 59.9 still belongs to the
    // window that began at 0, although it ends at 61; the turn at 60 opens the next window.
    m.turns = std::vector<Turn>{turn("Speaker 1", 0, 5, "hello budget"), t2, turn("Me", 30, 35, "fine"),
                                turn("Speaker 1", 59.9, 61, "next"), turn("Speaker 1", 60, 62, "later window")};
    // Four voices for the different sources of a name: a known voice with a person, a voice
    // without a name, a name taken from captions, and a name with no reason given. They come out
    // as "voice", "voice", "app" and "you".
    m.voices =
        std::vector<Voice>{voice("Speaker 1", "Ana", "P-ANA", "Known voice"), voice("Speaker 2"),
                           voice("Speaker 3", "Cy", std::nullopt, "Captions in %@ said %@"), voice("Speaker 4", "Di")};
    // The invitees cover an accented name, a name to be filtered out and a duplicate. Duplicates
    // are not merged: "Eve" gives two calendar rows.
    m.invitees = std::vector<std::string>{"Jos\u00E9", "Eve", "Forgotten Fred", "Eve"};
    return m;
}

// Stores the meeting where the disk tests look for it, at Meetings/<id>/meeting.json under the
// support folder. The assertion ends only this helper, not the test that called it.
void save(const std::filesystem::path& support, const Meeting& m) {
    const auto dir = support / "Meetings" / m.id;
    std::filesystem::create_directories(dir);
    auto text = meeting_text(m);
    ASSERT_TRUE(text) << text.error().message;
    testkit::write_file(dir / "meeting.json", *text);
}

// Every row of every table, as text, in a fixed order.
std::string dump(MemoryIndex& index, bool with_stamp = true) {
    // The result is built as one string so that a test can compare the whole content at once,
    // before and after a step or between two indexes. Columns end with a bar, rows with a line
    // break and each table with a "--" line, so an empty table still shows.
    return index.with_connection([&](Database& db) {
        std::string out;
        for (std::string_view sql :
             {"SELECT id, started, title, app, minutes, left_out, summary, stamp FROM meetings ORDER BY id",
              "SELECT meeting, label, person, name, source, seconds FROM participants ORDER BY rowid",
              "SELECT id, meeting, kind, owner_label, owner_person, text, done FROM items ORDER BY id",
              // Passages in the order they were written: each takes a rowid below
              // the others.
              "SELECT meeting, kind, at, text FROM passages ORDER BY meeting, rowid DESC"}) {
            auto st = db.prepare(sql);
            EXPECT_TRUE(st);
            while (*st->step()) {
                for (int c = 0; c < st->column_count(); ++c) {
                    // Column 7 is the stamp, and only in the meetings query, which the start of
                    // its SQL identifies. Reordering the columns of that query would make this
                    // skip the wrong one.
                    if (!with_stamp && sql.starts_with("SELECT id, started") && c == 7) continue;
                    // NULL is written out as a word so that it differs from an empty string in the
                    // comparison.
                    out += st->is_null(c) ? std::string("NULL") : st->column_text(c);
                    out += '|';
                }
                out += '\n';
            }
            out += "--\n";
        }
        return out;
    });
}

std::int64_t count(MemoryIndex& index, const std::string& sql) {
    return index.with_connection([&](Database& db) {
        auto st = db.prepare(sql);
        EXPECT_TRUE(st) << sql;
        EXPECT_TRUE(*st->step());
        return st->column_int64(0);
    });
}

// Gives "NULL" both when there is no row and when the value is null. The title test relies on the
// second case: group_concat over no passages still returns one row, holding null.
std::string text_of(MemoryIndex& index, const std::string& sql) {
    return index.with_connection([&](Database& db) {
        auto st = db.prepare(sql);
        EXPECT_TRUE(st) << sql;
        if (!*st->step() || st->is_null(0)) return std::string("NULL");
        return st->column_text(0);
    });
}

// Uses EXPECT because GoogleTest's ASSERT macros work only in functions that return void, and this
// one hands the index back by move.
MemoryIndex open_ok(const std::filesystem::path& support) {
    auto index = open_memory_index(support, default_call_titles());
    EXPECT_TRUE(index) << memory_index_error_text(index.error());
    return std::move(*index);
}

// The comparison is made on the folded name, so "Forgotten Fred" in the invitees matches the
// lower-case text here.
const ForgottenNameFilter fred_forgotten = [](std::string_view name) { return fold_name(name) == "forgotten fred"; };

TEST(MemoryIndexOpen, CreatesAPrivateWalDatabaseWithTheSchema) {
    testkit::TempDir dir;
    const auto support = dir / "support";
    MemoryIndex index = open_ok(support);
    struct stat st {};
    ASSERT_EQ(::stat((support / "memory").c_str(), &st), 0);
    // The mask leaves only the permission bits, as st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat(memory_index_path(support).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // Under WAL, readers can go on while another connection writes. The two-process test below
    // mixes searches and writes on the same file.
    EXPECT_EQ(text_of(index, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(count(index, "PRAGMA user_version"), 1);
    EXPECT_EQ(count(index,
                    "SELECT count(*) FROM sqlite_master WHERE name IN ('meetings', 'participants', "
                    "'items', 'passages', 'participants_person', 'items_meeting')"),
              6);
    // With this FTS5 option a delete removes the entries from the full-text index itself instead
    // of adding delete markers beside them.
    EXPECT_EQ(count(index, "SELECT v FROM passages_config WHERE k = 'secure-delete'"), 1);
    // A meeting's passages are found through an index, not a scan of them all.
    const std::string plan = index.with_connection([](Database& db) {
        // FTS5 keeps the column values in a shadow table whose columns are named by position, so
        // c1 is the second column of the passages table. Changing the order of its columns would
        // make this condition, and an index on c1, refer to another value.
        auto st = db.prepare("EXPLAIN QUERY PLAN SELECT id FROM passages_content WHERE c1 = 'm1'");
        std::string out;
        while (*st->step()) out += st->column_text(3);
        return out;
    });
    // The plan names the index only if SQLite really uses it for this condition, so the check
    // fails if the lookup falls back to a scan.
    EXPECT_NE(plan.find("passages_meeting"), std::string::npos) << plan;
}

TEST(MemoryIndexOpen, KeepsCurrentRowsAndDropsForeignVersions) {
    testkit::TempDir dir;
    const auto support = dir / "support";
    // The rounds share one folder. Version 1 comes first and its rows survive the reopening; the
    // older 0 and the newer 2 both lead to an emptied index that is stamped 1 again.
    for (int version : {1, 0, 2}) {
        {
            MemoryIndex index = open_ok(support);
            ASSERT_TRUE(index_write_meeting(index, rich_meeting("m1"), {}, {}, 1.0, 0.0, true));
            // The number is set after the write, and the inner scope closes the index before the
            // next opening, which then meets a full index with that version.
            ASSERT_TRUE(index.with_connection(
                [&](Database& db) { return db.exec("PRAGMA user_version = " + std::to_string(version)); }));
        }
        MemoryIndex again = open_ok(support);
        const std::int64_t rows =
            count(again,
                  "SELECT (SELECT count(*) FROM meetings) + (SELECT count(*) FROM "
                  "participants) + (SELECT count(*) FROM items) + (SELECT count(*) FROM passages)");
        // The sum covers all four tables, so a single one that was not emptied would be enough to
        // fail the rounds with 0 and 2.
        if (version == 1)
            EXPECT_GT(rows, 0);
        else
            EXPECT_EQ(rows, 0) << version;
        EXPECT_EQ(count(again, "PRAGMA user_version"), 1);
    }
}

TEST(MemoryIndexOpen, ExistingFileKeepsItsModeAndErrorsHaveTheirTexts) {
    testkit::TempDir dir;
    const auto support = dir / "support";
    std::filesystem::create_directories(support / "memory");
    // SQLite accepts an empty file as a database without tables, so opening fills in the schema.
    // The file exists beforehand, so its mode of 0644 must stay instead of becoming the 0600 of a
    // newly made file.
    testkit::write_file(memory_index_path(support), "");
    ::chmod(memory_index_path(support).c_str(), 0644);
    { MemoryIndex index = open_ok(support); }
    struct stat st {};
    ASSERT_EQ(::stat(memory_index_path(support).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644U);

    // memory/ is a file: the folder cannot be made.
    std::filesystem::create_directories(dir / "other");
    testkit::write_file(dir / "other" / "memory", "x");
    auto bad = open_memory_index(dir / "other", default_call_titles());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, MemoryIndexError::Kind::io);
    EXPECT_TRUE(memory_index_error_text(bad.error()).starts_with("io: "));
    // Not a database.
    std::filesystem::create_directories(dir / "junk" / "memory");
    // The content is long enough to hold a SQLite header but is not one. The folder and the file
    // open normally, so the error comes from SQLite and not from the file system, unlike the case
    // above.
    testkit::write_file(dir / "junk" / "memory" / "index.sqlite", std::string(4096, 'x'));
    auto junk = open_memory_index(dir / "junk", default_call_titles());
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind, MemoryIndexError::Kind::sqlite);
    EXPECT_TRUE(memory_index_error_text(junk.error()).starts_with("sqlite: "));

    // The third field is the schema number found. The remaining errors are built by hand too, so
    // their texts are checked without having to provoke them.
    EXPECT_EQ(memory_index_error_text({MemoryIndexError::Kind::schema, "", 3, 0}),
              "index schema 3, this reader knows 1");
    EXPECT_EQ(memory_index_error_text({MemoryIndexError::Kind::no_index, "/x", 0, 0}), "no index at /x");
    EXPECT_EQ(memory_index_error_text({MemoryIndexError::Kind::json, "bad", 0, 0}), "json: bad");
}

TEST(MemoryIndexWrite, WritesEveryTable) {
    testkit::TempDir dir;
    MemoryIndex index = open_ok(dir / "s");
    Person jose;
    jose.id = "P-JOSE";
    jose.name = "Jose";
    Person eve;
    eve.id = "P-EVE";
    eve.name = "eve";
    Meeting m = rich_meeting("m1");
    // An invitee who is already among the named voices gets no calendar row. This voice is called
    // "josé", so the invitee "José" is skipped, even though the two differ in case.
    m.voices->push_back(voice("Speaker 5", "jos\u00E9"));
    // People are matched to invitees by folded name: "Eve" finds the person named "eve" and takes
    // the id P-EVE, while the row keeps the invitee's own spelling. The voice "josé" gets no
    // person, although a person "Jose" is in the list.
    ASSERT_TRUE(index_write_meeting(index, m, {jose, eve}, fred_forgotten, 12.5, 0.0, true));
    // Names are resolved in the meetings and items rows but not in the passages, which keep
    // "Speaker 1". Only the first summary line goes into the meetings row, while each line is a
    // passage. Speaker 1's seconds are 5 + (61 - 59.9) + 2; the long tail of 8.1 is binary
    // rounding, so summing in another order could change this text. A decision has no done state,
    // hence its NULL.
    EXPECT_EQ(dump(index),
              "m1|1700000000.0|Weekly sync with Ana|Talk|10.0|0|Ana and Me agreed on the budget|12.5|\n--\n"
              "m1|Me|me|NULL|you|7.0|\n"
              "m1|Speaker 1|P-ANA|Ana|voice|8.1000000000000014|\n"
              "m1|Speaker 2|NULL|NULL|voice|8.0|\n"
              "m1|Speaker 3|NULL|Cy|app|0.0|\n"
              "m1|Speaker 4|NULL|Di|you|0.0|\n"
              "m1|Speaker 5|NULL|jos\u00E9|you|0.0|\n"
              "m1|NULL|P-EVE|Eve|calendar|0.0|\n"
              "m1|NULL|P-EVE|Eve|calendar|0.0|\n--\n"
              "m1/a0|m1|action|Me|me|Send the deck to Ana|1|\n"
              "m1/a1|m1|action|Speaker 1|P-ANA|Review|0|\n"
              "m1/a2|m1|action|Speaker 9|NULL|Book a room|0|\n"
              "m1/d0|m1|decision|NULL|NULL|Ship on Friday|NULL|\n--\n"
              "m1|title|NULL|Weekly sync with Speaker 1|\n"
              "m1|summary|NULL|Speaker 1 and Me agreed on the budget|\n"
              "m1|summary|NULL|second|\n"
              "m1|decision|NULL|Ship on Friday|\n"
              "m1|action|NULL|Send the deck to Speaker 1|\n"
              "m1|action|NULL|Review|\n"
              "m1|action|NULL|Book a room|\n"
              "m1|transcript|0.0|hello budget we can yes ship on Friday fine next|\n"
              "m1|transcript|60.0|later window|\n--\n");
}

TEST(MemoryIndexWrite, TitlesWithoutNotesAndOpenMeetings) {
    testkit::TempDir dir;
    MemoryIndex index = open_ok(dir / "s");
    struct Case {
        std::optional<std::string> event;
        std::string app;
        const char* title;
    };
    // The same id is written each time, replacing the row before, so the queries need no
    // condition. The title comes from the event if there is one, then from the app, then from a
    // fixed text.
    for (const Case& c : std::initializer_list<Case>{
             {std::nullopt, "Talk", "Call on Talk"}, {std::nullopt, "", "Untitled call"}, {"Board", "Talk", "Board"}}) {
        Meeting m = base_meeting("m1");
        m.event = c.event;
        m.app = c.app;
        m.ended_at.reset();
        // The meeting has no end, so its length runs to the given time: 1,700,000,090 -
        // 1,700,000,000 = 90 seconds, or 1.5 minutes.
        ASSERT_TRUE(index_write_meeting(index, m, {}, {}, 0.0, 1'700'000'090.0, true));
        EXPECT_EQ(text_of(index, "SELECT title FROM meetings"), c.title);
        EXPECT_EQ(text_of(index, "SELECT minutes FROM meetings"), "1.5");
        // Only a title taken from the event becomes a passage. The ones made up from the app or
        // the fixed text are shown but cannot be searched for.
        EXPECT_EQ(text_of(index, "SELECT group_concat(kind) FROM passages"), c.event ? "title" : "NULL");
    }
    // Both placeholder forms are filled and "%%" becomes one percent sign, while an unknown "%x",
    // a lone percent sign and one at the very end stay as they are.
    EXPECT_EQ(fill_call_on("%1$@ %% %x % %@", "A"), "A % %x % A");
    EXPECT_EQ(fill_call_on("100%", "A"), "100%");
}

TEST(MemoryIndexWrite, PassagesStayUnlessAskedOrLeftOutChanges) {
    testkit::TempDir dir;
    MemoryIndex index = open_ok(dir / "s");
    Meeting m = rich_meeting("m1");
    ASSERT_TRUE(index_write_meeting(index, m, {}, {}, 1.0, 0.0, false));  // new: passages written
    const std::int64_t passages = count(index, "SELECT count(*) FROM passages");
    EXPECT_EQ(passages, 9);
    m.turns->push_back(turn("Me", 500, 510, "unseen"));
    // With the last argument false, a meeting the index already holds keeps its old passages: the
    // new turn is not searchable, and the count stays at nine.
    ASSERT_TRUE(index_write_meeting(index, m, {}, {}, 2.0, 0.0, false));
    EXPECT_EQ(count(index, "SELECT count(*) FROM passages"), passages);
    EXPECT_EQ(count(index, "SELECT count(*) FROM passages WHERE passages MATCH 'unseen'"), 0);

    m.left_out = true;
    // Leaving a meeting out clears its participants, items and passages even though the passages
    // were not asked for. The meetings row stays, with its title and summary and the left-out mark
    // set.
    ASSERT_TRUE(index_write_meeting(index, m, {}, {}, 3.0, 0.0, false));
    EXPECT_EQ(dump(index),
              "m1|1700000000.0|Weekly sync with Ana|Talk|10.0|1|Ana and Me agreed on the budget|3.0|\n"
              "--\n--\n--\n--\n");
    m.left_out = false;
    // Taking the mark away writes the passages again despite the false argument, now from the
    // current turns, so "unseen" is found at last.
    ASSERT_TRUE(index_write_meeting(index, m, {}, {}, 4.0, 0.0, false));
    EXPECT_EQ(count(index, "SELECT count(*) FROM passages WHERE passages MATCH 'unseen'"), 1);
}

TEST(MemoryIndexWrite, RemovingAMeeting) {
    testkit::TempDir dir;
    MemoryIndex index = open_ok(dir / "s");
    ASSERT_TRUE(index_write_meeting(index, rich_meeting("m1"), {}, {}, 1.0, 0.0, true));
    ASSERT_TRUE(index_write_meeting(index, rich_meeting("m2"), {}, {}, 1.0, 0.0, true));
    const std::string before = dump(index);
    // Removing an id the index does not hold succeeds and changes nothing.
    ASSERT_TRUE(index_remove_meeting(index, "nope"));
    EXPECT_EQ(dump(index), before);

    ASSERT_TRUE(index.with_connection([](Database& db) -> kit::sql::Result<void> {
        auto tx = kit::sql::Transaction::begin(db);
        if (!tx) return std::unexpected(tx.error());
        // With false, the meetings row goes but the passages stay, which the two counts below
        // confirm: 0 and 9.
        if (auto r = index_delete_meeting_rows(db, "m1", false); !r) return r;
        return tx->commit();
    }));
    EXPECT_EQ(count(index, "SELECT count(*) FROM meetings WHERE id = 'm1'"), 0);
    EXPECT_EQ(count(index, "SELECT count(*) FROM passages WHERE meeting = 'm1'"), 9);
    // No meetings row for m1 is left at this point, yet its passages must still go. The removal
    // therefore cannot depend on first finding the meeting.
    ASSERT_TRUE(index_remove_meeting(index, "m1"));
    EXPECT_EQ(count(index, "SELECT count(*) FROM passages WHERE meeting = 'm1'"), 0);
    EXPECT_EQ(count(index, "SELECT count(*) FROM passages WHERE meeting = 'm2'"), 9);
    // Ids are data, never SQL.
    ASSERT_TRUE(index_remove_meeting(index, "m2' OR '1'='1"));
    EXPECT_EQ(count(index, "SELECT count(*) FROM meetings"), 1);
}

TEST(MemoryIndexWrite, AFailedWriteKeepsThePreviousRows) {
    testkit::TempDir dir;
    MemoryIndex index = open_ok(dir / "s");
    ASSERT_TRUE(index_write_meeting(index, rich_meeting("m1"), {}, {}, 1.0, 0.0, true));
    const std::string before = dump(index);
    // A trigger that refuses the last statement of the write.
    ASSERT_TRUE(index.with_connection([](Database& db) {
        return db.exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.kind = 'decision' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }));
    Meeting changed = rich_meeting("m1");
    changed.notes->title = "Changed";
    // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction
    // open. The earlier statements of this write are undone only if the write itself rolls back,
    // which the unchanged dump shows.
    auto r = index_write_meeting(index, changed, {}, {}, 2.0, 0.0, true);
    ASSERT_FALSE(r);
    EXPECT_NE(memory_index_error_text(r.error()).find("refused"), std::string::npos);
    EXPECT_EQ(dump(index), before);
    // Autocommit is on only outside a transaction, so this shows that the failed write left none
    // open to block the next one.
    EXPECT_TRUE(index.with_connection([](Database& db) { return sqlite3_get_autocommit(db.handle()) != 0; }));
}

TEST(MemoryIndexParticipants, InviteesAndUniqueNames) {
    Person a1;
    a1.id = "1";
    a1.name = "Ana";
    Person a2;
    a2.id = "2";
    a2.name = "ANA ";
    Person bo;
    bo.id = "3";
    bo.name = "Bo";
    // "Ana" and "ANA " fold to the same name, so the name is ambiguous and no person is chosen. "
    // bó " finds Bo because folding drops the spaces around it, the accent and the case.
    EXPECT_FALSE(find_person_by_unique_name("ana", {a1, a2, bo}));
    EXPECT_EQ(find_person_by_unique_name(" b\u00F3 ", {a1, a2, bo})->id, "3");
    EXPECT_FALSE(find_person_by_unique_name("Cy", {a1, a2, bo}));

    Meeting m = base_meeting("m1");
    m.voices = std::vector<Voice>{voice("Speaker 1", "Jose")};
    m.invitees = std::vector<std::string>{"Jos\u00E9", "Ana", "Bo"};
    const auto rows = index_participants(
        m, {a1, a2, bo}, [](std::string_view n) { return n == "Bo"; }, "Known voice");
    // Of the three invitees only Ana gets a row: José matches the voice "Jose", and Bo is filtered
    // out. Her person stays empty because two people share the name.
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[1], (IndexParticipant{std::nullopt, std::nullopt, std::string("Ana"), "calendar", 0.0}));
}

TEST(SpeakerLabels, ResolveTable) {
    Meeting m = base_meeting("m1");
    // The first entry for Speaker 1 has a blank name, which does not count, so the later entry
    // supplies "Ana".
    m.voices = std::vector<Voice>{voice("Speaker 1", "  "), voice("Speaker 1", "Ana"), voice("Speaker 2", "Bo")};
    struct Case {
        const char* in;
        const char* me;
        const char* out;
    };
    // A label in brackets is replaced whatever its case or leading zeros. A bare "Me" is replaced
    // only where the words around it make it read as the speaker: "Ask Me" changes, while "Me too"
    // and a capitalised heading do not. A number must end at a word border and have a named voice,
    // so "Speaker 12a" and "Speaker 3" stay.
    for (const Case& c : std::initializer_list<Case>{
             {"[speaker 01] and [ME] met", "Me", "Ana and Me met"},
             {"Speaker 2's idea", "Me", "Bo's idea"},
             {"Speaker 12a Speaker 3, Speaker 12345", "Me", "Speaker 12a Speaker 3, Speaker 12345"},
             {"Me will send the deck", "Cy", "Cy will send the deck"},
             {"Me too", "Cy", "Me too"},
             {"please ask Bob Me", "Cy", "please ask Bob Me"},
             {"Ask Me", "Cy", "Ask Cy"},
             {"thanks to Me for the deck", "Cy", "thanks to Cy for the deck"},
             {"Me's summary", "Cy", "Cy's summary"},
             {"Meeting Me2", "Cy", "Meeting Me2"},
             {"Follow Ups From Me And Speaker 2", "Cy", "Follow Ups From Me And Bo"},
             {"[Speaker 2 without end", "Cy", "[Bo without end"},
             {"[Speaker 9]", "Cy", "Speaker 9"},
             {"", "Cy", ""},
         }) {
        EXPECT_EQ(resolve_speaker_labels(m, c.in, c.me), c.out) << c.in;
    }
}

TEST(SpeakerLabels, StripBracketMarksTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Recognised marks lose their brackets and take one spelling, so "[ Speaker 02 ]" becomes
    // "Speaker 2". Numbers 0 and 12345 are not accepted as speakers and keep their brackets, as
    // does other bracketed text such as "[note]".
    for (const Case& c : std::initializer_list<Case>{
             {"[me] will send it", "Me will send it"},
             {"ask [ Speaker 02 ]", "ask Speaker 2"},
             {"[SPEAKER3] agreed", "Speaker 3 agreed"},
             {"[Speaker 0]", "[Speaker 0]"},
             {"[Speaker 12345]", "[Speaker 12345]"},
             {"[[me]", "[Me"},
             {"[note] Speaker 4", "[note] Speaker 4"},
             {"", ""},
         }) {
        EXPECT_EQ(vobi::strip_bracket_marks(c.in), c.out) << c.in;
    }
}

TEST(MemoryIndexPassages, TranscriptLineWeavesAsides) {
    Turn t = turn("Speaker 1", 0, 1, "a b c");
    Aside first;
    first.at = 0;
    first.text = "oh";
    Aside late;
    late.at = 9;
    late.text = "bye now";
    Aside same;
    same.at = 0;
    same.text = "ah";
    // The list is deliberately out of order. Asides are placed by word position, and the two at 0
    // keep their order in the list ("oh" before "ah"). Position 9 lies beyond the three words, so
    // that aside goes to the end.
    t.asides = {late, first, same};
    EXPECT_EQ(memory_detail::transcript_line_text(t), "oh ah a b c bye now");
    t.asides = {};
    t.text = "x  y";
    // Without asides the text is not split into words and joined again, so the double space
    // survives.
    EXPECT_EQ(memory_detail::transcript_line_text(t), "x  y");
}

TEST(MemoryIndexPassages, TranscriptLineKeepsATextWithoutAsides) {
    // The index holds the turn's own text where the transcript's woven line
    // drops the separator of a leading empty word.
    const Turn plain = turn("Speaker 1", 0, 1, " lead");
    EXPECT_EQ(memory_detail::transcript_line_text(plain), " lead");
    EXPECT_EQ(build_transcript_lines(plain).text, "lead");
}

TEST(MemoryIndexSearch, UserTextNeverChangesTheQuery) {
    // Each run of letters and digits becomes a quoted phrase, which FTS5 reads as plain words and
    // not as operators. The last one gets a star because it may be unfinished. Other characters
    // separate, the underscore among them, so "x_y" gives two words; a combining mark stays inside
    // its word. Text without any word gives no query at all.
    const std::pair<std::string_view, std::optional<std::string>> queries[] = {
        {"  budget   Friday ", R"("budget" "Friday"*)"},
        {"budget, Q3 review", R"("budget" "Q3" "review"*)"},
        {R"(say "hi"*)", R"("say" "hi"*)"},
        {"don't", R"("don" "t"*)"},
        {"caf\u00E9-cr\u00E8me", "\"caf\u00E9\" \"cr\u00E8me\"*"},
        {"caf\u00E9 na\u0308ive \u0663x_y", "\"caf\u00E9\" \"na\u0308ive\" \"\u0663x\" \"y\"*"},
        {"bud", R"("bud"*)"},
        {" - * () ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, query] : queries) EXPECT_EQ(memory_fts_query(text), query) << text;
    // Without the flag for a word being typed, the last word is quoted like the others and gets no
    // star.
    EXPECT_EQ(fts_query_from_text("  budget   Friday "), R"("budget" "Friday")");

    testkit::TempDir dir;
    MemoryIndex index = open_ok(dir / "s");
    Meeting m = rich_meeting("m1");
    m.turns->push_back(turn("Me", 200, 210, "near the OR and NOT column"));
    ASSERT_TRUE(index_write_meeting(index, m, {}, {}, 1.0, 0.0, true));
    // Inputs with FTS5 syntax, SQL or bare combining marks must search without an error.
    for (const char* hostile :
         {"budget OR nothing", "NEAR(budget ship)", "text:budget", "budget*", "\"budget", "budget -ship", "^budget",
          "budget AND", ")(", "'; DROP TABLE meetings; --", "{text}", "\u0308", "a\u0308", "x\u00B2"}) {
        auto hits = search_passages(index, hostile, 10);
        ASSERT_TRUE(hits) << hostile << ": " << memory_index_error_text(hits.error());
        // Read as an operator, OR would find the passages with "budget". Taken as a word, it must
        // occur in the passage together with the other two, and "nothing" is nowhere in the
        // meeting.
        if (std::string_view(hostile) == "budget OR nothing") {
            EXPECT_TRUE(hits->empty());
        }
    }
    auto ors = search_passages(index, "near OR not", 10);
    ASSERT_TRUE(ors);
    ASSERT_EQ(ors->size(), 1U);
    // The time of a transcript hit is the start of the turn that opens its window, 200, and not a
    // multiple of 60.
    EXPECT_EQ(ors->at(0).at, 200.0);
    // Matches are enclosed in the control characters 1 and 2, which the caller can turn into
    // highlighting.
    EXPECT_EQ(ors->at(0).text, "\x01near\x02 the \x01OR\x02 and \x01NOT\x02 column");
    // Matching ignores accents, but "budéget" without its accent is still not "budget". As every
    // word is required, "FRIDAY" alone does not give a hit.
    auto accents = search_passages(index, "FRIDAY bud\u00E9get", 10);
    ASSERT_TRUE(accents);
    EXPECT_TRUE(accents->empty());
    // The last word is the one being typed: a prefix.
    auto prefix = search_passages(index, "budg", 10);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(prefix->size(), 2U);  // summary and the first window
    auto both = search_passages(index, "fr\u00EDday ship", 10);
    ASSERT_TRUE(both);
    ASSERT_FALSE(both->empty());
    EXPECT_EQ(both->front().meeting, "m1");
    EXPECT_EQ(count(index, "SELECT count(*) FROM meetings"), 1);
}

TEST(MemoryIndexSearch, BestFirstAndNeverFromALeftOutMeeting) {
    testkit::TempDir dir;
    MemoryIndex index = open_ok(dir / "s");
    Meeting m = base_meeting("m1");
    m.turns =
        std::vector<Turn>{turn("Me", 0, 1, "budget and more words here"), turn("Me", 100, 101, "budget budget budget")};
    ASSERT_TRUE(index_write_meeting(index, m, {}, {}, 1.0, 0.0, true));
    Meeting out = base_meeting("m2");
    out.left_out = true;
    ASSERT_TRUE(index_write_meeting(index, out, {}, {}, 1.0, 0.0, true));
    // Passages that a left-out meeting and a meeting the index does not
    // hold should not have (written by hand): the best of all.
    ASSERT_TRUE(index.with_connection([](Database& db) {
        return db.exec(
            "INSERT INTO passages(text, meeting, at, kind) VALUES('budget', 'm2', NULL, 'title'),"
            " ('budget', 'gone', NULL, 'title')");
    }));
    // The two rows added by hand match, but a hit also needs a meeting that is in the index and
    // not left out. If they were dropped only after the limit was applied, the search for one hit
    // below could come back empty.
    auto hits = search_passages(index, "Budget", 10);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2U);
    EXPECT_EQ(hits->at(0).at, 100.0);
    EXPECT_EQ(hits->at(0).kind, "transcript");
    // The literal is split because a hexadecimal escape takes in all hex digits that follow:
    // "\x01budget" would begin with the single character \x01b.
    EXPECT_EQ(hits->at(0).text,
              "\x01"
              "budget\x02 \x01"
              "budget\x02 \x01"
              "budget\x02");
    EXPECT_EQ(hits->at(1).at, 0.0);
    auto one = search_passages(index, "budget", 1);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1U);
    EXPECT_EQ(one->at(0).at, 100.0);
    // Text without a word has no query to run, and the result is an empty list, not an error.
    auto none = search_passages(index, "?!", 10);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Every match is ranked: the best passage of the oldest meeting comes first
// however many newer meetings say the word.
TEST(MemoryIndexSearch, RanksEveryMatch) {
    testkit::TempDir dir;
    MemoryIndex index = open_ok(dir / "s");
    Meeting old = base_meeting("2020-01-01-000000-OLD0");
    old.turns = std::vector<Turn>{turn("Me", 0, 1, "budget budget budget")};
    ASSERT_TRUE(index_write_meeting(index, old, {}, {}, 1.0, 0.0, true));
    for (int k = 0; k < 300; ++k) {
        Meeting recent = base_meeting(fmt::format("2024-01-01-{:06}-NEW0", k));
        // Each of these starts later than the old meeting, an hour apart, so a search that read
        // only the newest matches could miss the oldest one.
        recent.started_at = at_seconds(1'710'000'000.0 + 3600.0 * k);
        recent.turns = std::vector<Turn>{turn("Me", 0, 1, "the budget and a few other words")};
        ASSERT_TRUE(index_write_meeting(index, recent, {}, {}, 1.0, 0.0, true));
    }
    // "budget" is the only word here that begins with "b", so all three texts match the same 301
    // passages, of which 80 are returned.
    for (const char* text : {"budget", "budg", "b"}) {
        auto hits = search_passages(index, text, 80);
        ASSERT_TRUE(hits) << text;
        ASSERT_EQ(hits->size(), 80U) << text;
        EXPECT_EQ(hits->front().meeting, old.id) << text;
    }
}

TEST(MemoryIndexSearch, TitleAndStartOfAMeetingTheIndexHolds) {
    testkit::TempDir dir;
    MemoryIndex index = open_ok(dir / "s");
    ASSERT_TRUE(index_write_meeting(index, rich_meeting("m1"), {}, {}, 1.0, 0.0, true));
    // Rows written directly can hold nulls, which the sample meeting does not have in these
    // columns.
    ASSERT_TRUE(index.with_connection([](Database& db) {
        return db.exec("INSERT INTO meetings(id, title, started) VALUES('bare', NULL, NULL), ('whole', 'W', 17)");
    }));
    auto m1 = memory_index_title_and_start(index, "m1");
    ASSERT_TRUE(m1);
    ASSERT_TRUE(m1->has_value());
    EXPECT_EQ((*m1)->started, 1'700'000'000.0);
    // Records a failure if the lookup itself fails, so that an empty result below can only mean an
    // id the index does not hold.
    const auto looked_up = [&](std::string_view id) {
        auto found = memory_index_title_and_start(index, id);
        EXPECT_TRUE(found) << id;
        return found ? *found : std::optional<TitleAndStart>{};
    };
    // A meeting with null columns is still found: its title reads as empty and its start as
    // absent. That differs from the unknown id further down, where the whole result is absent.
    EXPECT_EQ(looked_up("bare"), std::optional(TitleAndStart{"", std::nullopt}));
    EXPECT_EQ(looked_up("whole"), std::optional(TitleAndStart{"W", 17.0}));
    EXPECT_EQ(looked_up("none"), std::optional<TitleAndStart>{});
}

// A search that nobody waits for any more gives up at once, with an error
// that says so, and the connection searches again afterwards.
TEST(MemoryIndexSearch, AStoppedSearchEndsInterrupted) {
    testkit::TempDir dir;
    MemoryIndex index = open_ok(dir / "s");
    ASSERT_TRUE(index_write_meeting(index, rich_meeting("m1"), {}, {}, 1.0, 0.0, true));
    std::stop_source stop;
    // The stop is requested before the search begins, so the result does not depend on timing.
    stop.request_stop();
    auto stopped = search_passages(index, "budget", 10, stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().interrupted()) << memory_index_error_text(stopped.error());
    // Interrupted and busy are told apart, so a caller can drop a stopped search without taking it
    // for a locked database.
    EXPECT_FALSE(stopped.error().busy());
    auto again = search_passages(index, "budget", 10);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 2U);
}

TEST(MemoryIndexDisk, RebuildFromTheFoldersGivesTheSameContent) {
    testkit::TempDir dir;
    const auto support = dir / "s";
    save(support, rich_meeting("m1"));
    Meeting open = rich_meeting("m2");
    // Five folders follow, and only two can be indexed: m1, which is ready, and m3, which failed.
    // This one is still processing, "bad id" has no meeting file, and the file of m4 is not valid
    // JSON.
    open.status = MeetingStatus::processing;
    save(support, open);
    Meeting failed = base_meeting("m3");
    failed.status = MeetingStatus::failed;
    save(support, failed);
    std::filesystem::create_directories(support / "Meetings" / "bad id");
    std::filesystem::create_directories(support / "Meetings" / "m4");
    testkit::write_file(support / "Meetings" / "m4" / "meeting.json", "{ not json");
    Person fred;
    fred.id = "F";
    fred.name = "Eve";
    ASSERT_TRUE(save_people(support, {fred}));
    Forgotten f = load_forgotten(support);
    forget_name(f, "forgotten FRED");
    ASSERT_TRUE(save_forgotten(support, f));

    std::string first;
    {
        MemoryIndex index = open_ok(support);
        // Being unable to index these is an answer, not an error: the call succeeds with false.
        // That covers a meeting in progress, an unreadable file and an id that would lead out of
        // the Meetings folder.
        EXPECT_EQ(index_meeting_by_id(index, "m2", 5.0), IndexResult<bool>(false));
        EXPECT_EQ(index_meeting_by_id(index, "m4", 5.0), IndexResult<bool>(false));
        EXPECT_EQ(index_meeting_from_disk(index, "../m1", 5.0), IndexResult<bool>(false));
        // This meeting has no folder, so the rebuild must remove it; it is the one counted as
        // removed.
        ASSERT_TRUE(index_write_meeting(index, base_meeting("gone"), {}, {}, 1.0, 0.0, true));
        auto counts = rebuild_memory_index(index, 5.0);
        ASSERT_TRUE(counts);
        EXPECT_EQ(counts->written, 2U);
        EXPECT_EQ(counts->removed, 1U);
        first = dump(index);
        EXPECT_EQ(count(index, "SELECT count(*) FROM participants WHERE name = 'Forgotten Fred'"), 0);
        // Only m1 contributes here, with its duplicated "Eve". Had m2 been indexed as well, there
        // would be four.
        EXPECT_EQ(count(index, "SELECT count(*) FROM participants WHERE name = 'Eve' AND person = 'F'"), 2);
        const double stamp = std::stod(text_of(index, "SELECT stamp FROM meetings WHERE id = 'm1'"));
        // The stamp is the modification time of the meeting file, not the time passed to the
        // rebuild.
        EXPECT_EQ(stamp, file_mtime_seconds(support / "Meetings" / "m1" / "meeting.json"));
    }
    // The scope above has closed the index, so the file is deleted with no connection of this test
    // on it. The dumps include the stamps, which agree because the meeting files were not touched
    // in between.
    std::filesystem::remove(memory_index_path(support));
    MemoryIndex rebuilt = open_ok(support);
    ASSERT_TRUE(rebuild_memory_index(rebuilt, 5.0));
    EXPECT_EQ(dump(rebuilt), first);
}

// The filter that keeps forgotten invitees out cannot be made from a
// forgotten.json that does not read: nothing is written, and the previous
// rows stay.
TEST(MemoryIndexDisk, ADamagedForgottenFileWritesNothing) {
    testkit::TempDir dir;
    const auto support = dir / "s";
    save(support, rich_meeting("m1"));
    std::filesystem::create_directories(memory_dir(support));
    testkit::write_file(forgotten_path(support), R"({"salt":"00112233445566778899aabbccddeeff","names":"Fred"})");
    MemoryIndex index = open_ok(support);
    // The index holds a bare version of m1 while the folder holds the rich one, so a write that
    // slipped through would show in the dump.
    ASSERT_TRUE(index_write_meeting(index, base_meeting("m1"), {}, {}, 1.0, 0.0, true));
    const std::string before = dump(index);

    auto written = index_meeting_from_disk(index, "m1", 5.0);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, MemoryIndexError::Kind::json);
    EXPECT_NE(memory_index_error_text(written.error()).find("memory/forgotten.json could not be read"),
              std::string::npos)
        << memory_index_error_text(written.error());
    EXPECT_FALSE(rebuild_memory_index(index, 5.0));
    EXPECT_EQ(dump(index), before);
    // An id without a meeting gives false even with the damaged file, so the forgotten names are
    // needed only once there is something to write.
    EXPECT_EQ(index_meeting_from_disk(index, "missing", 5.0), IndexResult<bool>(false));  // no meeting, no question
}

// Two processes (the engine's processing child and the window) open a new
// index and write it at once; the schema is made once, and BEGIN IMMEDIATE
// with the busy time-out serialises the writers.
TEST(MemoryIndexConcurrency, TwoProcessesWriteAtOnce) {
    testkit::TempDir dir;
    const auto support = dir / "s";
    std::filesystem::create_directories(support);
    constexpr int per_child = 25;
    // The pipe serves as a starting gate: both children block on reading it until the parent has
    // closed its ends.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
        // The index is opened after the fork, in each child, because a SQLite connection must not
        // be carried into a child process.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char byte = 0;
            // Reading gives 0 only once every write end is closed, which is why each child closes
            // its own copy first. Any other result ends the child with code 9.
            if (::read(go[0], &byte, 1) != 0) ::_exit(9);  // both start when the pipe closes
            int status = 0;
            auto index = open_memory_index(support, default_call_titles());
            if (!index) {
                const std::string text = memory_index_error_text(index.error()) + " code " +
                                         std::to_string(index.error().sqlite_code) + "\n";
                (void)!::write(2, text.data(), text.size());
                ::_exit(10);
            }
            for (int k = 0; k < per_child; ++k) {
                // The child's number is part of the id, so the two processes add different
                // meetings and the totals below are exact.
                Meeting m = rich_meeting("c" + std::to_string(child) + "-" + std::to_string(k));
                if (!index_write_meeting(*index, m, {}, {}, 1.0, 0.0, true)) status = 11;
                if (k % 5 == 0 && !search_passages(*index, "budget", 5)) status = 12;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    // The exit code tells what went wrong in a child: 10 for opening, 11 for a write, 12 for a
    // search. A child ended by a signal fails the check for a normal exit.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    MemoryIndex index = open_ok(support);
    // Two children with 25 meetings each give 50 meetings and 50 * 9 = 450 passages. "budget" is
    // in two passages of each meeting, the first summary line and the first window, which makes
    // 100.
    EXPECT_EQ(count(index, "SELECT count(*) FROM meetings"), 2 * per_child);
    EXPECT_EQ(count(index, "SELECT count(*) FROM passages"), 2 * per_child * 9);
    EXPECT_EQ(text_of(index, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(count(index, "SELECT count(*) FROM passages WHERE passages MATCH 'budget'"), 2 * per_child * 2);
}

}  // namespace
