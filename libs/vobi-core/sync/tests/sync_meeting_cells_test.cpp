/*
 * Turns meeting JSON and a take context into sync cells, compares them with the rows of a scratch
 * store, and checks that what comes out is just the difference. A test first fills the store
 * through Recorded, by recording a file or by applying rows from another device, then asks for the
 * cells of a changed file and compares them as "field=value" text or whole. Computing cells writes
 * nothing, so many cases can be held against one recorded state, while recording applies the cells
 * and moves that state on. Later tests build on this for notes versions, pins and ticks, and for
 * dropping the differences that come from stale files and not from an edit.
 */
#include "vobi-core/sync/sync_meeting_cells.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_notes_view.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_take.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

// Matches the "id" inside meeting_with_notes and the "1-m" in hand-built rows. If they drifted
// apart, rows() would find nothing and each diff would look like a first recording.
constexpr std::string_view id = "1-m";
// A fixed clock, so a version's made_at can be compared exactly.
constexpr double now_s = 1700000000.0;
// This device in hex. Tests use device(2) and device(7) for others, so an origin taken from the
// wrong source shows up as a different string.
const std::string own = encode_hex(device(1));

// One meeting recorded into a real store, as the recorder does it.
struct Recorded {
    ScratchStore s;
    // Empty unless a test fills it. With no aliases or people in it, no voice is given another id
    // or name from the library.
    PeopleLibraryView view;

    // Read from the store on each call, so a diff made after record or put sees what they applied.
    std::vector<Row> rows() { return ok(sync_rows_of_object(s.store, "meeting", id)); }
    // Only computes the difference between the file and the stored rows. Calling it twice without
    // an apply between gives the same cells.
    MeetingCells cells(const json& meeting, std::optional<std::string> context = std::nullopt) {
        return meeting_to_cells(id, meeting, std::move(context), rows(), now_s, view, own);
    }
    // The cells are worked out against the rows as they were, then applied. A take cell's value is
    // only a hash, so the take's text has to go to the store in the same call as its blob. When no
    // take is due, the blob list stays empty.
    MeetingCells record(const json& meeting, std::optional<std::string> context = std::nullopt) {
        MeetingCells c = cells(meeting, std::move(context));
        std::vector<std::string> blobs;
        if (c.take) blobs.push_back(*c.take);
        ok(sync_apply_local(s.store, c.cells, now_s, blobs));
        return c;
    }
    // Rows go in with the stamps they carry, so a test can make another device the author of a
    // cell. Changes made here go through sync_apply_local.
    void put(std::vector<Row> rows) { ok(sync_apply_incoming(s.store, rows, now_s)); }
    // No pin names a version any more, as for notes that came with no pin:
    // the best version is shown.
    void unpin() {
        // The pin is set to null and its row stays, which is why the check below expects a JSON
        // null and not a missing value. A failed ASSERT here leaves only this helper; the calling
        // test runs on.
        const LocalChange none{
            .id = make_row_id("meeting", id, "notes/pin", ""), .value = nullptr, .ty = RowType::register_};
        ok(sync_apply_local(s.store, std::vector{none}, now_s));
        ASSERT_EQ(find_named_value(rows(), "notes/pin"), json(nullptr));
    }
};

// "field=value" of each cell.
std::vector<std::string> fields(const std::vector<LocalChange>& cells) {
    std::vector<std::string> out;
    for (const LocalChange& c : cells) out.push_back(c.id.field + "=" + compact_json_text(c.value));
    return out;
}

// Later tests count on the marks here: action 0 has no "done" and action 1 has it true. Setting
// the first and erasing the second therefore are two separate ticks. The model "fast" is what
// gives the recorded version its rank of 2.
json meeting_with_notes() {
    return json::parse(R"({
        "id": "1-m", "app": "Zoom", "status": "ready", "startedAt": "2024-05-01T09:30:00Z", "event": "Weekly",
        "scratchpad": null, "model": "fast", "timings": {"asr": 1.5, "total": 3},
        "turns": [{"speaker": "Me", "start": 0.5, "end": 2, "text": "Hello"}],
        "voices": [{"label": "Me", "name": "Ann"}, {"label": "Speaker 1", "person": "p1", "why": "intro"}],
        "notes": {"title": "Weekly", "summary": ["Budget"], "decisions": [], "sections": [{"heading": "A", "at": 2}],
                  "actions": [{"owner": "Ann", "task": "Plan", "at": 1.5}, {"owner": "Bo", "task": "Call", "done": true}]}})");
}

TEST(SyncMeetingCells, UnchangedFilesRecordNothingTheSecondTime) {
    Recorded r;
    const MeetingCells first = r.record(meeting_with_notes(), "{\"title\":\"Weekly\"}");
    ASSERT_TRUE(first.take);
    // The take cell comes first in the list, and its value is the hash of the text returned beside
    // it.
    EXPECT_EQ(fields(first.cells).front(), "take=\"" + take_blob_hash(*first.take) + "\"");
    const MeetingCells second = r.cells(meeting_with_notes(), "{\"title\":\"Weekly\"}");
    // With nothing changed there are no cells and no take text, yet files_take still reports the
    // hash of the take the files hold.
    EXPECT_EQ(second, MeetingCells{.files_take = take_blob_hash(*first.take)});
}

TEST(SyncMeetingCells, TheTake) {
    // The text is compared byte for byte, since the cell's value is a hash of those bytes. The
    // outer keys stay in the order turns, labels, context, with null for a part the files lack,
    // while keys inside a turn are sorted: "end" comes before "text" whatever the file's order. A
    // context goes in as one string with its line breaks escaped, not as nested JSON.
    const struct {
        const char* what;
        json meeting;
        std::optional<std::string> context;
        std::optional<std::string> text;  // none: no take cell
    } cases[] = {
        {"nothing to take", json{{"startedAt", "t"}}, std::nullopt, std::nullopt},
        {"voices that are no list", json{{"voices", "x"}}, std::nullopt, std::nullopt},
        {"labels of the voices that have one",
         json::parse(R"({"voices":[{"label":"Me"},{"name":"no label"},{"label":3},"x",{"label":"S 1"}]})"),
         std::nullopt, R"({"turns":null,"labels":["Me","S 1"],"context":null})"},
        {"an empty list is a list", json{{"voices", json::array()}}, std::nullopt,
         R"({"turns":null,"labels":[],"context":null})"},
        {"turns, keys sorted", json::parse(R"({"turns":[{"text":"a/b","end":1.0}]})"), std::nullopt,
         R"({"turns":[{"end":1.0,"text":"a/b"}],"labels":null,"context":null})"},
        {"a context alone", json::object(), "{\n  \"title\": \"x\"\n}",
         R"({"turns":null,"labels":null,"context":"{\n  \"title\": \"x\"\n}"})"},
    };
    for (const auto& c : cases) {
        Recorded r;
        const MeetingCells cells = r.cells(c.meeting, c.context);
        EXPECT_EQ(cells.take, c.text) << c.what;
        // Looking at the first cell is enough, because a take cell leads the list.
        const bool has_cell = !cells.cells.empty() && cells.cells[0].id.field == "take";
        EXPECT_EQ(has_cell, c.text.has_value()) << c.what;
        if (has_cell) {
            EXPECT_EQ(cells.cells[0].ty, RowType::blob);
            EXPECT_EQ(cells.cells[0].value, blob_hash_hex(*c.text)) << c.what;
        }
    }
    // A meeting.json that is no object gives nothing at all.
    Recorded r;
    // The array holds an object with turns and a context is passed too, yet neither makes a take:
    // the whole result equals an empty one.
    EXPECT_EQ(r.cells(json::array({json{{"turns", 1}}}), "context"), MeetingCells{});
}

TEST(SyncMeetingCells, PlainKeys) {
    Recorded r;
    // The state that each case below is held against, as the loop never records. nlohmann's ==
    // calls 1 and 1.0 equal, so the case that expects n=1.0 needs a stricter comparison than that
    // operator gives.
    r.record(json{{"startedAt", "t"}, {"event", "Weekly"}, {"title", nullptr}, {"n", 1}});
    const struct {
        const char* what;
        json meeting;
        std::vector<std::string> cells;
    } cases[] = {
        {"the same", json{{"startedAt", "t"}, {"event", "Weekly"}, {"title", nullptr}, {"n", 1}}, {}},
        // 1 and 1.0 are different values.
        {"a number of another kind",
         json{{"startedAt", "t"}, {"event", "Weekly"}, {"title", nullptr}, {"n", 1.0}},
         {"n=1.0"}},
        {"a key removed; a stored null stays null", json{{"startedAt", "t"}, {"n", 1}}, {"event=null"}},
        // Keys that would name another kind of cell are not taken from a file.
        {"keys of other cells",
         json{{"startedAt", "t"},
              {"event", "Weekly"},
              {"title", nullptr},
              {"n", 1},
              {"deleted", true},
              {"take", "x"},
              {"voice_prints", "x"},
              {"notes/pin", "x"},
              {"voice/Me/name", "x"},
              {"id", "other"}},
         {}},
    };
    // In the last case the first four keys are as recorded, so an empty result means the other six
    // were passed over, even "deleted" and "id".
    for (const auto& c : cases) {
        const auto cells = r.cells(c.meeting).cells;
        std::vector<std::string> plain;
        for (const std::string& f : fields(cells)) {
            // The origin has a test of its own, so it is kept out of this comparison.
            if (!f.starts_with("recordedBy=")) plain.push_back(f);
        }
        EXPECT_EQ(plain, c.cells) << c.what;
    }
}

TEST(SyncMeetingCells, VoicesAgainstTheLibrary) {
    Recorded r;
    // The old id leads to the surviving one, and the surviving id leads to itself.
    r.view.aliases = {{"p-old", "p-new"}, {"p-new", "p-new"}};
    r.view.people["p-new"] = LibraryPerson{.id = "p-new", .aliases = {"p-new", "p-old"}, .name = "Ann Lee"};
    // The rows keep the old id "p-old" and the old name "Annie". A file that says "p-new" and "Ann
    // Lee" must still count as unchanged, because the library turns the stored pair into exactly
    // that. Without this step, each file written from rows would be recorded as a rename.
    r.record(json::parse(R"({"voices":[{"label":"A","name":"Annie","person":"p-old"},
                                       {"label":"B","name":"Bo","why":"intro"},
                                       {"label":"Gone","name":"Cy"}]})"));
    // The voice "Gone" is recorded above but missing from each case's list, and no case expects a
    // cell for it: a voice that leaves the list keeps its rows, while an attribute that leaves a
    // listed voice is set to null. Order counts in the comparison, with name before person and why
    // before link.
    const struct {
        const char* what;
        json voices;
        std::vector<std::string> cells;
    } cases[] = {
        {"a file written from the rows: the surviving id and the library's name",
         json::parse(R"([{"label":"A","name":"Ann Lee","person":"p-new"},{"label":"B","name":"Bo","why":"intro"}])"),
         {}},
        {"another person and name",
         json::parse(R"([{"label":"A","name":"Eve","person":"p-eve"},{"label":"B","name":"Bo","why":"intro"}])"),
         {"voice/A/name=\"Eve\"", "voice/A/person=\"p-eve\""}},
        {"an attribute removed, one added",
         json::parse(R"([{"label":"A","name":"Ann Lee","person":"p-new"},{"label":"B","name":"Bo","link":"l"}])"),
         {"voice/B/why=null", "voice/B/link=\"l\""}},
        {"a name taken off a voice without a person is recorded as gone",
         json::parse(R"([{"label":"A","person":"p-new","name":"Ann Lee"},{"label":"B","why":"intro"}])"),
         {"voice/B/name=null"}},
        {"a name and person taken off together are both recorded as gone",
         json::parse(R"([{"label":"A"},{"label":"B","name":"Bo","why":"intro"}])"),
         {"voice/A/name=null", "voice/A/person=null"}},
    };
    for (const auto& c : cases) {
        const json meeting = {{"voices", c.voices}};
        std::vector<std::string> voice;
        for (const std::string& f : fields(r.cells(meeting).cells)) {
            // The label list is part of the take, and these files no longer list "Gone", so a take
            // cell comes out as well and is filtered away here.
            if (f.starts_with("voice/")) voice.push_back(f);
        }
        EXPECT_EQ(voice, c.cells) << c.what;
    }
}

TEST(SyncMeetingCells, WhoRecordedTheMeeting) {
    const std::string other = encode_hex(device(7));
    const std::string peer = encode_hex(device(2));
    // Stamped on the stored rows. Its device is what makes the peer the first writer of the start.
    const Stamp by_peer{.ms = 5, .device = device(2)};
    // A usable stored origin wins and gives no cell. Otherwise the origin comes from the file's
    // own recordedBy or from the device that wrote the stored start, and this device is the last
    // resort. A meeting with neither a start nor an origin gets none. An origin is usable when it
    // names 32 bytes, which is 64 hex digits: substr(1) leaves 63 and is refused, while "AB" with
    // substr(2) is 64 again and keeps its capitals.
    const struct {
        const char* what;
        std::vector<Row> stored;
        json meeting;
        std::optional<std::string> origin;  // the recordedBy cell's value, none for no cell
    } cases[] = {
        {"no start, no origin", {}, json{{"title", "x"}}, std::nullopt},
        {"this device", {}, json{{"startedAt", "t"}}, own},
        {"meeting.json's own, as written",
         {},
         json{{"startedAt", "t"}, {"recordedBy", "AB" + other.substr(2)}},
         "AB" + other.substr(2)},
        {"meeting.json's own must name 32 bytes", {}, json{{"startedAt", "t"}, {"recordedBy", other.substr(1)}}, own},
        {"the device that first wrote the start",
         {cell("meeting", "1-m", "startedAt", "t", by_peer, 1)},
         json{{"startedAt", "t"}},
         peer},
        {"a stored origin of 63 digits is replaced",
         {cell("meeting", "1-m", "recordedBy", other.substr(1), by_peer, 1)},
         json{{"startedAt", "t"}, {"recordedBy", other.substr(1)}},
         own},
        {"a stored origin is never replaced",
         {cell("meeting", "1-m", "recordedBy", peer, by_peer, 1)},
         json{{"startedAt", "t"}, {"recordedBy", other}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        // A new store for each case, as put would otherwise leave one case's origin behind to
        // settle the next.
        Recorded r;
        r.put(c.stored);
        std::optional<std::string> origin;
        for (const LocalChange& cell : r.cells(c.meeting).cells) {
            // get throws on a value that is no string, so an origin set to null would fail the
            // test and not pass as "no cell".
            if (cell.id.field == "recordedBy") origin = cell.value.get<std::string>();
        }
        EXPECT_EQ(origin, c.origin) << c.what;
    }

    // A meeting that arrived: the device of its start, never over a stored origin.
    const std::vector<Row> started{cell("meeting", "1-m", "startedAt", "t", by_peer, 1)};
    // Rows that arrived name the peer that stamped the start, not the device that is reading them.
    EXPECT_EQ(incoming_recorded_by_cell(id, started), recorded_by_cell(id, peer));
    // Without a start there is no device to name.
    EXPECT_EQ(incoming_recorded_by_cell(id, {}), std::nullopt);
    std::vector<Row> with_origin = started;
    with_origin.push_back(cell("meeting", "1-m", "recordedBy", other, by_peer, 2));
    EXPECT_EQ(incoming_recorded_by_cell(id, with_origin), std::nullopt);
    // The value of the stored cell counts, not its author: the row was stamped by the peer but
    // names the other device.
    EXPECT_EQ(meeting_recorded_by(with_origin), other);
}

TEST(SyncMeetingCells, VoicePrints) {
    Recorded r;
    const std::string voices = R"({"Me":[0.5,1.0]})";
    // The cell carries the hash and the blob carries the bytes. Nothing is stored until both are
    // handed to sync_apply_local, so the check for a missing file just below still sees a store
    // without prints.
    const auto first = voice_prints_cell(id, r.rows(), voices);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->cell, (LocalChange{.id = make_row_id("meeting", id, "voice_prints", ""),
                                        .value = blob_hash_hex(voices),
                                        .ty = RowType::blob}));
    EXPECT_EQ(first->blob, voices);
    EXPECT_FALSE(voice_prints_cell(id, r.rows(), std::nullopt));  // never had one
    ok(sync_apply_local(r.s.store, std::vector{first->cell}, now_s, std::vector{*first->blob}));

    // The same bytes give the same hash as the stored cell, so there is nothing to record.
    EXPECT_FALSE(voice_prints_cell(id, r.rows(), voices));
    // A file that has gone is told apart from one that never was by the stored cell. The removal
    // is a null that keeps the blob type and brings no bytes.
    const auto gone = voice_prints_cell(id, r.rows(), std::nullopt);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->cell.value.is_null());
    EXPECT_EQ(gone->cell.ty, RowType::blob);
    EXPECT_FALSE(gone->blob);
    ok(sync_apply_local(r.s.store, std::vector{gone->cell}, now_s));
    EXPECT_FALSE(voice_prints_cell(id, r.rows(), std::nullopt));  // once only
}

std::vector<LocalChange> notes_cells(Recorded& r, const json& meeting) {
    std::vector<LocalChange> out;
    // The range is a data member of the temporary result, and binding to it keeps that whole
    // result alive for the loop, so moving cells out is sound. A method returning a reference in
    // its place would leave the range dangling before C++23.
    for (LocalChange& c : r.cells(meeting).cells) {
        if (c.id.field.starts_with("notes/")) out.push_back(std::move(c));
    }
    return out;
}

TEST(SyncMeetingCells, NotesVersionsPinsAndTicks) {
    Recorded r;
    json meeting = meeting_with_notes();
    r.record(meeting);
    const std::vector<StoredVersion> versions = notes_versions(r.rows());
    // Must stop the test on failure, as the next line takes a reference to the first element.
    ASSERT_EQ(versions.size(), 1u);
    const StoredVersion& v = versions[0];
    // Saved here, the first version is pinned.
    EXPECT_EQ(meeting_take_hash(r.rows()).value_or(""), v.version.take.value_or("-"));
    EXPECT_EQ(v.version.id.size(), 32u);
    EXPECT_EQ(v.version.model, "fast");
    // Follows from the model "fast" and is settled when the version is recorded.
    EXPECT_EQ(v.version.rank, 2u);
    EXPECT_EQ(v.version.by, own);
    EXPECT_EQ(v.version.made_at, now_s);
    EXPECT_EQ(v.version.body.actions.at(0).id.size(), 16u);
    EXPECT_EQ(find_named_value(r.rows(), "notes/pin"), json(v.key));

    // Ticks alone: step cells only, the pin already names the version.
    json ticked = meeting;
    // The rows hold no mark for action 0 and a true one for action 1. Adding the first gives
    // done=true and erasing the second gives done=null. The text is untouched, so the version
    // stays the same and no version cell appears.
    ticked["notes"]["actions"][0]["done"] = true;
    ticked["notes"]["actions"][1].erase("done");
    EXPECT_EQ(fields(notes_cells(r, ticked)),
              (std::vector<std::string>{"notes/step/" + v.version.body.actions[0].id + "/done=true",
                                        "notes/step/" + v.version.body.actions[1].id + "/done=null"}));
    json unticked_false = meeting;
    // A true mark turned to false is recorded as false, not as null, so the two ways of clearing a
    // mark stay distinct in the cells.
    unticked_false["notes"]["actions"][1]["done"] = false;
    EXPECT_EQ(fields(notes_cells(r, unticked_false)),
              (std::vector<std::string>{"notes/step/" + v.version.body.actions[1].id + "/done=false"}));

    // A changed text is a new version, pinned whether a step of it is done
    // or not: saved here, it is the one shown.
    json edited = meeting;
    edited["notes"]["actions"][0]["task"] = "Plan it";
    for (const bool done : {true, false}) {
        edited["notes"]["actions"][1]["done"] = done;
        auto cells = notes_cells(r, edited);
        // Just the version and its pin. Although the mark of action 1 goes from true to false in
        // the second round, no step cell comes with the new version.
        ASSERT_EQ(cells.size(), 2u) << done;
        EXPECT_EQ(cells[0].id.field, "notes/versions");
        // The pin's value is the key of the version cell before it, so the two only make sense
        // when applied together.
        EXPECT_EQ(cells[1], (LocalChange{.id = make_row_id("meeting", id, "notes/pin", ""),
                                         .value = cells[0].id.key,
                                         .ty = RowType::register_}));
    }

    // Notes that do not read give nothing; notes gone remove every version.
    json broken = meeting;
    // An action without a task makes the notes unreadable. That must not be taken for notes that
    // were deleted, or a damaged file would remove the stored version.
    broken["notes"]["actions"] = json::array({json{{"owner", "Ann"}}});
    EXPECT_EQ(notes_cells(r, broken), std::vector<LocalChange>{});
    json gone = meeting;
    gone.erase("notes");
    EXPECT_EQ(fields(notes_cells(r, gone)), std::vector<std::string>{"notes/versions=null"});
    // A null "notes" counts as gone, just like a missing key.
    gone["notes"] = nullptr;
    EXPECT_EQ(notes_cells(r, gone).size(), 1u);
    // With no stored version there is nothing to remove, so the same file gives no cell at all.
    Recorded empty;
    EXPECT_EQ(notes_cells(empty, gone), std::vector<LocalChange>{});
}

TEST(SyncMeetingCells, TicksOnAnUnpinnedVersionPinIt) {
    Recorded r;
    json meeting = meeting_with_notes();
    meeting["notes"]["actions"][1].erase("done");
    r.record(meeting);
    // The unpinned counterpart of the plain ticks above: with a pin in place the tick alone would
    // be recorded, without one the version that the tick belongs to is pinned too.
    r.unpin();
    const std::string key = notes_versions(r.rows()).at(0).key;
    meeting["notes"]["actions"][0]["done"] = true;
    const auto cells = notes_cells(r, meeting);
    // The step cell comes first, then the pin with the key of the version already stored. No new
    // version is made, since the text did not change.
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_TRUE(cells[0].id.field.ends_with("/done"));
    EXPECT_EQ(cells[1].id.field, "notes/pin");
    EXPECT_EQ(cells[1].value, key);
}

// A step's mark going between false and none is no tick: no step cell. The
// version the file shows is still pinned, once; a true mark gone is a tick.
TEST(SyncMeetingCells, MarksFalseAndNoneAreAlikeAndTheShownVersionIsPinned) {
    const struct {
        const char* what;
        json stored_mark;  // action 1's mark when recorded; null: none
        json file_mark;    // action 1's mark in the file; null: none
        bool pinned;       // the version was pinned before
        std::vector<std::string> cells;  // "pin" stands for the pin naming the version
    } cases[] = {
        {"false to none, unpinned", false, nullptr, false, {"pin"}},
        {"none to false, unpinned", nullptr, false, false, {"pin"}},
        {"false to none, pinned", false, nullptr, true, {}},
        {"none to false, pinned", nullptr, false, true, {}},
        {"true to none, pinned", true, nullptr, true, {"step=null"}},
        {"true to false, pinned", true, false, true, {"step=false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorded r;
        json meeting = meeting_with_notes();
        // One reference serves both halves of a case: it sets the mark to be recorded, and later
        // the mark that the file holds. It stays valid because the list of actions itself is never
        // changed.
        json& action = meeting["notes"]["actions"][1];
        if (c.stored_mark.is_null())
            action.erase("done");
        else
            action["done"] = c.stored_mark;
        r.record(meeting);
        const StoredVersion v = notes_versions(r.rows()).at(0);
        // Recording has to have pinned the version, or the cases without a pin would prove nothing
        // about unpin.
        ASSERT_EQ(find_named_value(r.rows(), "notes/pin"), json(v.key));
        if (!c.pinned) r.unpin();

        if (c.file_mark.is_null())
            action.erase("done");
        else
            action["done"] = c.file_mark;
        std::vector<std::string> expected;
        for (const std::string& cell : c.cells) {
            // "step" is a short form too, for the field whose id is known only at run time.
            // substr(4) cuts the word off and keeps the rest, so "step=null" becomes
            // "notes/step/<id>/done=null".
            expected.push_back(cell == "pin" ? "notes/pin=\"" + v.key + "\""
                                             : "notes/step/" + v.version.body.actions[1].id + "/done" +
                                                   cell.substr(4));
        }
        const std::vector<LocalChange> cells = notes_cells(r, meeting);
        EXPECT_EQ(fields(cells), expected);
        // Recorded, the pin stands: the same file gives nothing more.
        if (c.cells == std::vector<std::string>{"pin"}) {
            // Without the pin being stored, each later look at the same file would ask for it
            // again.
            ok(sync_apply_local(r.s.store, cells, now_s + 1));
            EXPECT_EQ(fields(notes_cells(r, meeting)), std::vector<std::string>{});
        }
    }
}

// Files that lag behind rows a peer changed, with edits of their own: only
// the parts that differ from what the files held before are cells.
TEST(SyncMeetingCells, OnlyPartsChangedSinceTheBaseAreKept) {
    Recorded r;
    // "before" is what the files held at the last sync and "peer" is what the rows hold now. The
    // two differ in the event, the timings, two voice names, the summary and a turn, and none of
    // these may come back as an edit made here.
    json before = meeting_with_notes();
    // The label has a slash of its own, so in voice/Room/2/name only the last part is the
    // attribute.
    before["voices"].push_back({{"label", "Room/2"}, {"name", "Front desk"}});
    before["scratchpad"] = "Agenda";
    const std::string context = R"({"title":"Weekly"})";
    json peer = before;
    peer["event"] = "Retro";
    peer.erase("timings");
    peer["voices"][1]["name"] = "Ann Lee";
    peer["voices"][2]["name"] = "Lobby";
    peer["notes"]["summary"][0] = "Budget for the third quarter";
    peer["turns"][0]["text"] = "Hello there";
    r.record(peer, context);
    const std::vector<Row> rows = r.rows();
    const NotesInputs inputs{.meeting_id = id, .rows = rows, .now = now_s, .own_device_hex = own};
    // The state to measure edits from. Turns are left out of its value because the take stands for
    // them, which is why a changed turn shows up as a changed take.
    const MeetingBase base = meeting_base(before, context);
    EXPECT_FALSE(base.value.contains("turns"));
    EXPECT_TRUE(base.take);

    // Against the rows alone, the untouched file would give event="Weekly" and undo the peer's
    // "Retro". The base has "Weekly" as well, so that cell is dropped. The scratchpad edit differs
    // from the base and stays. Erasing a key and setting it to null both end as a null cell.
    const struct {
        const char* what;
        std::function<void(json&)> edit;
        std::vector<std::string> kept;
    } cases[] = {
        {"nothing", [](json&) {}, {}},
        {"a plain key", [](json& m) { m["scratchpad"] = "Agenda, minutes"; }, {"scratchpad=\"Agenda, minutes\""}},
        {"a key set to null", [](json& m) { m["scratchpad"] = nullptr; }, {"scratchpad=null"}},
        {"a key removed", [](json& m) { m.erase("scratchpad"); }, {"scratchpad=null"}},
        {"a voice whose label holds a slash", [](json& m) { m["voices"][2]["name"] = "Desk"; },
         {"voice/Room/2/name=\"Desk\""}},
        {"a voice's name taken off", [](json& m) { m["voices"][0].erase("name"); }, {"voice/Me/name=null"}},
        // On the step of the peer's version, which the files never showed:
        // no pin.
        {"a step ticked", [](json& m) { m["notes"]["actions"][0]["done"] = true; }, {"notes/step"}},
        {"the notes' title edited", [](json& m) { m["notes"]["title"] = "Weekly sync"; },
         {"notes/versions", "notes/pin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json files = before;
        c.edit(files);
        MeetingCells cells = r.cells(files, context);
        // Trims the cells in place, so it has to follow the diff against the rows. It needs the
        // edited files and the base in the same form to tell an edit from a lag.
        keep_own_edits(cells, meeting_base(files, context), base, inputs);
        std::vector<std::string> kept = fields(cells.cells);
        for (std::string& k : kept) {
            // Step ids and version values are not known to the table, so they are cut away. After
            // this line the text may have no "=" left; find then returns npos and the next substr
            // keeps the whole string.
            if (k.starts_with("notes/step/")) k = "notes/step";
            if (k.starts_with("notes/")) k = k.substr(0, k.find('='));
        }
        EXPECT_EQ(kept, c.kept);
        // The files' turn says "Hello" and the peer's "Hello there", so the diff alone would hold
        // a take. As it equals the base, both its cell and its text must go, or the peer's
        // transcript would be overwritten.
        EXPECT_FALSE(cells.take);
    }

    // The transcript redone here: its take goes, with its text.
    json files = before;
    // There is just one turn, and nlohmann's [] on a non-const array grows it, so this adds a
    // second turn that holds only a text.
    files["turns"][1]["text"] = "Hi";
    MeetingCells cells = r.cells(files, context);
    keep_own_edits(cells, meeting_base(files, context), base, inputs);
    // The new take is the single survivor; the differences caused by the lag are still dropped.
    ASSERT_EQ(cells.cells.size(), 1u);
    EXPECT_EQ(cells.cells[0].id.field, "take");
    EXPECT_TRUE(cells.take);
    // So does a context changed beside unchanged turns.
    cells = r.cells(before, "{}");
    // Turns, labels and context make up one text with one hash, so a change to the context alone
    // is enough to keep the whole take, with the turns as the files have them.
    keep_own_edits(cells, meeting_base(before, "{}"), base, inputs);
    EXPECT_EQ(fields(cells.cells).size(), 1u);
    EXPECT_TRUE(cells.take);
}

TEST(SyncMeetingCells, NotesRankAndReading) {
    // The order is not what the names suggest: "fast" ranks above "balanced". An empty model ranks
    // with a missing one, below the named three.
    EXPECT_EQ(notes_rank("precise"), 3u);
    EXPECT_EQ(notes_rank("fast"), 2u);
    EXPECT_EQ(notes_rank("balanced"), 1u);
    EXPECT_EQ(notes_rank(""), 0u);
    EXPECT_EQ(notes_rank(std::nullopt), 0u);

    // Optional parts of the wrong kind are dropped without refusing the notes: "yes" is no mark, 5
    // is no deadline and null names are no names. The whole number 1 in "at" is read as 1.0, and
    // sections are kept as they stand.
    const json good = json::parse(R"({"title":"T","summary":["a"],"decisions":[],"names":null,"sections":[1.0],
        "actions":[{"owner":"A","task":"t","done":"yes","at":1,"deadline":5}]})");
    const auto body = notes_from_value(good).value();
    EXPECT_EQ(body.summary.at(0).text, "a");
    EXPECT_EQ(body.summary.at(0).id.size(), 16u);
    // The id is copied from the result because only its length of 16 is settled here; the other
    // fields are compared with fixed values.
    EXPECT_EQ(body.actions.at(0), (Step{.id = body.actions[0].id, .owner = "A", .task = "t", .at = 1.0}));
    EXPECT_FALSE(body.names);
    EXPECT_EQ(body.sections, json::array({1.0}));
    // Each of these breaks a required part: no object, no title, a summary entry that is a number,
    // an action that is no object, and no actions list.
    for (const char* bad : {R"([])", R"({"summary":[],"decisions":[],"actions":[]})",
                            R"({"title":"T","summary":[1],"decisions":[],"actions":[]})",
                            R"({"title":"T","summary":[],"decisions":[],"actions":["x"]})",
                            R"({"title":"T","summary":[],"decisions":[]})"}) {
        EXPECT_FALSE(notes_from_value(json::parse(bad))) << bad;
    }
}

}  // namespace
