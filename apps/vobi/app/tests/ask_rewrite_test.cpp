#include "vobi-app/processing/ask_rewrite.hpp"

#include "meeting_notes_fixture.hpp"
#include "vobi-app/processing/meeting_notes.hpp"

#include <vobi-core/records/prefs.hpp>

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
        {"../x\ny", "../x\\x0ay: no meeting.json"},  // one line on stderr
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

// --- With a model server on loopback --------------------------------------------

// The answer comes from the server with the ask settings (the prompt cache on,
// unlike the notes requests), its reasoning removed; the meeting is untouched.
TEST(AskRewriteServer, AskAnswersFromTheServer) {
    Support s;
    Meeting m = s.add_meeting(notes_fixture::turns_of_ten_words(4));
    m.voices = std::vector<Voice>{{"Speaker 1", "Ana", {}, {}, {}, {}}};
    m.notes = Notes{};
    m.notes->title = "Launch";
    m.notes->decisions = {"Ship on Friday"};
    ASSERT_TRUE(save_meeting(s.models.support, m));
    testkit::HttpServer http([](const testkit::HttpRequest&) {
        return notes_fixture::chat_reply("<think>the call was short</think>We ship on Friday.");
    });
    const notes_fixture::ScopedEnv url("TARNWICK_SERVE_URL", http.base_url());
    const std::string before = meeting_bytes(s, m.id);
    const auto answer = run_ask_command(s.models, m.id, AskRecipe::Question, "  What did we decide?  ");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "We ship on Friday.");
    EXPECT_EQ(meeting_bytes(s, m.id), before);

    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("X-Tarnwick-Timeout-Ms"), "60000");
    EXPECT_EQ(requests[0].header("X-Tarnwick-Ctx-Size"), "32768");
    EXPECT_EQ(requests[0].header("X-Tarnwick-Cache-Prompt"), "true");
    const nlohmann::json body = notes_fixture::sent(requests[0]).body;
    EXPECT_EQ(body["model"], "local/llm.fast");
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 1536);
    EXPECT_EQ(body["cache_prompt"], true);
    EXPECT_EQ(body["chat_template_kwargs"], (nlohmann::json{{"enable_thinking", false}}));
    // The prompt of the whole call: its speaker names, its notes and the
    // question trimmed.
    const MeetingNotesInputs in = meeting_notes_inputs(m, default_prefs(), NotesTemplate::Auto, 0);
    const PromptPair prompt =
        ask_prompt(AskRecipe::Question, "What did we decide?", m.notes, in.transcript, in.speaker_names);
    EXPECT_EQ(body["messages"], (nlohmann::json::array({{{"role", "system"}, {"content", prompt.system}},
                                                        {{"role", "user"}, {"content", prompt.user}}})));
    const std::string user = body["messages"][1]["content"];
    EXPECT_NE(user.find("Existing meeting notes:"), std::string::npos) << user;
    EXPECT_NE(user.find("Ana"), std::string::npos) << user;
}

// Failed and empty answers move on to the next name; when neither name
// answers and the tier's model is not on disk, the model is not ready.
TEST(AskRewriteServer, AskWithoutAnAnswerFromEitherName) {
    Support s;
    Meeting m = s.add_meeting(notes_fixture::turns_of_ten_words(4));
    int calls = 0;
    testkit::HttpServer http([&](const testkit::HttpRequest&) {
        return ++calls == 1 ? notes_fixture::chat_reply("", 500) : notes_fixture::chat_reply("<think>only</think>");
    });
    const notes_fixture::ScopedEnv url("TARNWICK_SERVE_URL", http.base_url());
    const auto answer = run_ask_command(s.models, m.id, AskRecipe::FollowUpEmail, "");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "notes model not ready");
    EXPECT_EQ(notes_fixture::models_asked(http), (std::vector<std::string>{"local/llm.fast", "gemma-4-e4b-it-gguf"}));
}

// The server writes the notes while the tier's model is not on disk; the
// record keeps everything else, including an edit saved while the notes
// were being written.
TEST(AskRewriteServer, RewriteSavesOnlyItsOwnFields) {
    Support s;
    Meeting m = s.add_meeting(notes_fixture::turns_of_ten_words(4));
    m.voices = std::vector<Voice>{{"Speaker 1", "Ana", {}, {}, {}, {}}};
    m.notes = Notes{};
    m.notes->title = "Old notes";
    m.notes_template = "concise";
    m.timings = std::map<std::string, double>{{"words", 1.5}};
    ASSERT_TRUE(save_meeting(s.models.support, m));
    Prefs prefs = default_prefs();
    prefs.notes_model = NotesTier::balanced;
    prefs.memory = false;
    testkit::write_file(s.models.support / "settings.json", write_prefs(prefs));
    const MeetingNotesInputs asked = meeting_notes_inputs(m, prefs, NotesTemplate::OneOnOne, 0);

    testkit::HttpServer http([&](const testkit::HttpRequest&) {
        // The window saves an edit while the notes are being written.
        Meeting edited = *load_meeting(s.models.support, m.id);
        edited.scratchpad = "typed meanwhile";
        (void)save_meeting(s.models.support, edited);
        return notes_fixture::chat_reply(notes_fixture::good_notes);
    });
    const notes_fixture::ScopedEnv url("TARNWICK_SERVE_URL", http.base_url());
    const auto rewritten = run_rewrite_command(s.models, m.id, NotesTemplate::OneOnOne);
    ASSERT_TRUE(rewritten) << rewritten.error();

    const std::optional<Meeting> after = load_meeting(s.models.support, m.id);
    ASSERT_TRUE(after);
    ASSERT_TRUE(after->notes);
    EXPECT_EQ(after->notes->title, "Launch plan");
    EXPECT_EQ(after->notes_template, "one_on_one");
    EXPECT_EQ(after->model, "balanced");
    EXPECT_EQ(after->scratchpad, "typed meanwhile");
    EXPECT_EQ(after->status, MeetingStatus::ready);
    EXPECT_EQ(after->turns, m.turns);
    EXPECT_EQ(after->voices, m.voices);
    EXPECT_EQ(after->timings, m.timings);
    // The one-on-one template reached the prompt, and memory off left the index alone.
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 1u);
    const nlohmann::json body = notes_fixture::sent(requests[0]).body;
    EXPECT_EQ(body["model"], "local/llm.balanced");
    const PromptPair prompt = final_notes_prompt(asked.transcript, std::nullopt, asked.speaker_names, asked.invitees,
                                                 asked.dictionary, asked.options);
    EXPECT_EQ(body["messages"][0]["content"], prompt.system);
    EXPECT_EQ(body["messages"][1]["content"], prompt.user);
    EXPECT_FALSE(std::filesystem::exists(s.models.support / "memory" / "index.sqlite"));
}

// An index that cannot be opened does not undo the saved notes.
TEST(AskRewriteServer, RewriteSucceedsPastABrokenIndex) {
    Support s;
    Meeting m = s.add_meeting(notes_fixture::turns_of_ten_words(4));
    std::filesystem::create_directories(s.models.support / "memory");
    testkit::write_file(s.models.support / "memory" / "index.sqlite", "this is not a database");
    testkit::HttpServer http(
        [](const testkit::HttpRequest&) { return notes_fixture::chat_reply(notes_fixture::good_notes); });
    const notes_fixture::ScopedEnv url("TARNWICK_SERVE_URL", http.base_url());
    const auto rewritten = run_rewrite_command(s.models, m.id, static_cast<NotesTemplate>(0));
    ASSERT_TRUE(rewritten) << rewritten.error();
    const std::optional<Meeting> after = load_meeting(s.models.support, m.id);
    ASSERT_TRUE(after && after->notes);
    EXPECT_EQ(after->notes->title, "Launch plan");
    EXPECT_EQ(after->notes_template, "auto");
    EXPECT_EQ(after->model, "fast");
}

// A record that no longer reads when the notes are done is replaced by the
// one read at the start; a meeting deleted meanwhile is not brought back.
TEST(AskRewriteServer, RewriteWhenTheRecordChangedUnderIt) {
    Support s;
    const Meeting garbled = s.add_meeting(notes_fixture::turns_of_ten_words(4));
    Meeting deleted = garbled;
    deleted.id = "1700000000000-0000d0d0";
    ASSERT_TRUE(create_meeting(s.models.support, deleted));
    std::string target;
    testkit::HttpServer http([&](const testkit::HttpRequest&) {
        if (target == garbled.id)
            testkit::write_file(meeting_dir(s.models.support, target) / "meeting.json", "{");
        else
            std::filesystem::remove_all(meeting_dir(s.models.support, target));
        return notes_fixture::chat_reply(notes_fixture::good_notes);
    });
    const notes_fixture::ScopedEnv url("TARNWICK_SERVE_URL", http.base_url());

    target = garbled.id;
    ASSERT_TRUE(run_rewrite_command(s.models, garbled.id, NotesTemplate::Concise));
    const std::optional<Meeting> restored = load_meeting(s.models.support, garbled.id);
    ASSERT_TRUE(restored && restored->notes);
    EXPECT_EQ(restored->notes->title, "Launch plan");
    EXPECT_EQ(restored->turns, garbled.turns);

    target = deleted.id;
    const auto gone = run_rewrite_command(s.models, deleted.id, NotesTemplate::Concise);
    ASSERT_FALSE(gone);
    EXPECT_FALSE(gone.error().empty());
    EXPECT_FALSE(std::filesystem::exists(meeting_dir(s.models.support, deleted.id)));
}

// Answers of reasoning only under both names fall through to the model on
// disk; without a server named, the running one is never contacted.
TEST(AskRewriteServer, AskFallsThroughToTheModelOnDisk) {
    Support s;
    notes_fixture::install_fast_model(s, notes_fixture::hello_once_model());
    Meeting m = s.add_meeting(notes_fixture::turns_of_ten_words(4));
    testkit::HttpServer http([](const testkit::HttpRequest&) { return notes_fixture::chat_reply("<think>x</think>"); });
    {
        const notes_fixture::ScopedEnv url("TARNWICK_SERVE_URL", http.base_url());
        const auto answer = run_ask_command(s.models, m.id, AskRecipe::RisksAndQuestions, "");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, "Hello");
        EXPECT_EQ(notes_fixture::models_asked(http),
                  (std::vector<std::string>{"gemma-4-e4b-it-gguf", "local/llm.fast"}));
    }
    const auto answer = run_ask_command(s.models, m.id, AskRecipe::Question, "Who spoke?");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Hello");
    EXPECT_EQ(http.requests().size(), 2u);
}

// In process: the notes are saved with the template and tier words; a model
// file that does not load leaves the meeting as it was.
TEST(AskRewrite, RewriteInProcess) {
    Support s;
    notes_fixture::install_fast_model(s, notes_fixture::hello_once_model());
    Meeting m = s.add_meeting(notes_fixture::turns_of_ten_words(4));
    ASSERT_TRUE(run_rewrite_command(s.models, m.id, NotesTemplate::Deal));
    const std::optional<Meeting> after = load_meeting(s.models.support, m.id);
    ASSERT_TRUE(after && after->notes);
    EXPECT_EQ(after->notes->title, "Hello");
    EXPECT_EQ(after->notes_template, "deal");
    EXPECT_EQ(after->model, "fast");
    EXPECT_EQ(after->turns, m.turns);
    EXPECT_EQ(after->status, MeetingStatus::ready);

    const std::string saved = meeting_bytes(s, m.id);
    testkit::TempDir junk;
    testkit::write_file(junk / "junk.gguf", std::string(4096, 'x'));
    notes_fixture::install_fast_model(s, junk / "junk.gguf");
    const auto broken = run_rewrite_command(s.models, m.id, NotesTemplate::Concise);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "the notes model: can't load the model");
    const auto asked = run_ask_command(s.models, m.id, AskRecipe::Question, "Why?");
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), "the notes model: can't load the model");
    EXPECT_EQ(meeting_bytes(s, m.id), saved);
}

}  // namespace
