// Two support folders, each with its own store, exchanging through their
// `SyncReplica`s as a session does, with no network between them: what one
// side's programs write reaches the other side's files, and nothing a user
// or the processing child wrote is ever written over.

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "folder_testing.hpp"
#include "vobi-core/sync/sync_file_marks.hpp"
#include "vobi-core/sync/sync_local_sources.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_row_table.hpp"
#include "vobi-core/records/processing_lock.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

constexpr double t0 = 1700000000.0;

std::vector<std::string> names_in(const fs::path& support) {
    std::vector<std::string> out;
    for (const Person& p : load_people(support)) out.push_back(p.name);
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t row_count(Device& d) {
    return static_cast<std::size_t>(std::stoul(sql_lines(d.recorder().store.db, "SELECT count(*) FROM rows")[0]));
}

TEST(SyncReplica, RenameForgetAndNewMeetingConvergeAndAThirdExchangeWritesNothing) {
    Device a(1);
    Device b(2);
    write_meeting(a.support, new_meeting("m1", "Planning"));
    save_people_file(a.support, {Person{.id = "P-ANN", .name = "Ann Lee"}, Person{.id = "P-BOB", .name = "Bob"}});
    exchange(a, b, t0);
    EXPECT_EQ(read_meeting_value(b.support, "m1").value("scratchpad", ""), "Planning");
    EXPECT_EQ(names_in(b.support), (std::vector<std::string>{"Ann Lee", "Bob"}));

    // B renames Ann, A forgets Bob and records a new meeting.
    std::vector<Person> on_b = load_people(b.support);
    for (Person& p : on_b) {
        if (p.id == "P-ANN") p.name = "Ann Lee-Smith";
    }
    save_people_file(b.support, on_b);
    forget_person(a.support, "P-BOB");
    write_meeting(a.support, new_meeting("m2", "Review with Bob"));
    exchange(a, b, t0 + 10);

    EXPECT_EQ(names_in(a.support), (std::vector<std::string>{"Ann Lee-Smith"}));
    EXPECT_EQ(names_in(b.support), (std::vector<std::string>{"Ann Lee-Smith"}));
    EXPECT_TRUE(is_name_forgotten(load_forgotten(b.support), "Bob"));
    EXPECT_EQ(read_meeting_value(b.support, "m2").value("scratchpad", ""), "Review with Bob");
    EXPECT_EQ(mirrored_files(a.support), mirrored_files(b.support));

    const std::size_t rows_a = row_count(a);
    const std::size_t rows_b = row_count(b);
    const VersionVector va = ok(a.replica.version_vector());
    const VersionVector vb = ok(b.replica.version_vector());
    exchange(a, b, t0 + 20);
    EXPECT_EQ(ok(a.replica.version_vector()), va);
    EXPECT_EQ(ok(b.replica.version_vector()), vb);
    EXPECT_EQ(row_count(a), rows_a);
    EXPECT_EQ(row_count(b), rows_b);
    EXPECT_EQ(va, vb);
}

TEST(SyncReplica, MeetingRewrittenBetweenRefreshAndFirstApplySurvivesIntoTheRows) {
    Device a(1);
    Device b(2);
    write_meeting(a.support, new_meeting("m1", "Draft"));
    exchange(a, b, t0);

    // The session starts on A; then the processing child finishes the meeting
    // while B's retitling is on its way.
    edit_meeting(b.support, "m1", "event", "Final event");
    ASSERT_TRUE(sync_refresh_local_rows(b.recorder(), t0 + 5));
    ASSERT_TRUE(sync_refresh_local_rows(a.recorder(), t0 + 5));
    edit_meeting(a.support, "m1", "scratchpad", "written by the processing child");
    const PeerRows from_b = ok(b.replica.rows_since(ok(a.replica.version_vector())));
    expect_ok(a.replica.apply_rows(from_b.rows, t0 + 6));

    const json on_a = read_meeting_value(a.support, "m1");
    EXPECT_EQ(on_a.value("scratchpad", ""), "written by the processing child");
    EXPECT_EQ(on_a.value("event", ""), "Final event");
    const std::vector<Row> rows = ok(sync_rows_of_object(a.recorder().store, "meeting", "m1"));
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const Row& r) {
        return r.id.field == "scratchpad" && r.value == "written by the processing child";
    }));
    exchange(a, b, t0 + 10);
    EXPECT_EQ(read_meeting_value(b.support, "m1").value("scratchpad", ""), "written by the processing child");
}

TEST(SyncReplica, FolderDeletedMidExchangeGetsItsTombstoneAndIsNotRevived) {
    Device a(1);
    Device b(2);
    write_meeting(a.support, new_meeting("m1", "Old"));
    exchange(a, b, t0);
    ASSERT_TRUE(fs::exists(meeting_dir(b.support, "m1")));

    edit_meeting(b.support, "m1", "scratchpad", "Edited on B");
    ASSERT_TRUE(sync_refresh_local_rows(b.recorder(), t0 + 5));
    ASSERT_TRUE(sync_refresh_local_rows(a.recorder(), t0 + 5));
    // The user deletes the meeting on A while B's edit is being applied.
    ASSERT_TRUE(delete_meeting(a.support, "m1"));
    const PeerRows from_b = ok(b.replica.rows_since(ok(a.replica.version_vector())));
    expect_ok(a.replica.apply_rows(from_b.rows, t0 + 6));

    EXPECT_FALSE(fs::exists(meeting_dir(a.support, "m1")));
    EXPECT_TRUE(ok(sync_object_deleted(a.recorder().store.db, "meeting", "m1")));
    exchange(a, b, t0 + 10);
    EXPECT_FALSE(fs::exists(meeting_dir(a.support, "m1")));
    EXPECT_FALSE(fs::exists(meeting_dir(b.support, "m1")));
}

// A peer deletes a call this device is recording (or processing): its
// folder, tracks and all, stays while the processing lock is held here,
// by this build's holder or by one of an earlier build that takes a flock
// alone, whatever the recorder writes meanwhile, and goes at the first pass
// after the lock is let go.
TEST(SyncReplica, APeersDeleteWaitsWhileTheCallIsRecordedHere) {
    for (const bool flock_alone : {false, true}) {
        SCOPED_TRACE(flock_alone ? "a holder of an earlier build" : "this build's holder");
        Device a(1);
        Device b(2);
        write_meeting(a.support, new_meeting("m1", "Live"));
        exchange(a, b, t0);
        ASSERT_TRUE(fs::exists(meeting_dir(b.support, "m1")));

        const fs::path track = meeting_dir(a.support, "m1") / "mic.pcm";
        testkit::write_file(track, std::string(4096, 'a'));
        std::optional<MeetingProcessingLock> held;
        std::optional<testkit::FlockHolder> earlier;
        if (flock_alone) {
            earlier.emplace(meeting_dir(a.support, "m1") / std::string(processing_lock_name));
            ASSERT_TRUE(earlier->held());
        } else {
            auto recording = lock_meeting_for_processing(a.support, "m1");
            ASSERT_TRUE(recording) << recording.error();
            held.emplace(std::move(*recording));
        }

        ASSERT_TRUE(delete_meeting(b.support, "m1"));
        exchange(a, b, t0 + 10);
        EXPECT_TRUE(ok(sync_object_deleted(a.recorder().store.db, "meeting", "m1")));
        EXPECT_EQ(testkit::read_file(track), std::string(4096, 'a'));
        EXPECT_TRUE(meeting_file_exists(a.support, "m1"));
        // The recorder goes on writing; nothing brings the call back on B.
        testkit::write_file(track, std::string(8192, 'a'));
        edit_meeting(a.support, "m1", "scratchpad", "typed while recording");
        exchange(a, b, t0 + 20);
        EXPECT_EQ(testkit::read_file(track), std::string(8192, 'a'));
        EXPECT_EQ(read_meeting_value(a.support, "m1").value("scratchpad", ""), "typed while recording");
        EXPECT_FALSE(fs::exists(meeting_dir(b.support, "m1")));

        held.reset();
        earlier.reset();
        exchange(a, b, t0 + 30);
        EXPECT_FALSE(fs::exists(meeting_dir(a.support, "m1")));
        EXPECT_FALSE(fs::exists(meeting_dir(b.support, "m1")));
        EXPECT_EQ(mirrored_files(a.support), mirrored_files(b.support));
    }
}

TEST(SyncReplica, FailedTombstoneWriteIsRepairedByTheNextPass) {
    Device a(1);
    write_meeting(a.support, new_meeting("m1", "To delete"));
    ASSERT_EQ(ok(sync_refresh_local_rows(a.recorder(), t0)), 1u);
    const fs::path file = meeting_dir(a.support, "m1") / "meeting.json";
    ASSERT_TRUE(ok(sync_has_file_mark(a.recorder().store, a.support, file)));
    ASSERT_TRUE(delete_meeting(a.support, "m1"));

    // Another connection makes every tombstone insert fail.
    kit::sql::Database other = *kit::sql::Database::open(sync_store_path(a.support));
    ASSERT_TRUE(
        other.exec("CREATE TRIGGER no_tombstones BEFORE INSERT ON rows WHEN NEW.field = 'deleted' "
                   "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
    const auto failed = sync_refresh_local_rows(a.recorder(), t0 + 1);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("injected failure"), std::string::npos);
    EXPECT_TRUE(ok(sync_has_file_mark(a.recorder().store, a.support, file)));
    EXPECT_FALSE(ok(sync_object_deleted(a.recorder().store.db, "meeting", "m1")));

    ASSERT_TRUE(other.exec("DROP TRIGGER no_tombstones"));
    EXPECT_EQ(ok(sync_refresh_local_rows(a.recorder(), t0 + 2)), 1u);
    EXPECT_TRUE(ok(sync_object_deleted(a.recorder().store.db, "meeting", "m1")));
    EXPECT_FALSE(ok(sync_has_file_mark(a.recorder().store, a.support, file)));
    EXPECT_FALSE(fs::exists(meeting_dir(a.support, "m1")));
    EXPECT_EQ(ok(sync_refresh_local_rows(a.recorder(), t0 + 3)), 0u);
}

TEST(SyncReplica, PersonThatArrivedButIsNotWrittenSurvivesAStaleRewriteOfPeopleJson) {
    Device a(1);
    Device b(2);
    save_people_file(a.support, {Person{.id = "P-ANN", .name = "Ann"}});
    ASSERT_EQ(ok(sync_refresh_local_rows(a.recorder(), t0)), 1u);
    save_people_file(b.support, {Person{.id = "P-CAROL", .name = "Carol"}});
    ASSERT_EQ(ok(sync_refresh_local_rows(b.recorder(), t0)), 1u);

    // Carol's rows reach A's store, and A's people.json is not written yet.
    const PeerRows from_b = ok(b.replica.rows_since(ok(a.replica.version_vector())));
    ok(sync_apply_incoming(a.recorder().store, from_b.rows, t0 + 1));
    // A writer that read people.json before renames Ann and saves its list.
    save_people_file(a.support, {Person{.id = "P-ANN", .name = "Ann Lee"}});
    ok(sync_refresh_local_rows(a.recorder(), t0 + 2));

    EXPECT_FALSE(ok(sync_object_deleted(a.recorder().store.db, "person", "P-CAROL")));
    EXPECT_EQ(names_in(a.support), (std::vector<std::string>{"Ann Lee", "Carol"}));

    // Once written here, a removal from the file is a deletion.
    save_people_file(a.support, {Person{.id = "P-ANN", .name = "Ann Lee"}});
    ok(sync_refresh_local_rows(a.recorder(), t0 + 3));
    EXPECT_TRUE(ok(sync_object_deleted(a.recorder().store.db, "person", "P-CAROL")));
}

TEST(SyncReplica, TwoSimultaneousSessionsNeverTearAFileNorLeaveATemporaryOne) {
    Device c(3);
    Device d(4);
    testkit::TempDir shared;
    StoreReplica first(open_recorder(shared.path(), device(1)));
    StoreReplica second(open_recorder(shared.path(), device(1)));
    constexpr int rounds = 12;
    const auto session = [&](Device& peer, SyncReplica& replica, const std::string& tag) {
        for (int k = 0; k < rounds; ++k) {
            const double now = t0 + k;
            write_meeting(peer.support, new_meeting(tag + std::to_string(k), tag + " meeting"));
            std::vector<Person> people = load_people(peer.support);
            people.push_back(
                Person{.id = tag + "-P" + std::to_string(k), .name = tag + " person " + std::to_string(k)});
            save_people_file(peer.support, people);
            ASSERT_TRUE(sync_refresh_local_rows(peer.recorder(), now));
            const PeerRows rows = ok(peer.replica.rows_since(ok(replica.version_vector())));
            expect_ok(replica.apply_rows(rows.rows, now));
            ok(replica.merge_vector(rows.vector, now));
        }
    };
    std::thread one([&] { session(c, first, "c"); });
    std::thread two([&] { session(d, second, "d"); });
    one.join();
    two.join();

    EXPECT_EQ(temporary_files(shared.path()), std::vector<std::string>{});
    const PeopleLoad people = load_people_checked(shared.path());
    EXPECT_EQ(people.state, PeopleFileState::read);
    EXPECT_EQ(people.people.size(), 2u * rounds);
    for (int k = 0; k < rounds; ++k) {
        for (const char* tag : {"c", "d"}) {
            const json m = read_meeting_value(shared.path(), tag + std::to_string(k));
            EXPECT_EQ(m.value("scratchpad", ""), std::string(tag) + " meeting") << tag << k;
        }
    }
}

}  // namespace

namespace {

// Notes with an empty "sections" list, as a program that keeps it writes
// them; the meeting writer leaves the list out.
TEST(SyncReplica, TicksOnBothDevicesSurviveNotesWrittenWithAnEmptySectionsList) {
    Device a(1);
    Device b(2);
    json m = new_meeting("m1", "Planning");
    m["notes"] = {{"title", "Plan"},
                  {"summary", json::array({"We planned."})},
                  {"decisions", json::array()},
                  {"actions", json::array({json{{"owner", "Ann"}, {"task", "Book the room"}},
                                           json{{"owner", "Bob"}, {"task", "Send the agenda"}}})},
                  {"sections", json::array()}};
    ASSERT_TRUE(ensure_private_dir(meeting_dir(a.support, "m1")));
    ASSERT_TRUE(write_file_atomically(meeting_dir(a.support, "m1") / "meeting.json", m.dump(2)));
    exchange(a, b, t0);
    ASSERT_FALSE(read_meeting_value(b.support, "m1")["notes"].contains("sections"));

    // At the same time, each device ticks a different step in its window.
    for (auto [d, step] : {std::pair{&a, 0}, std::pair{&b, 1}}) {
        json on = read_meeting_value(d->support, "m1");
        on["notes"]["actions"][step]["done"] = true;
        write_meeting(d->support, on);
    }
    exchange(a, b, t0 + 10);
    exchange(a, b, t0 + 20);

    for (Device* d : {&a, &b}) {
        const json notes = read_meeting_value(d->support, "m1")["notes"];
        ASSERT_EQ(notes["actions"].size(), 2u);
        EXPECT_EQ(notes["actions"][0].value("done", false), true) << d->support;
        EXPECT_EQ(notes["actions"][1].value("done", false), true) << d->support;
    }
    // The ticks are step marks on the one version, not versions of their own.
    const std::vector<std::string> versions = sql_lines(
        a.recorder().store.db, "SELECT count(*) FROM rows WHERE field = 'notes/versions' AND value != 'null'");
    EXPECT_EQ(versions, std::vector<std::string>{"1"});
}

}  // namespace

namespace {

// Rows stored by a process that ended before it wrote the folder back: the
// next recorder's first pass still writes them, however little it visits.
TEST(SyncReplica, RowsStoredWithoutAWriteBackAreWrittenByTheNextRecorder) {
    Device a(1);
    Device b(2);
    write_meeting(a.support, new_meeting("m1", "Planning"));
    exchange(a, b, t0);
    ASSERT_EQ(read_meeting_value(b.support, "m1").value("scratchpad", ""), "Planning");

    edit_meeting(a.support, "m1", "scratchpad", "Planning, then the review");
    ASSERT_TRUE(sync_refresh_local_rows(a.recorder(), t0 + 10));
    const PeerRows rows = ok(a.replica.rows_since(ok(b.replica.version_vector())));
    ASSERT_FALSE(rows.rows.empty());
    ASSERT_TRUE(sync_apply_incoming(b.recorder().store, rows.rows, t0 + 10));
    EXPECT_EQ(read_meeting_value(b.support, "m1").value("scratchpad", ""), "Planning");

    StoreReplica later(open_recorder(b.support, device(2)));
    ok(sync_rescan_all(later.recorder()));
    EXPECT_EQ(read_meeting_value(b.support, "m1").value("scratchpad", ""), "Planning, then the review");
}

}  // namespace

namespace {

json call_with_voices_and_notes() {
    json m = new_meeting("m1", "Agenda");
    m["event"] = "Weekly";
    m["turns"] = json::array({json{{"speaker", "Speaker 1"}, {"start", 0.0}, {"end", 2.0}, {"text", "Hello"}},
                              json{{"speaker", "Speaker 2"}, {"start", 2.0}, {"end", 4.0}, {"text", "Hi"}}});
    m["voices"] = json::array(
        {json{{"label", "Me"}}, json{{"label", "Speaker 1"}, {"name", "Ann"}}, json{{"label", "Speaker 2"}}});
    m["notes"] = {{"title", "Weekly"},
                  {"summary", json::array({"Budget"})},
                  {"decisions", json::array()},
                  {"actions", json::array({json{{"owner", "Ann"}, {"task", "Book the room"}},
                                           json{{"owner", "Bob"}, {"task", "Send the agenda"}}})}};
    return m;
}

// A peer's edit reaches this device's rows, and its files have not caught
// up yet (the write-back found meeting.json being saved, or the process
// ended first), when the user saves something else in the same call here:
// only the user's edit is this device's, and the peer's stays on both.
TEST(SyncReplica, APeersEditSurvivesAnEditSavedHereBeforeItWasWrittenHere) {
    const struct {
        const char* what;
        std::function<void(json&)> edit;  // made on B
    } cases[] = {
        {"a voice named", [](json& m) { m["voices"][2]["name"] = "Bob"; }},
        {"a voice renamed", [](json& m) { m["voices"][1]["name"] = "Ann Lee"; }},
        {"a key changed", [](json& m) { m["event"] = "Retro"; }},
        {"a key removed", [](json& m) { m.erase("event"); }},
        {"the notes edited", [](json& m) { m["notes"]["summary"][0] = "Budget for the third quarter"; }},
        {"a step ticked", [](json& m) { m["notes"]["actions"][1]["done"] = true; }},
        {"the transcript redone", [](json& m) { m["turns"][1]["text"] = "Hi there"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device a(1);
        Device b(2);
        write_meeting(a.support, call_with_voices_and_notes());
        exchange(a, b, t0);
        json on_b = read_meeting_value(b.support, "m1");
        c.edit(on_b);
        write_meeting(b.support, on_b);
        const json wanted = read_meeting_value(b.support, "m1");
        ASSERT_TRUE(sync_refresh_local_rows(b.recorder(), t0 + 5));

        // B's rows reach A's store; A's files are not written from them.
        const PeerRows from_b = ok(b.replica.rows_since(ok(a.replica.version_vector())));
        ok(sync_apply_incoming(a.recorder().store, from_b.rows, t0 + 6));
        edit_meeting(a.support, "m1", "scratchpad", "Agenda, and the minutes");
        exchange(a, b, t0 + 10);
        exchange(a, b, t0 + 20);

        json expected = wanted;
        expected["scratchpad"] = "Agenda, and the minutes";
        for (Device* d : {&a, &b}) {
            json on = read_meeting_value(d->support, "m1");
            EXPECT_EQ(on, expected) << (d == &a ? "A" : "B");
        }
        EXPECT_EQ(mirrored_files(a.support), mirrored_files(b.support));
    }
}

// Notes edits as the window makes them, each one change to the notes.
using NotesEdit = std::function<void(json&)>;
NotesEdit tick(std::size_t step) {
    return [step](json& n) { n["actions"][step]["done"] = true; };
}
NotesEdit untick(std::size_t step) {
    return [step](json& n) { n["actions"][step]["done"] = false; };
}
NotesEdit bullet(std::size_t k, std::string text) {
    return [k, text](json& n) { n["summary"][k] = text; };
}
NotesEdit task(std::size_t step, std::string text) {
    return [step, text](json& n) { n["actions"][step]["task"] = text; };
}
NotesEdit step_added(std::string owner, std::string task) {
    return [owner, task](json& n) { n["actions"].push_back({{"owner", owner}, {"task", task}}); };
}
NotesEdit step_removed(std::size_t step) {
    return [step](json& n) { n["actions"].erase(step); };
}
// Bullets found by their text, so that an edit lands on the same bullet
// after the other device's.
json::iterator bullet_reading(json& n, const std::string& text) {
    return std::find(n["summary"].begin(), n["summary"].end(), text);
}
// Before the bullet `before`, or at the end.
NotesEdit bullet_added(std::string text, std::string before = {}) {
    return [text, before](json& n) {
        n["summary"].insert(before.empty() ? n["summary"].end() : bullet_reading(n, before), text);
    };
}
NotesEdit bullet_reworded(std::string from, std::string to) {
    return [from, to](json& n) { *bullet_reading(n, from) = to; };
}
NotesEdit bullet_removed(std::string text) {
    return [text](json& n) { n["summary"].erase(bullet_reading(n, text)); };
}
// A line at the end of a section, the section added at the end when the
// notes have none of that heading.
NotesEdit line_added(std::string heading, std::string text) {
    return [heading, text](json& n) {
        json& sections = n["sections"];
        auto section = std::find_if(sections.begin(), sections.end(),
                                    [&](const json& s) { return s["heading"] == heading; });
        if (section == sections.end()) {
            sections.push_back({{"heading", heading}, {"items", json::array()}});
            section = std::prev(sections.end());
        }
        (*section)["items"].push_back({{"text", text}});
    };
}

// How this device's files come to lag behind its rows when the user edits
// them: a session whose write-back could not write, or an engine that
// stored a peer's rows and ended before it wrote them.
enum class Lag : std::uint8_t { write_back_refused, ended_before_writing };

// B changes the notes, its rows reach A while A's files stay as they were,
// and then the user edits the notes on A: each device ends with both
// changes, as one device with both edits made one after the other would.
TEST(SyncReplica, APeersNotesChangeSurvivesANotesEditMadeOnFilesBehindTheRows) {
    const json notes = {{"title", "Weekly"},
                        {"summary", json::array({"Budget", "Hiring"})},
                        {"decisions", json::array()},
                        {"actions", json::array({json{{"owner", "Ann"}, {"task", "Book the room"}},
                                                 json{{"owner", "Bob"}, {"task", "Send the agenda"}},
                                                 json{{"owner", "Cy"}, {"task", "Order lunch"}, {"done", true}}})}};
    const struct {
        const char* what;
        NotesEdit on_b;  // reaches A's rows only
        NotesEdit on_a;  // made on A's lagging files
        NotesEdit before{};  // the notes both start from, when not the above
    } cases[] = {
        {"tick / tick", tick(1), tick(0)},
        {"summary / tick", bullet(0, "Budget for the third quarter"), tick(0)},
        {"tick / summary", tick(1), bullet(0, "Budget for the third quarter")},
        {"untick / tick", untick(2), tick(0)},
        {"edit / edit of different steps", task(0, "Book the large room"), task(1, "Send the agenda today")},
        {"a step added / tick", step_added("Dee", "Print the slides"), tick(0)},
        {"tick / a step removed", tick(1), step_removed(0)},
        {"tick / the same step reworded", tick(1), task(1, "Send the agenda today")},
        // Both changed the same bullet: the later save stands.
        {"the same bullet edited on both", bullet(1, "Hiring two"), bullet(1, "Hiring three")},
        // Both added at one place: the peer's first, as A's save came later.
        {"bullets added at the end on both", bullet_added("Travel"), bullet_added("Office")},
        {"bullets added in the middle on both", bullet_added("Travel", "Hiring"), bullet_added("Office", "Hiring")},
        {"bullets added at the start on both", bullet_added("Travel", "Budget"), bullet_added("Office", "Budget")},
        {"steps added on both", step_added("Dee", "Print the slides"), step_added("Eve", "Book the flights")},
        {"a bullet added / the next reworded", bullet_added("Travel", "Hiring"), bullet_reworded("Hiring", "Hiring two")},
        {"a bullet reworded / one added after it", bullet_reworded("Budget", "Budget two"),
         bullet_added("Office", "Hiring")},
        {"a bullet added / the one before removed", bullet_added("Travel", "Hiring"), bullet_removed("Budget")},
        {"lines added at the end of a section on both", line_added("Budget", "Move the launch"),
         line_added("Budget", "Nothing more"), line_added("Budget", "Costs")},
        // The meeting writer leaves out sections when there are none.
        {"sections added on both to notes without", line_added("Budget", "Move the launch"),
         line_added("Team", "Two hires")},
    };
    for (const Lag lag : {Lag::write_back_refused, Lag::ended_before_writing}) {
        for (std::size_t k = 0; k < std::size(cases); ++k) {
            const auto& c = cases[k];
            // Which device's stamps sort first alternates, so that each case
            // meets both orders over the two roads.
            const std::uint8_t own = (k % 2 == 0) == (lag == Lag::write_back_refused) ? 1 : 2;
            SCOPED_TRACE(::testing::Message() << c.what << (lag == Lag::write_back_refused ? ", refused" : ", ended")
                                              << ", A is device " << int(own));
            Device a(own);
            Device b(own == 1 ? 2 : 1);
            json start = notes;
            if (c.before) c.before(start);
            json call = call_with_voices_and_notes();
            call["notes"] = start;
            write_meeting(a.support, call);
            exchange(a, b, t0);
            ASSERT_EQ(read_meeting_value(b.support, "m1")["notes"], start);

            json on_b = read_meeting_value(b.support, "m1");
            c.on_b(on_b["notes"]);
            write_meeting(b.support, on_b);
            ASSERT_TRUE(sync_refresh_local_rows(b.recorder(), t0 + 5));
            const PeerRows from_b = ok(b.replica.rows_since(ok(a.replica.version_vector())));
            if (lag == Lag::write_back_refused) {
                testkit::Immutable frozen(meeting_dir(a.support, "m1"));
                if (!frozen.set()) GTEST_SKIP() << "no immutable folders on this file system";
                EXPECT_FALSE(a.replica.apply_rows(from_b.rows, t0 + 6));
            } else {
                ok(sync_apply_incoming(a.recorder().store, from_b.rows, t0 + 6));
                a.replica = StoreReplica(open_recorder(a.support, device(own)));
            }
            ASSERT_EQ(read_meeting_value(a.support, "m1")["notes"], start);

            json on_a = read_meeting_value(a.support, "m1");
            c.on_a(on_a["notes"]);
            write_meeting(a.support, on_a);
            exchange(a, b, t0 + 10);
            exchange(a, b, t0 + 20);

            json expected = start;
            c.on_b(expected);
            c.on_a(expected);
            for (Device* d : {&a, &b})
                EXPECT_EQ(read_meeting_value(d->support, "m1")["notes"], expected) << (d == &a ? "A" : "B");
            EXPECT_EQ(mirrored_files(a.support), mirrored_files(b.support));
        }
    }
}

// The window's tick and untick of a step, and its saving of an edit of the
// notes, each as the one change it makes to meeting.json.
void set_mark(const fs::path& support, std::size_t step, bool done) {
    json m = read_meeting_value(support, "m1");
    m["notes"]["actions"][step]["done"] = done;
    write_meeting(support, m);
}

TEST(SyncReplica, NotesSavedAfterAStepWasTickedAndUntickedAreShownOnBothDevices) {
    for (const bool session_between : {false, true}) {
        SCOPED_TRACE(session_between ? "a session between the tick and the untick" : "tick and untick at once");
        Device a(1);
        Device b(2);
        write_meeting(a.support, call_with_voices_and_notes());
        exchange(a, b, t0);
        double now = t0 + 10;

        set_mark(a.support, 0, true);
        if (session_between) exchange(a, b, now += 10);
        set_mark(a.support, 0, false);
        exchange(a, b, now += 10);
        json m = read_meeting_value(a.support, "m1");
        m["notes"]["summary"] = json::array({"Budget for the third quarter"});
        m["notes"]["decisions"] = json::array({"Ship in July"});
        write_meeting(a.support, m);
        const json saved = read_meeting_value(a.support, "m1")["notes"];
        for (int session = 0; session < 3; ++session) exchange(a, b, now += 10);

        for (Device* d : {&a, &b}) EXPECT_EQ(read_meeting_value(d->support, "m1")["notes"], saved) << d->support;
        // A later edit with nothing ticked is shown as well.
        m = read_meeting_value(b.support, "m1");
        m["notes"]["decisions"] = json::array({"Ship in August"});
        write_meeting(b.support, m);
        exchange(a, b, now += 10);
        for (Device* d : {&a, &b}) {
            EXPECT_EQ(read_meeting_value(d->support, "m1")["notes"]["decisions"], json::array({"Ship in August"}))
                << d->support;
        }
    }
}

}  // namespace
