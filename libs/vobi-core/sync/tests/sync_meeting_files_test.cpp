/*
 * Goes from stored rows and a take back to a meeting's files, and checks the result against
 * hand-written JSON. The first tests cover when rows make a meeting at all and how plain cells,
 * voices and notes are put together. The next ones take people the library has forgotten out of
 * finished files, working in place on the meeting and its context. The last test runs two ways of
 * building the files side by side, one through a parsed take and one straight from its text, and
 * requires the same text and the same values from both.
 */
#include "vobi-core/sync/sync_meeting_files.hpp"

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/record_readers.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

// Has to equal the salt stored with each forgotten entry below. A name is looked up by hashing it
// with the entry's own salt, so another value here would match nothing.
constexpr std::string_view salt = "s";

// The rows share one stamp, so none is newer than another and tests depend only on what the rows
// hold. The key matters for set rows, where it names the entry.
Row row(std::string field, json value, RowType ty = RowType::register_, std::string key = "") {
    return Row{.id = {.kind = "meeting", .object = "1-m", .field = std::move(field), .key = std::move(key)},
               .ty = ty,
               .value = std::move(value),
               .stamp = {.ms = 1, .device = device(2)}};
}

std::optional<json> meeting_of(std::vector<Row> rows, const std::optional<Take>& take = std::nullopt,
                               const PeopleLibraryView& view = {}) {
    auto files = meeting_files_from_rows("1-m", rows, take, std::nullopt, view);
    if (!files) return std::nullopt;
    return files->meeting;
}

TEST(SyncMeetingFiles, OnlyAMeetingThatStartedAndLives) {
    const struct {
        const char* what;
        std::vector<Row> rows;
    } cases[] = {
        {"no rows", {}},
        {"a tombstone among them", {row("startedAt", "t"), row("deleted", true, RowType::tombstone)}},
        {"no start", {row("title", "Weekly")}},
    };
    for (const auto& c : cases) EXPECT_FALSE(meeting_of(c.rows)) << c.what;
    // Whatever the start holds, it counts.
    EXPECT_EQ(meeting_of({row("startedAt", nullptr)}), (json{{"id", "1-m"}}));
}

TEST(SyncMeetingFiles, PlainKeysTakeVoicesAndNotes) {
    PeopleLibraryView view;
    view.aliases = {{"p1", "p0"}, {"p0", "p0"}};
    view.people["p0"] = LibraryPerson{.id = "p0", .aliases = {"p0", "p1"}, .name = "Ann Lee"};
    // The labels decide which voices are listed and in what order. "Me" has no cells and still
    // gets a bare entry.
    const Take take{.turns = json::array({json{{"speaker", "Me"}}}),
                    .labels = std::vector<std::string>{"Me", "Speaker 1", "Speaker 2"}};
    // Without a model the version leaves the meeting's own "fast" in place; the copy below with
    // "precise" overrides it.
    const Version version{.id = "v1", .take = "T", .rank = 2, .by = "d", .made_at = 1, .body = {.title = "Notes"}};
    Version with_model = version;
    with_model.model = "precise";
    const std::vector<Row> rows{
        row("id", "other"),  // never the id
        row("model", "fast"),
        row("startedAt", "2024-05-01T09:30:00Z"),
        row("take", "T", RowType::blob),
        row("title", nullptr),  // a null cell leaves its key out
        row("turns", "not from a plain cell"),
        row("voice/Speaker 1/name", "Bo"),
        row("voice/Speaker 1/why", nullptr),
        row("voice/Speaker 2/name", "Annie"),  // replaced by the current name
        row("voice/Speaker 2/person", "p1"),   // merged into p0
        row("voice/Speaker 2/link", "mailto:ann@x.org"),
        row("notes/versions", version_to_value(version), RowType::set, "v1"),
    };
    // The rows for "id" and "turns" lose to the argument and the take. In the voices, "Annie" with
    // p1 comes out as "Ann Lee" with p0, while "Bo" has no person and keeps the stored name. Empty
    // lists in the notes are written out.
    const json want = json::parse(R"({
        "id": "1-m", "model": "fast", "startedAt": "2024-05-01T09:30:00Z",
        "turns": [{"speaker": "Me"}],
        "voices": [{"label": "Me"}, {"label": "Speaker 1", "name": "Bo"},
                   {"label": "Speaker 2", "name": "Ann Lee", "person": "p0", "link": "mailto:ann@x.org"}],
        "notes": {"actions": [], "decisions": [], "summary": [], "title": "Notes"}})");
    EXPECT_EQ(meeting_of(rows, take, view), want);

    // A version with a model gives the meeting its model.
    std::vector<Row> modelled = rows;
    // Relies on the notes row being the last in the list; a row added after it would be replaced
    // in its stead.
    modelled.back() = row("notes/versions", version_to_value(with_model), RowType::set, "v1");
    EXPECT_EQ(meeting_of(modelled, take, view)->at("model"), "precise");

    // Without a take: no turns, no voices and no context, whatever the cells.
    const auto bare = meeting_files_from_rows("1-m", rows, std::nullopt, std::string("{}"), view).value();
    EXPECT_FALSE(bare.meeting.contains("turns"));
    EXPECT_FALSE(bare.meeting.contains("voices"));
    EXPECT_EQ(bare.context, std::nullopt);
    EXPECT_EQ(bare.voices, std::string("{}"));
}

// A view forgetting the person p-gone, the name "Ana Lima" and the link of
// a deleted person; "Bo Silva" is forgotten but still borne by somebody.
PeopleLibraryView forgetting_view() {
    PeopleLibraryView view;
    view.forgotten_ids = {"p-gone"};
    // Forgotten names are kept as salted hashes, so the name itself can't be read back from the
    // view; text has to be hashed and compared.
    view.forgotten_names = {{.salt = "s", .hash = salted_name_hash(salt, "Ana Lima"), .order = 1, .key = "k1"},
                            {.salt = "s", .hash = salted_name_hash(salt, "Bo Silva"), .order = 2, .key = "k2"}};
    view.forgotten_links = {{.salt = "s", .hash = salted_name_hash(salt, "mailto:old@x.org")}};
    // Written in small letters while the forgotten entry has capitals, so the match between them
    // must ignore case.
    view.people["p-bo"] = LibraryPerson{.id = "p-bo", .aliases = {"p-bo"}, .name = "bo silva"};
    return view;
}

MeetingFiles redacted(json meeting, std::optional<std::string> context, const PeopleLibraryView& view) {
    // "bytes" is a marker: redaction has to leave the voices string alone, and a test checks that
    // it does.
    MeetingFiles files{.voices = "bytes", .context = std::move(context), .meeting = std::move(meeting)};
    redact_forgotten_people(files, view);
    return files;
}

TEST(SyncMeetingFiles, ForgottenPeopleLeaveTheMeeting) {
    // A has a forgotten id and loses person, name, why and link. B keeps the name because its
    // person is somebody else. C has no person, so its name is matched, ignoring case and extra
    // spaces. D loses the suggestion with its reason and link. E keeps its name but loses a reason
    // that mentions the forgotten one, and a link that also stands on voice A. F loses only a link
    // that is itself forgotten, again whatever its case.
    const json meeting = json::parse(R"({
        "voices": [
            {"label": "A", "person": "p-gone", "name": "Someone", "why": "said so", "link": "mailto:a@x.org",
             "suggestion": "Cy"},
            {"label": "B", "person": "p-kept", "name": "Ana Lima"},
            {"label": "C", "name": "ana  LIMA", "link": "mailto:c@x.org"},
            {"label": "D", "suggestion": "Ana Lima", "why": "voice", "link": "mailto:d@x.org"},
            {"label": "E", "name": "Eve", "why": "She said: I am Ana Lima, hello", "link": "mailto:a@x.org"},
            {"label": "F", "name": "Fay", "link": "MAILTO:old@x.org"},
            "not a voice"],
        "invitees": ["Ana Lima", 3, "Eve", "Bo Silva"],
        "emails": {"Ana Lima": "a@x.org", "Eve": "e@x.org"},
        "notes": {"names": [{"name": "Ana Lima"}, {"name": "Eve"}, "x"], "title": "T"},
        "event": "ana lima"})");
    // Entries of an unexpected kind, such as the 3 and "not a voice", stay where they are. "Bo
    // Silva" stays because a living entry still bears the name. The event goes with its key, as
    // its whole text is the forgotten name.
    const json want = json::parse(R"({
        "voices": [
            {"label": "A", "suggestion": "Cy"},
            {"label": "B", "person": "p-kept", "name": "Ana Lima"},
            {"label": "C"},
            {"label": "D"},
            {"label": "E", "name": "Eve"},
            {"label": "F", "name": "Fay"},
            "not a voice"],
        "invitees": [3, "Eve", "Bo Silva"],
        "emails": {"Eve": "e@x.org"},
        "notes": {"names": [{"name": "Eve"}, "x"], "title": "T"}})");
    // The link beside "Eve" goes although her name may stay, since the meeting ties that same
    // address to the forgotten person. The link of "Fay" here is a different one from that on
    // voice F, so it is kept.
    const std::string context =
        R"({"participants":[{"name":"Ana Lima"},{"name":"Eve"}],"speaking":[{"name":"ANA LIMA"}],
        "captions":[],"title":"Ana Lima","openChat":"Eve","links":{"Ana Lima":"x","Eve":"mailto:a@x.org","Fay":"mailto:f@x.org"}})";
    const MeetingFiles files = redacted(meeting, context, forgetting_view());
    EXPECT_EQ(files.meeting, want);
    EXPECT_EQ(files.voices, "bytes");
    // A context that loses something is written anew with sorted keys and indents, so it is
    // compared in that form. "speaking" stays as an empty list.
    EXPECT_EQ(files.context,
              vobi::json::sorted_pretty_text(json::parse(R"({"participants":[{"name":"Eve"}],"speaking":[],
        "captions":[],"openChat":"Eve","links":{"Fay":"mailto:f@x.org"}})")));

    // A context whose links all go loses "links" itself.
    const std::string only_forgotten = R"({"links":{"x":"mailto:a@x.org"}})";
    EXPECT_EQ(redacted(meeting, only_forgotten, forgetting_view()).context,
              vobi::json::sorted_pretty_text(json::object()));
}

TEST(SyncMeetingFiles, WhatRedactionLeavesAlone) {
    const json meeting = json::parse(R"({"voices":[{"label":"F","link":"mailto:old@x.org","name":"Ana Lima"}]})");
    const std::string context = "{ \"title\" : \"Ana Lima\" }";
    // Forgotten links alone do not start a redaction.
    PeopleLibraryView links_only;
    // The voice carries a forgotten link and the name that the full view would remove. With no
    // forgotten ids or names in the view, both stay, and the context keeps even its spacing.
    links_only.forgotten_links = forgetting_view().forgotten_links;
    EXPECT_EQ(redacted(meeting, context, links_only).meeting, meeting);
    EXPECT_EQ(redacted(meeting, context, links_only).context, context);
    // A context that is no JSON, or holds nothing forgotten, keeps its bytes.
    for (const std::string text : {"{not json", "{ \"title\" :  \"Eve\" }", "[\"Ana Lima\"]"})
        EXPECT_EQ(redacted(meeting, text, forgetting_view()).context, text);
    // A meeting that is no object.
    EXPECT_EQ(redacted(json::array({1}), std::nullopt, forgetting_view()).meeting, json::array({1}));
}

TEST(SyncMeetingFiles, MentionsOfForgottenNames) {
    const PeopleLibraryView view = forgetting_view();
    const struct {
        const char* text;
        bool mentions;
    } cases[] = {
        {"Ana Lima", true},
        {"I spoke to ana lima, yesterday.", true},
        {"(Ana)   \"Lima\"!", true},
        {"Ana\u00a0Lima", true},      // a no-break space is white space
        {"Ana-Lima", false},          // the hyphen stays in the word
        {"Bo Silva said hi", false},  // still borne by a person of the view
        {"Analima", false},
        {"", false},
        {" , ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mentions_forgotten_name(view, c.text), c.mentions) << c.text;

    // Runs of up to four words: a five-word name is never found.
    PeopleLibraryView long_names;
    long_names.forgotten_names = {{.salt = "s", .hash = salted_name_hash(salt, "a b c d"), .key = "4"},
                                  {.salt = "s", .hash = salted_name_hash(salt, "v w x y z"), .key = "5"}};
    // The run may start at any word: here the second to the fifth make up "a b c d".
    EXPECT_TRUE(mentions_forgotten_name(long_names, "so a b c d e"));
    EXPECT_FALSE(mentions_forgotten_name(long_names, "so v w x y z"));
    // A word trimmed to nothing still takes its place in a run.
    EXPECT_FALSE(mentions_forgotten_name(long_names, "a b ! c d"));
}

// Files built straight from a take's text hold the bytes of the way through
// the take's value: meeting_files_from_rows, then meeting_text_from_value.
TEST(SyncMeetingFiles, BuiltFromTheTakeTextAsFromItsValue) {
    // Each text tries a place where reading directly could part from parsing first: escapes,
    // unknown keys, the array form, repeated keys and turns of the wrong shape. 9007199254740993
    // is 2^53 + 1, the first whole number a double can't hold, so it would change if it were read
    // as one.
    const char* takes[] = {
        R"({"turns":[{"speaker":"Me","start":0,"end":1.5,"text":"a/b \"q\" \\ \u00e9 \n"}],"labels":["Me"]})",
        R"({"turns":[{"text":"x","end":2,"start":-1,"speaker":"S","extra":[1,{"k":null}],)"
        R"("asides":[{"at":3,"start":0.25,"end":0.5,"speaker":"Me","text":"yes"}],"words":"0 5 10"}]})",
        R"({"turns":[]})",
        R"({"turns":null,"labels":["Me","Speaker 1"],"context":"{\"title\":\"Call\"}"})",
        R"([[{"speaker":"Me","start":1,"end":2,"text":"array form"}],null,"ctx"])",
        // Repeated keys: the value keeps the last one.
        R"({"turns":[{"speaker":"A","speaker":"B","start":0,"end":1,"text":"t"}]})",
        R"({"turns":[{"speaker":"A","start":0,"end":1,"text":"t","asides":[{"at":"x","at":2,"text":"y"}]}]})",
        // Turns that are not the meeting's: written as the value has them.
        R"({"turns":[{"speaker":"A","start":0,"end":1}]})",
        R"({"turns":[{"speaker":"A","start":"0","end":1,"text":"t"}]})",
        R"({"turns":{"speaker":"A"}})",
        R"({"turns":"many"})",
        R"({"turns":[{"speaker":"A","start":0,"end":1,"text":"t","asides":[{"at":9007199254740993,"text":"y"}]}]})",
        // No take at all.
        R"({"labels":["Me"]})",
        "not json",
    };
    const std::vector<Row> meeting_rows{row("app", "Zoom"), row("status", "ready"),
                                        row("startedAt", "2024-05-01T09:30:00Z"), row("title", "Weekly"),
                                        row("take", "T", RowType::blob)};
    // Without "app" the rows make no meeting record: the value's text.
    const std::vector<Row> loose_rows{row("startedAt", "2024-05-01T09:30:00Z"), row("take", "T", RowType::blob)};
    for (const char* text : takes) {
        // With 14 texts, two sets of rows and two values of as_meeting, the checks run 56 times.
        // The trace names the combination, as the failing line alone would not tell them apart.
        for (const std::vector<Row>* rows : {&meeting_rows, &loose_rows}) {
            for (const bool as_meeting : {true, false}) {
                SCOPED_TRACE(std::string(text) + (as_meeting ? " as meeting" : " as value") +
                             (rows == &loose_rows ? ", loose rows" : ""));
                std::optional<Take> take;
                // Text that does not parse leaves the take empty, while the direct path below
                // still gets the raw text and has to reach the same "no take" result by itself.
                if (auto parsed = parse_take_json(text)) take = std::move(*parsed);
                const auto want = meeting_files_from_rows("1-m", *rows, take, "voices", {});
                const auto built = build_meeting_files("1-m", *rows, std::string(text), "voices", {}, as_meeting);
                // Both sets of rows have a start, so files must come out even when the take is
                // unusable.
                ASSERT_TRUE(want);
                ASSERT_TRUE(built);
                // The text has to agree byte for byte, and the check after it requires the value
                // behind it to be equal too.
                EXPECT_EQ(built->text, meeting_text_from_value(want->meeting, as_meeting));
                EXPECT_EQ(built_meeting_value(*built), want->meeting);
                EXPECT_EQ(built->files.voices, want->voices);
                EXPECT_EQ(built->files.context, want->context);
            }
        }
    }
    // A good take is not enough: without rows there is no start and so no meeting.
    EXPECT_FALSE(build_meeting_files("1-m", {}, std::string(takes[0]), std::nullopt, {}, true));
}

}  // namespace
