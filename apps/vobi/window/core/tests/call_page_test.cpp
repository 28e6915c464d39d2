// The call page of the notes window on real meeting folders.
#include <ctime>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <kit-words/words.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/time_text.hpp>

#include "views_fixture.hpp"
#include "vobi-window/call_page.hpp"
#include "vobi-window/dispatcher.hpp"
#include "vobi-window/state.hpp"

using namespace vobi;
using namespace vobi::window;
using Json = nlohmann::ordered_json;

namespace {

// The moment the tests hang their times on: 15:07 UTC on Tuesday 5 March 2024, as the expected day
// text and the 1709651220 in the share menu show.
constexpr double start = views_fixture::tuesday;

// A call of 2 minutes 5 seconds.
Meeting base(MeetingStatus status) { return views_fixture::meeting({.status = status, .seconds = 125}); }

using views_fixture::turn;

// Holds what a page is built from besides the meeting: the word table and the input. Both are set
// up anew for each test, so a test changes just the fields it is about. TZ is fixed to UTC because
// the page prints the call's day and clock time in local time.
struct CallPage : testing::Test {
    testkit::ScopedEnv env;
    // The real English table, so the expected texts below are its wording and change with it.
    kit::words::Words words = kit::words::load_words(kit::words::kProductSet, "en");
    CallPageInput input;
    void SetUp() override {
        // Ten minutes after the start, well past the end of a call of 125 seconds.
        input.now = start + 600;
        env.set("TZ", "UTC");
        tzset();
    }
    void TearDown() override { tzset(); }
};

// Fills nearly every field of a meeting once and compares whole pieces of the page as JSON text,
// so that a missing null, a changed key order or a number of another type shows up as well as a
// wrong word.
TEST_F(CallPage, AReadyCallWithNotesVoicesAndAnAsideInFull) {
    Meeting m = base(MeetingStatus::ready);
    m.model = "fast";
    m.you = "Annie";
    Turn first = turn("Me", 1, "Hi 😀 all");
    // One time range for each of the three words, the emoji being the second. The aside runs from
    // 1.3 to 1.4, inside the emoji's range, so it is placed behind the emoji and its offsets have
    // to count past it.
    first.words = {{1, 1.2}, {1.2, 1.4}, {1.4, 1.6}};
    Aside aside;
    aside.at = 2;
    aside.speaker = "Speaker 2";
    aside.text = "yes";
    aside.start = 1.3;
    aside.end = 1.4;
    aside.words = {{1.3, 1.4}};
    first.asides = {aside};
    m.turns = {first, turn("Speaker 2", 3725, "Sure.")};
    Voice named;
    named.label = "Speaker 2";
    // Markup in a name reaches the JSON unchanged; the expected chips, steps and asides all hold
    // it unescaped.
    named.name = "<script>x</script>";
    Voice unnamed;
    unnamed.label = "Speaker 3";
    // A suggestion is not a name: the chip still reads "Speaker 3" and asks who that is with "Bo"
    // as the draft, and a second chip offers "Bo?" for the same label.
    unnamed.suggestion = "Bo";
    unnamed.why = "said hi";
    m.voices = {named, unnamed};
    m.notes = Notes{
        .actions = {Action{.at = 61, .deadline = "Friday", .done = true, .owner = "Speaker 2", .task = "Send"}},
        .decisions = {"Ship"},
        .sections = {Section{.heading = "Plan", .items = {Item{.text = "Dates", .details = {"June"}, .at = 3600}}}},
        .summary = {"We met."},
        .title = "Planning"};
    // With no name of the user's own, the expected chips are "Me" and, apart from it, "Annie?" for
    // the name the call app showed.
    input.your_name = "";
    Person person;
    person.id = "p1";
    // The voice carries no person id of its own; the "p1" on its chip comes from this person
    // having the same name.
    person.name = "<script>x</script>";
    input.people = {person};
    input.voice_prints = {{"Speaker 2", {1.0f, 0.5f}}};  // Speaker 3 has none
    const Json page = build_notes_screen(words, m, input);

    std::vector<std::string> keys;
    // The JSON type keeps insertion order, so this comparison fixes the order of the page's keys
    // as well as their number. A new key has to be added here too.
    for (const auto& [key, value] : page.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"lang",
                                              "id",
                                              "title",
                                              "day",
                                              "minutes",
                                              "app",
                                              "recorded",
                                              "chips",
                                              "state",
                                              "writing",
                                              "write",
                                              "draft",
                                              "notices",
                                              "summary_title",
                                              "summary",
                                              "sections",
                                              "decisions_title",
                                              "decisions",
                                              "steps_title",
                                              "steps",
                                              "transcript_title",
                                              "transcript",
                                              "transcript_open",
                                              "no_notes",
                                              "naming",
                                              "buttons",
                                              "model_id",
                                              "model_badge",
                                              "upgrade_nudge",
                                              "has_audio",
                                              "duration",
                                              "scratchpad",
                                              "template",
                                              "v2",
                                              "hour12"}));
    EXPECT_EQ(page["title"], "Planning");
    EXPECT_EQ(page["day"], "Tue, Mar 5 at 15:07");
    // 125 seconds are two whole minutes and a rest that is not shown.
    EXPECT_EQ(page["minutes"], "2 min");
    // A colour is the speaker's number less one, so Speaker 2 has 1 and Speaker 3 has 2. Chips for
    // the user and for an offered name have none. "learns" is true for Speaker 2 alone, the one
    // label with a voice print in the input.
    EXPECT_EQ(
        page["chips"].dump(),
        R"([{"kind":"me","text":"Me","colour":null,"label":null,"person":null,"help":null,"ask":null,"offer":null},)"
        R"({"kind":"you","text":"Annie?","colour":null,"label":null,"person":null,"help":"How Zoom showed you","ask":null,"offer":null},)"
        R"({"kind":"voice","text":"<script>x</script>","colour":1,"label":"Speaker 2","person":"p1",)"
        R"("help":"Open <script>x</script>'s card","ask":{"title":"Rename <script>x</script>","why":null,"draft":"<script>x</script>","learns":true},)"
        R"("offer":null},)"
        R"({"kind":"voice","text":"Speaker 3","colour":2,"label":"Speaker 3","person":null,"help":"said hi",)"
        R"("ask":{"title":"Who is Speaker 3?","why":"said hi","draft":"Bo","learns":false},"offer":null},)"
        R"({"kind":"offered","text":"Bo?","colour":null,"label":"Speaker 3","person":null,"help":"said hi","ask":null,"offer":"Bo"}])");
    EXPECT_EQ(page["sections"].dump(),
              R"([{"heading":"Plan","items":[{"text":"Dates","details":["June"],"at":3600.0,"clock":"1:00:00"}]}])");
    // The owner is stored as the label "Speaker 2" and shown under the voice's name, while the
    // colour still comes from the label. 61 seconds read as "1:01".
    EXPECT_EQ(
        page["steps"].dump(),
        R"([{"task":"Send","owner":"<script>x</script>","colour":1,"done":true,"deadline":"Friday","at":61.0,"clock":"1:01"}])");
    // The aside's range counts the emoji as two UTF-16 units.
    const Json& line = page["transcript"][0];
    EXPECT_EQ(line["name"], "Me");
    EXPECT_EQ(line["colour"], nullptr);
    EXPECT_EQ(line["clock"], "0:01");
    const std::string text = line["text"];
    // Must hold before the next line takes the first aside.
    ASSERT_EQ(line["asides"].size(), 1u);
    const Json& mark = line["asides"][0];
    EXPECT_EQ(mark["name"], "<script>x</script>");
    EXPECT_EQ(mark["colour"], 1);
    EXPECT_EQ(text.substr(text.find("yes")), "yes" + text.substr(text.find("yes") + 3));
    const std::size_t bytes_before = text.find("yes");
    // Offsets count UTF-16 units, but find counts UTF-8 bytes. The emoji ahead of "yes" is 4 bytes
    // and 2 units, so the expected start is the byte position less 2.
    EXPECT_EQ(mark["from"].get<std::size_t>(), bytes_before - 4 + 2) << text;  // 😀: 4 bytes, 2 units
    EXPECT_EQ(mark["to"].get<std::size_t>(), mark["from"].get<std::size_t>() + 3);
    // 3725 seconds are 3600 + 2 * 60 + 5; the hour is written only when there is one, as the
    // "0:01" above shows.
    EXPECT_EQ(page["transcript"][1]["clock"], "1:02:05");
    EXPECT_EQ(page["transcript"][1]["start"], 3725.0);
    EXPECT_EQ(page["transcript_open"], false);
    EXPECT_EQ(page["no_notes"], nullptr);
    EXPECT_EQ(page["model_badge"], "Local \u00b7 Fast");
    EXPECT_EQ(page["draft"], nullptr);
    EXPECT_EQ(page["duration"], 125.0);
    EXPECT_EQ(page["template"], "auto");
    // "agents" is null because the input doesn't switch agents on, and "try_again" is null because
    // the call is ready.
    EXPECT_EQ(
        page["buttons"].dump(),
        R"({"share":{"title":"Share","notes":true,"share":["Share PDF","Share Markdown"],"save_pdf":"Save as PDF…",)"
        R"("save_markdown":"Save as Markdown…","transcript":"Include the transcript","copy_markdown":"Copy as Markdown",)"
        R"("copy_chat":"Copy for chat","copy_for":"Copy for","apps":["Telegram","WhatsApp","Slack","Discord","Plain text"],"drafts":[],)"
              R"("copied":"Copied","at":1709651220},)"
        R"("memory":{"out":false,"title":"Leave out of memory"},"agents":null,"delete":"Delete",)"
        R"("delete_ask":"Delete these notes?","delete_says":"The notes, the transcript and any audio go for good.",)"
        R"("cancel":"Cancel","try_again":null})");
}


// Naming a voice teaches memory only a print of it, and only while memory is on.
TEST_F(CallPage, OnlyAVoiceWithAPrintIsPromisedToBeKnownAgain) {
    Meeting m = base(MeetingStatus::ready);
    Voice voice;
    voice.label = "Speaker 1";
    m.voices = {voice};
    m.turns = {turn("Speaker 1", 1, "Hello.")};
    struct Case {
        bool memory_on;
        LabelPrints prints;
        // Whether the naming question promises that the voice will be known again.
        bool learns;
    };
    // Only the first row has both memory on and a print under this voice's own label. The third
    // has a print, but for Speaker 2, so looking merely for a non-empty list would fail there.
    const Case cases[] = {
        {true, {{"Speaker 1", {1.0f}}}, true},
        {true, {}, false},
        {true, {{"Speaker 2", {1.0f}}}, false},
        {false, {{"Speaker 1", {1.0f}}}, false},
    };
    for (const Case& c : cases) {
        input.memory_on = c.memory_on;
        input.voice_prints = c.prints;
        // The one voice is also the only speaker, so its chip comes first; the label is checked
        // before the answer is.
        const Json chip = build_notes_screen(words, m, input)["chips"].at(0);
        ASSERT_EQ(chip["label"], "Speaker 1");
        EXPECT_EQ(chip["ask"]["learns"], c.learns) << c.memory_on << " " << c.prints.size();
    }
}

TEST_F(CallPage, StateLineNoticesAndButtonsByStatus) {
    // One row for each state a call can be in, with what the page then says and offers. The texts
    // are kept as JSON, quotes included, so that null and a sentence are compared in the same way.
    struct Case {
        MeetingStatus status;
        std::optional<std::string> failure;
        bool notes;
        bool turns;
        std::string_view state;  // JSON
        bool writing;
        std::string_view no_notes;  // JSON
        bool deletes;
        bool shares;
    };
    // Deleting is refused only while recording. Sharing needs a call that is ready or failed and
    // has notes or a transcript, so turns alone don't help a call still in progress. The reason "
    // disk " is known despite its spaces and gives a sentence of its own; the unknown "oops" gives
    // the bare "No notes". A ready call without notes says why: no words at all, or a transcript
    // with no notes made from it.
    const Case cases[] = {
        {MeetingStatus::recording,
         {},
         false,
         true,
         R"("Vobi is taking notes of this call.")",
         false,
         "null",
         false,
         false},
        {MeetingStatus::processing, {}, false, true, R"("Writing the notes…")", true, "null", true, false},
        {MeetingStatus::failed, " disk ", false, true, R"("No notes: Vobi couldn't save this call.")", false, "null",
         true, true},
        {MeetingStatus::failed, "oops", false, false, R"("No notes")", false, "null", true, false},
        {MeetingStatus::ready, {}, true, false, "null", false, "null", true, true},
        {MeetingStatus::ready, {}, false, false, "null", false, R"("No words were heard in this call.")", true, false},
        {MeetingStatus::ready,
         {},
         false,
         true,
         "null",
         false,
         R"("The notes model wasn't ready: this is the transcript only.")",
         true,
         true},
    };
    for (const Case& c : cases) {
        Meeting m = base(c.status);
        m.failure = c.failure;
        if (c.notes) m.notes = Notes{.title = "T"};
        if (c.turns) m.turns = {turn("Me", 0, "hello")};
        const Json page = build_notes_screen(words, m, input);
        // Names the row in a failure message, as the checks below don't stop the loop.
        const std::string why = std::string(word_of(c.status)) + " " + c.failure.value_or("");
        EXPECT_EQ(page["state"].dump(), c.state) << why;
        EXPECT_EQ(page["writing"], c.writing) << why;
        EXPECT_EQ(page["no_notes"].dump(), c.no_notes) << why;
        // Without notes the transcript is all there is to read, so it starts unfolded.
        EXPECT_EQ(page["transcript_open"], !c.notes) << why;
        EXPECT_EQ(page["buttons"]["delete"].is_string(), c.deletes) << why;
        EXPECT_EQ(page["buttons"]["share"].is_object(), c.shares) << why;
        EXPECT_EQ(page["buttons"]["memory"].is_object(), c.status != MeetingStatus::recording) << why;
        EXPECT_EQ(page["buttons"]["delete_ask"], "Delete these notes?") << why;
    }
    // Notices: memory and agents only when switched on; the sound one always.
    Meeting m = base(MeetingStatus::ready);
    // All three reasons for a notice are set on the meeting at once, so only the two switches in
    // the input decide which are shown.
    m.left_out = true;
    m.agents_out = true;
    m.others_silent = true;
    m.model = "custom";
    m.notes = Notes{.title = "T"};
    input.memory_on = false;
    // The one left is the notice about the sound, which depends on no switch.
    EXPECT_EQ(build_notes_screen(words, m, input)["notices"].size(), 1u);
    input.memory_on = true;
    input.agents_on = true;
    const Json page = build_notes_screen(words, m, input);
    // The order is part of the page: memory, agents, sound.
    EXPECT_EQ(page["notices"][0]["kind"], "memory");
    EXPECT_EQ(page["notices"][1]["kind"], "agents");
    EXPECT_EQ(page["notices"][2]["kind"], "sound");
    // For a call already kept from agents, the button's title offers the way back.
    EXPECT_EQ(page["buttons"]["agents"].dump(), R"({"out":true,"title":"Let agents read it"})");
    // A model id without a display name is shown as it is, unlike "fast", which became "Fast".
    // This model also brings the draft warning, which was null there.
    EXPECT_EQ(page["model_badge"], "Local \u00b7 custom");
    EXPECT_EQ(page["draft"], "Experimental draft: check names, tasks and decisions against the transcript.");
}

TEST(CallPageParts, SpeakerColoursAndUtf16Offsets) {
    // The number less one, wrapped into eight colours: 9 gives 0 again, 0 gives 7 and -1 gives 6,
    // so the wrap must not leave a negative result. A label with no number that can be read, or
    // one too large to hold, falls back to 0. "Me" has no colour at all.
    const std::pair<std::string_view, std::optional<std::uint8_t>> colours[] = {
        {"Me", std::nullopt}, {"Speaker 1", 0},
        {"Speaker 8", 7},     {"Speaker 9", 0},
        {"Speaker 0", 7},     {"Speaker -1", 6},
        {"Guest", 0},         {"Speaker x", 0},
        {"Speaker +2", 1},    {"Speaker 99999999999999999999", 0},
    };
    for (const auto& [label, want] : colours) EXPECT_EQ(speaker_number_from_label(label), want) << label;
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    // Byte 6 is the space after "b". Before it stand a, the emoji and b, which make 1 + 2 + 1 = 4
    // units; three ASCII bytes more give 7.
    EXPECT_EQ(utf16_offsets("a😀b yes", {{6, 9}}), (Ranges{{4, 7}}));
    // The ranges are walked in one forward pass. After {1, 3} the count stands at 2, and the
    // second range, lying before that point, gets 2 for both ends.
    EXPECT_EQ(utf16_offsets("héllo", {{1, 3}, {0, 1}}), (Ranges{{1, 2}, {2, 2}})) << "backwards keeps the count";
    // Byte 2 is the second half of the é, so the start stays at 0; the end still counts h, é and
    // l, which makes 3.
    EXPECT_EQ(utf16_offsets("héllo", {{2, 4}}), (Ranges{{0, 3}})) << "a start inside a character keeps the count";
    // An end beyond the text stops at its length.
    EXPECT_EQ(utf16_offsets("ab", {{1, 99}}), (Ranges{{1, 2}}));
}

// The page of a folder: none for an id that does not load. Texts are the
// English table's (sentence case), as the desktop writes them.
TEST(CallPageFolder, NullForAMeetingThatDoesNotLoad) {
    testkit::TempDir dir;
    Vobi state;
    state.support = dir.path();
    state.words = kit::words::load_words(kit::words::kProductSet, "en");
    EXPECT_EQ(build_call_page(state, "nope"), std::nullopt);
    // An id that would lead out of the meetings folder is answered like an unknown one.
    EXPECT_EQ(build_call_page(state, "../x"), std::nullopt);
    Meeting m = base(MeetingStatus::failed);
    ASSERT_TRUE(create_meeting(state.support, m).has_value());
    // Even an empty recording counts as audio: the file's presence decides.
    testkit::write_file(dir / "Meetings" / "m1" / "others.pcm", "");
    const auto page = build_call_page(state, "m1");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ((*page)["has_audio"], true);
    // Offered here because the call failed; the ready call above had null in its place.
    EXPECT_EQ((*page)["buttons"]["try_again"], "Try again");
}

// The scratchpad is stored as typed; white space only removes it; a
// meeting that does not load is "<id>: not found".
TEST(SaveScratchpad, StoredAsTypedRemovedWhenBlank) {
    testkit::TempDir dir;
    Vobi state;
    state.support = dir.path();
    NoWindows host;
    AsyncRuntime runtime;
    // The dispatcher is given the state, host and runtime rather than making its own, so they are
    // declared before it and outlive it.
    Dispatcher dispatcher(&state, host, runtime);
    ASSERT_TRUE(create_meeting(state.support, base(MeetingStatus::ready)).has_value());
    // Goes through the command table with JSON arguments, as a page's request does, so the reply
    // and the errors are tested along with the saving.
    const auto save = [&](std::string_view id, std::string_view text) {
        return dispatcher.run(*find_command("save_scratchpad"), nlohmann::json{{"id", id}, {"text", text}}.dump(),
                              "notes");
    };
    // The rows run in this order on one meeting: the first leaves a text behind, which the second
    // must then remove. U+2003 is a wide space outside ASCII and counts as blank too.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {" a ", " a "},
        {"  \n", std::nullopt},
        {"\u2003", std::nullopt},
        {"line\nnext", "line\nnext"},
    };
    for (const auto& [text, stored] : cases) {
        EXPECT_EQ(save("m1", text), CommandReply("null")) << text;
        EXPECT_EQ(load_meeting(state.support, "m1")->scratchpad, stored) << text;
    }
    // Saving to a meeting that isn't there is an error, where a blank text is not.
    EXPECT_EQ(save("gone", "x"), CommandReply(std::unexpected(std::string("gone: not found"))));
    EXPECT_EQ(save("../m1", "x"), CommandReply(std::unexpected(std::string("../m1: not found"))));
}

}  // namespace

namespace {

// The summary of a call of ideas comes with its groups, right after it; any
// other call's page has no such key.
TEST_F(CallPage, IdeaGroupsOnlyForACallOfIdeas) {
    Meeting m = base(MeetingStatus::ready);
    m.notes = Notes{.summary = {"#garden: raised beds", "call the bank", "#Garden, compost"}, .title = "Ideas"};
    m.model = "phone-ideas";
    const Json page = build_notes_screen(words, m, input);
    std::vector<std::string> keys;
    for (const auto& [key, value] : page.items()) keys.push_back(key);
    // The key's place matters as well as its content, so it is looked up in the ordered list of
    // keys.
    const auto summary = std::find(keys.begin(), keys.end(), "summary");
    ASSERT_NE(summary, keys.end());
    EXPECT_EQ(*(summary + 1), "idea_groups");
    EXPECT_EQ(page["idea_groups"], Json::parse(R"([{"topic":"garden","lines":[0,2]},{"topic":null,"lines":[1]}])"));
    // The summary still has its tags here, so the model alone decides; "phone-dictation" shows
    // that the beginning "phone-" is not enough.
    for (const char* model : {"fast", "phone-dictation"}) {
        m.model = model;
        EXPECT_FALSE(build_notes_screen(words, m, input).contains("idea_groups")) << model;
    }
    m.model = "phone-ideas";
    // Both lines fall under one topic with nothing left over, so the key is left out altogether
    // rather than sent with a single group.
    m.notes->summary = {"#garden: a", "#garden: b"};
    EXPECT_FALSE(build_notes_screen(words, m, input).contains("idea_groups")) << "one group is no grouping";
}

}  // namespace
