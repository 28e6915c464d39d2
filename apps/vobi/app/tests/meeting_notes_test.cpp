#include "vobi-app/meeting_notes.hpp"

#include "meeting_notes_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vobi;
using namespace vobi::app;
using notes_fixture::Support;

TEST(MeetingNotes, ServerModelNamesByTierAndReadiness) {
    struct Case {
        NotesTier tier;
        bool on_disk;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {NotesTier::fast, true, {"gemma-4-e4b-it-gguf", "local/llm.fast"}},
        {NotesTier::fast, false, {"local/llm.fast", "gemma-4-e4b-it-gguf"}},
        {NotesTier::balanced, true, {"qwen3-14b-gguf", "local/llm.balanced"}},
        {NotesTier::balanced, false, {"local/llm.balanced", "qwen3-14b-gguf"}},
        // The precise tier's slot is "quality", not the tier word.
        {NotesTier::precise, true, {"qwen3.6-27b-gguf", "local/llm.quality"}},
        {NotesTier::precise, false, {"local/llm.quality", "qwen3.6-27b-gguf"}},
    };
    for (const Case& c : cases) EXPECT_EQ(server_model_names(c.tier, c.on_disk), c.names) << word_of(c.tier);
}

TEST(MeetingNotes, TemplateWordsReadBack) {
    for (NotesTemplate t : {NotesTemplate::Auto, NotesTemplate::Detailed, NotesTemplate::Concise,
                            NotesTemplate::OneOnOne, NotesTemplate::Deal})
        EXPECT_EQ(parse_notes_template(notes_template_word(t)), t) << notes_template_word(t);
    EXPECT_EQ(notes_template_word(NotesTemplate::OneOnOne), "one_on_one");
}

TEST(MeetingNotes, InputsOfAMeeting) {
    Meeting m = new_meeting("zoom", time_from_seconds(1'700'000'000.0));
    Turn first;
    first.speaker = "Me";
    first.start = 5;
    first.end = 9;
    first.text = "we ship on friday";
    Aside aside;
    aside.at = 2;
    aside.speaker = "Speaker 1";
    aside.start = 6;
    aside.end = 6.5;
    aside.text = "yes";
    first.asides.push_back(aside);
    Turn second;
    second.speaker = "Speaker 1";
    second.start = 65;
    second.end = 66;
    second.text = "fine";
    m.turns = std::vector<Turn>{first, second};
    m.voices = std::vector<Voice>{{"Speaker 1", "Ana Lima", {}, {}, {}, {}}};
    m.invitees = std::vector<std::string>{"ana@example.com"};
    m.scratchpad = "ask about the budget";
    Prefs prefs = default_prefs();
    prefs.your_name = "Bo Berg";
    prefs.words = {"Vobi"};

    // No end yet: the call runs to now.
    const MeetingNotesInputs open = meeting_notes_inputs(m, prefs, NotesTemplate::Concise, 1'700'000'090.0);
    EXPECT_NE(open.transcript.find("[0:05] [Me]: "), std::string::npos) << open.transcript;
    EXPECT_NE(open.transcript.find("yes"), std::string::npos) << "the aside is woven in: " << open.transcript;
    EXPECT_NE(open.transcript.find("\n[1:05] [Speaker 1]: fine"), std::string::npos) << open.transcript;
    EXPECT_EQ(open.speaker_names, (SpeakerNames{{"Me", "Bo Berg"}, {"Speaker 1", "Ana Lima"}}));
    EXPECT_EQ(open.invitees, m.invitees);
    EXPECT_EQ(open.dictionary, prefs.words);
    EXPECT_EQ(open.options.notes_template, NotesTemplate::Concise);
    EXPECT_EQ(open.options.live_notes, m.scratchpad);
    EXPECT_EQ(open.options.prior_context, std::nullopt);
    ASSERT_TRUE(open.options.duration);
    EXPECT_DOUBLE_EQ(*open.options.duration, 90.0);

    m.ended_at = time_from_seconds(1'700'000'600.0);
    m.invitees.reset();
    const MeetingNotesInputs ended = meeting_notes_inputs(m, prefs, NotesTemplate::Auto, 1'800'000'000.0);
    EXPECT_DOUBLE_EQ(*ended.options.duration, 600.0);
    EXPECT_TRUE(ended.invitees.empty());
}

// The in-process road on a model that answers "Hello" and ends: a plain
// first line becomes the notes' title.
TEST(MeetingNotes, InProcessRoadWithAModelFile) {
    ASSERT_TRUE(notes_fixture::few_threads);
    MeetingNotesInputs in;
    in.transcript = "[0:01] [Me]: we ship on friday\n[0:03] [Speaker 1]: fine by me";
    const auto notes = write_notes_with_model(notes_fixture::hello_once_model(), in);
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(notes->title, "Hello");

    testkit::TempDir dir;
    testkit::write_file(dir / "broken.gguf", "not a model");
    const auto broken = write_notes_with_model(dir / "broken.gguf", in);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "the notes model: can't load the model");
}

TEST(MeetingNotes, NoWriterAtHandIsNoNotesAndNoError) {
    ASSERT_TRUE(notes_fixture::few_threads);
    Support s;
    MeetingNotesInputs in;
    in.transcript = "[0:01] [Me]: hello";
    const auto notes = write_meeting_notes(s.models, NotesTier::fast, std::nullopt, in);
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(*notes, std::nullopt);
}

}  // namespace
