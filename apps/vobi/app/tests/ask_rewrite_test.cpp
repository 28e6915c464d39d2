#include "vobi-app/ask_rewrite.hpp"

#include "meeting_notes_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vobi;
using namespace vobi::app;
using notes_fixture::Support;

std::string meeting_bytes(const Support& s, const std::string& id) {
    return testkit::read_file(meeting_dir(s.models.support, id) / "meeting.json");
}

// Every failure that comes before a writer runs, for both commands; the
// meeting on disk stays as it was.
TEST(AskRewrite, FailuresBeforeAnyWriter) {
    ASSERT_TRUE(notes_fixture::few_threads);
    Support s;
    const Meeting talk = s.add_meeting(notes_fixture::turns_of_ten_words(3));
    Meeting silent = s.add_meeting({});
    silent.id = "1700000000000-0000beef";
    silent.notes = Notes{};
    silent.notes->title = "Old notes";
    ASSERT_TRUE(create_meeting(s.models.support, silent));
    Meeting no_turns = silent;
    no_turns.id = "1700000000000-0000cafe";
    no_turns.turns.reset();
    ASSERT_TRUE(create_meeting(s.models.support, no_turns));
    const std::string garbled = "1700000000000-0000dead";
    std::filesystem::create_directories(meeting_dir(s.models.support, garbled));
    testkit::write_file(meeting_dir(s.models.support, garbled) / "meeting.json", "{\"id\": ");
    // A folder whose record names another meeting is not that meeting.
    const std::string other = "1700000000000-0000f00d";
    std::filesystem::create_directories(meeting_dir(s.models.support, other));
    testkit::write_file(meeting_dir(s.models.support, other) / "meeting.json", meeting_bytes(s, talk.id));

    struct Case {
        std::string id;
        std::string error;
    };
    const Case cases[] = {
        {"1700000000000-00000000", "1700000000000-00000000: no meeting.json"},
        {"../Vobi", "../Vobi: no meeting.json"},
        {"", ": no meeting.json"},
        {garbled, garbled + ": no meeting.json"},
        {other, other + ": no meeting.json"},
        {silent.id, "no transcript"},
        {no_turns.id, "no transcript"},
        // Neither a model server nor the tier's model file.
        {talk.id, "notes model not ready"},
    };
    const std::string before = meeting_bytes(s, talk.id);
    for (const Case& c : cases) {
        const auto asked = run_ask_command(s.models, c.id, AskRecipe::Question, "What did we decide?");
        ASSERT_FALSE(asked) << c.id;
        EXPECT_EQ(asked.error(), c.error);
        const auto rewritten = run_rewrite_command(s.models, c.id, NotesTemplate::Concise);
        ASSERT_FALSE(rewritten) << c.id;
        EXPECT_EQ(rewritten.error(), c.error);
    }
    EXPECT_EQ(meeting_bytes(s, talk.id), before);
}

TEST(AskRewrite, InProcessAnswerWithAModelFile) {
    ASSERT_TRUE(notes_fixture::few_threads);
    const std::string transcript = "[0:01] [Me]: we ship on friday\n[0:03] [Speaker 1]: fine by me";
    const auto answer = answer_with_model(notes_fixture::hello_once_model(), AskRecipe::ExecutiveBrief, "",
                                          std::nullopt, transcript, {{"Me", "Bo"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Hello");
    // A model that stops at once gives nothing usable.
    const auto empty = answer_with_model(notes_fixture::steered_model("favour-im-end"), AskRecipe::Question, "Why?",
                                         std::nullopt, transcript, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "The notes model gave no notes");
}

}  // namespace
