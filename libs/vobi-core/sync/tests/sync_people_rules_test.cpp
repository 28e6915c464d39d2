// The people rules over a real store: people built from person rows and print
// blobs, forgotten people and names from the library's cells, meetings from
// their rows and blobs.

#include "vobi-core/sync/sync_people_rules.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_people_rows.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_recorder.hpp"
#include "vobi-core/sync/sync_take.hpp"
#include "vobi-core/sync/sync_voice_prints.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

constexpr double now_s = 1700000000.0;
constexpr std::string_view model = default_voice_model;

struct PrintSpec {
    VoicePrint samples;
    // Without the blob the print's cell is still written, so the store knows of a vector it does
    // not have.
    bool blob = true;  // false: the print's vector has not arrived
    std::string print_model{default_voice_model};
};
struct PersonSpec {
    std::string id;
    std::string name;
    std::vector<PrintSpec> prints{};
};

PrintSpec print(VoicePrint samples, bool blob = true, std::string of_model = std::string(default_voice_model)) {
    return PrintSpec{.samples = std::move(samples), .blob = blob, .print_model = std::move(of_model)};
}
PersonSpec person(std::string id, std::string name, std::vector<PrintSpec> prints = {}) {
    return PersonSpec{.id = std::move(id), .name = std::move(name), .prints = std::move(prints)};
}

// Writes the people as a device would have recorded them.
void put_people(SyncStore& store, const std::vector<PersonSpec>& people, std::optional<std::string> me = {}) {
    std::vector<LocalChange> changes;
    std::vector<std::string> blobs;
    // All prints are said to come from device 1.
    const std::string by = encode_hex(device(1));
    for (const PersonSpec& p : people) {
        changes.push_back(change("person", p.id, "name", p.name));
        // Counts up with each print of a person, so the prints are listed from oldest to newest.
        double heard = 1.0;
        for (const PrintSpec& print : p.prints) {
            // The hash is taken from the bytes even when the blob is held back: the cell then
            // points at a blob the store lacks.
            const std::string bytes = print_blob_bytes(print.print_model, print.samples);
            changes.push_back(change("person", p.id, "prints",
                                     print_cell_value(print.print_model, print.samples.size(), by, heard++),
                                     RowType::set, blob_hash_hex(bytes)));
            if (print.blob) blobs.push_back(bytes);
        }
    }
    // Marks one person as the user, whom the merging has to leave alone.
    if (me) changes.push_back(change("library", "library", "me", *me));
    ok(sync_apply_local(store, changes, now_s, blobs));
}

std::vector<std::string> keys_of(const std::vector<LocalChange>& changes) {
    std::vector<std::string> out;
    // A cell without a key shows two spaces between field and value, as in "event  null".
    for (const LocalChange& c : changes) out.push_back(c.id.field + " " + c.id.key + " " + c.value.dump());
    return out;
}

// Gives a vector of length one whose cosine with {1, 0} is c: 0.6 gives {0.6, 0.8}. The value must
// lie between -1 and 1, or the root is not a number.
VoicePrint at_cosine(float c) { return {c, std::sqrt(1.0F - c * c)}; }

TEST(MergeSameNamedPeople, JoinsPeopleOfOneFoldedNameUnlessTheirVoicesDiffer) {
    struct Case {
        const char* what;
        std::vector<PersonSpec> people;
        std::optional<std::string> me;
        std::vector<std::string> cells;
    };
    const std::string same_as = "same_as ";
    // One folded name is enough to join two people when there are no voices to compare. Voices
    // hold a join back in two ways: they differ, as at 0.59, or a vector of this model has yet to
    // come and might differ. The key puts the smaller id first whatever the order given, and three
    // people give a cell for each of their three pairs.
    const std::vector<Case> cases{
        {"case and accents only", {person("B2", "Zoë Ann"), person("A1", "zoe ann")}, {}, {same_as + "A1+B2 true"}},
        {"another name", {person("A1", "Ann"), person("B2", "Anna")}, {}, {}},
        {"best similarity 0.59",
         {person("A1", "Ann", {print({1.0F, 0.0F})}), person("B2", "Ann", {print(at_cosine(0.59F))})},
         {},
         {}},
        {"best similarity 0.6 among several",
         {person("A1", "Ann", {print({1.0F, 0.0F}), print({0.0F, 1.0F})}),
          person("B2", "Ann", {print(at_cosine(0.2F)), print({0.6F, 0.8F})})},
         {},
         {same_as + "A1+B2 true"}},
        {"vectors of different lengths are not compared",
         {person("A1", "Ann", {print({1.0F, 0.0F})}), person("B2", "Ann", {print({0.0F, 1.0F, 0.0F})})},
         {},
         {same_as + "A1+B2 true"}},
        {"a print whose vector has not come waits",
         {person("A1", "Ann", {print({0.0F, 1.0F}, false)}), person("B2", "Ann", {print({1.0F, 0.0F})})},
         {},
         {}},
        {"a print of another model does not make it wait",
         {person("A1", "Ann", {print({0.0F, 1.0F}, false)}),
          person("B2", "Ann", {print({1.0F, 0.0F}, true, "other-model")})},
         {},
         {same_as + "A1+B2 true"}},
        {"the user and empty names take no part",
         {person("A1", "Ann"), person("B2", "Ann"), person("C3", "  "), person("D4", "")},
         "A1",
         {}},
        {"three of one name",
         {person("A1", "Ann"), person("B2", "ANN"), person("C3", "ann")},
         {},
         {same_as + "A1+B2 true", same_as + "A1+C3 true", same_as + "B2+C3 true"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store for each case, as the cases use the same ids for different people.
        ScratchStore s;
        put_people(s.store, c.people, c.me);
        const PeopleLibraryView view = ok(load_people_library_view(s.store));
        EXPECT_EQ(keys_of(merge_same_named_people(view, model)), c.cells);
    }
}

TEST(MergeSameNamedPeople, MergedPeopleResolveToTheSmallestIdAndMergeNoMore) {
    ScratchStore s;
    // A1 is neither first nor last here, so the canonical id cannot come from the order of
    // writing.
    put_people(s.store, {person("C3", "Ann"), person("A1", "ann"), person("B2", "ANN")});
    // Recording the merge and loading the view again is what makes it count; the view it was
    // computed from is not changed.
    ok(sync_apply_local(s.store, merge_same_named_people(ok(load_people_library_view(s.store)), model), now_s + 1));
    const PeopleLibraryView view = ok(load_people_library_view(s.store));
    for (const char* id : {"A1", "B2", "C3"}) EXPECT_EQ(people_canonical_id(view, id), "A1");
    EXPECT_EQ(view.people.size(), 1u);
    // The three are one person now, so no pair is left and a repeated pass writes nothing.
    EXPECT_TRUE(merge_same_named_people(view, model).empty());
}

// A view that forgets person "GONE" (deleted) and the name "Mallory".
PeopleLibraryView forgetting_view(SyncStore& store) {
    const std::string salt = "0123456789abcdef0123456789abcdef";
    // The store holds only the salted hash of a forgotten name. A name found in a meeting has to
    // be hashed with the same salt to be recognised.
    const std::string hash = salted_name_hash(salt, "Mallory");
    ok(sync_apply_local(
        store,
        std::vector{
            change("person", "GONE", "deleted", json{{"links", json::array()}, {"salt", salt}}, RowType::tombstone),
            change("person", "KEPT", "name", "Kate"),
            change("library", "library", "forgotten", json{{"hash", hash}, {"order", 1.0}, {"salt", salt}},
                   RowType::set, salt + ":" + hash)},
        now_s));
    return ok(load_people_library_view(store));
}

TEST(RedactForgottenMeetingCells, ClearsWhatForgottenPeopleAndNamesLeft) {
    ScratchStore s;
    const PeopleLibraryView view = forgetting_view(s.store);
    // The rows are stamped by another device: cells that came from a peer are cleared too.
    const Stamp st{1, 0, device(2)};
    const auto row = [&](std::string field, json value, std::string key = "") {
        return cell("meeting", "m1", std::move(field), std::move(value), st, 1, row_type_of("meeting", field),
                    std::move(key));
    };
    // A whole version is one cell, so removing a name from its body means writing the version
    // again.
    json version = {{"id", "v1"}, {"take", nullptr}, {"model", "fast"}, {"rank", 2}, {"by", "x"}, {"made_at", 1.0}};
    version["body"] = {{"title", "t"},
                       {"summary", json::array()},
                       {"decisions", json::array()},
                       {"actions", json::array()},
                       {"names", json::array({json{{"name", "Mallory"}}, json{{"name", "Kate"}}})}};
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::vector<std::string> cells;
    };
    // A forgotten person takes the voice's name and link along, but a suggestion that is already
    // null gets no cell. A forgotten suggestion takes its "why" along, and the link only if no
    // name is left to own it. Lists and maps are written again without the forgotten entry, and
    // the number 3 among the invitees stays because it is no name.
    const std::vector<Case> cases{
        {"a voice of a forgotten person",
         {row("voice/S1/link", "https://x"), row("voice/S1/name", "Gone"), row("voice/S1/person", "GONE"),
          row("voice/S1/suggestion", nullptr)},
         {"voice/S1/link  null", "voice/S1/name  null", "voice/S1/person  null"}},
        {"a kept name keeps its link when the suggestion is forgotten",
         {row("voice/S1/link", "https://x"), row("voice/S1/name", "Kate"), row("voice/S1/suggestion", "Mallory"),
          row("voice/S1/why", "sounds like")},
         {"voice/S1/suggestion  null", "voice/S1/why  null"}},
        {"without a name the link goes too",
         {row("voice/S1/link", "https://x"), row("voice/S1/suggestion", "Mallory")},
         {"voice/S1/link  null", "voice/S1/suggestion  null"}},
        {"invitees, e-mails and the event",
         {row("emails", json{{"Kate", "k@x"}, {"Mallory", "m@x"}}), row("event", "Mallory"),
          row("invitees", json::array({"Mallory", 3, "Kate"}))},
         {R"(invitees  [3,"Kate"])", R"(emails  {"Kate":"k@x"})", "event  null"}},
        {"notes names", {row("notes/versions", version, "v1")}, {}},
        {"a deleted meeting", {row("deleted", true), row("voice/S1/person", "GONE")}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Row> rows = c.rows;
        // What marks a meeting as deleted is the tombstone type of the row. Such a meeting gets no
        // more cells, even though its voice names a forgotten person.
        if (std::string(c.what) == "a deleted meeting") rows[0].ty = RowType::tombstone;
        const std::vector<LocalChange> cells = redact_forgotten_meeting_cells("m1", rows, view);
        if (std::string(c.what) == "notes names") {
            // The version's value is long, so only its key and the names left in it are compared.
            ASSERT_EQ(cells.size(), 1u);
            EXPECT_EQ(cells[0].id.key, "v1");
            EXPECT_EQ(cells[0].value["body"]["names"], json::array({json{{"name", "Kate"}}}));
            continue;
        }
        EXPECT_EQ(keys_of(cells), c.cells);
    }
    ScratchStore empty;
    // With nothing forgotten in the view, the same voice is left as it is.
    EXPECT_TRUE(redact_forgotten_meeting_cells("m1", std::vector{row("voice/S1/person", "GONE")},
                                               ok(load_people_library_view(empty.store)))
                    .empty());
}

TEST(NameKnownVoices, NamesAVoiceThatSoundsLikeAKnownPersonInAReadyMeetingOnly) {
    ScratchStore s;
    // The meeting's voice below has the same four numbers, so the two are alike apart from
    // rounding and the match is beyond doubt.
    const VoicePrint voice{0.6F, 0.8F, 0.0F, 0.1F};
    put_people(s.store, {person("P-ANN", "Ann", {print(voice)})});
    // The take names the label S1, under which the voice's numbers are kept in the other blob.
    const std::string take = take_to_json_text(Take{.turns = json::array(), .labels = std::vector<std::string>{"S1"}});
    const std::string voices = compact_json_text(json{{"S1", json::array({0.6, 0.8, 0.0, 0.1})}});
    const PeopleLibraryView view = ok(load_people_library_view(s.store));
    // Both rounds use the same rows but for the status, so that alone explains the different
    // outcome.
    for (const char* status : {"ready", "processing"}) {
        SCOPED_TRACE(status);
        const Stamp st{1, 0, device(2)};
        // The rows for the take and the voice prints hold only hashes of their blobs. Both blobs
        // are therefore put into the store before the naming, which gets the store to read them
        // from.
        const std::vector<Row> rows{
            cell("meeting", "m1", "status", status, st, 1),
            cell("meeting", "m1", "take", take_blob_hash(take), st, 2, RowType::blob),
            cell("meeting", "m1", "voice/S1/suggestion", "Bob", st, 3),
            cell("meeting", "m1", "voice_prints", blob_hash_hex(voices), st, 4, RowType::blob),
        };
        ok(sync_put_blob(s.store, take));
        ok(sync_put_blob(s.store, voices));
        const auto cells = ok(name_known_voices_in_meeting(s.store, model, "m1", rows, view));
        if (std::string(status) == "ready") {
            // The match replaces the open suggestion: "Bob" is cleared, and the name and the
            // person's id are set together. The link is cleared too, since Ann has none here.
            EXPECT_EQ(keys_of(cells), (std::vector<std::string>{
                                          "voice/S1/link  null", "voice/S1/suggestion  null", R"(voice/S1/name  "Ann")",
                                          R"(voice/S1/person  "P-ANN")", R"(voice/S1/why  "Known voice")"}));
        } else {
            // A meeting still being processed is left alone, although its voice matches just as
            // well.
            EXPECT_TRUE(cells.empty());
        }
    }
}

}  // namespace
