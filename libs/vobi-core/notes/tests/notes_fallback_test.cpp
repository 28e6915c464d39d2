/*
 * Tests the fallback notes writer, from its text helpers up to whole runs on small local models.
 * The parsing and prompt tests need no model. Two tests load one: the first checks that the
 * grammar and the JSON reader accept the same answers and that a hook can stop a run, the second
 * that a long transcript is split into passes and merged. In both runs the progress hook is also
 * the test's record of what happened.
 */
#include "vobi-core/notes/notes_fallback.hpp"
#include "../src/notes_detail.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <kit-llm/sampler.hpp>
#include <llama.h>
#include <testkit/testkit.hpp>

namespace {

using namespace vobi;

// Set while the globals are initialised, so before any test loads a model. The last argument, 0,
// keeps a value that the environment already has, and setenv still returns 0 then.
const bool kFewThreads = [] { return ::setenv("KIT_LLM_THREADS", "2", 0) == 0; }();

// Throws on failure because a fatal gtest assertion can't be used in a function that returns a
// value; gtest reports the exception as a failure of the running test.
NotesLlm load(const char* file) {
    auto llm = load_notes_llm(testkit::test_models_dir() / file, 8192, false);
    if (!llm) throw std::runtime_error(llm.error().text());
    return std::move(*llm);
}

TEST(NotesFallback, RawAnswers) {
    const auto raw = parse_raw_notes(
        R"({"title":"T","summary":["s"],"decisions":[],"actions":[{"task":"Do","owner":"[Me]","said":"we do it","done":true}],"names":[{"speaker":"Speaker 1","name":null,"evidence":"e"}]})");
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(raw->title, "T");
    ASSERT_EQ(raw->actions.size(), 1u);
    EXPECT_EQ(raw->actions[0].said, "we do it");
    ASSERT_EQ(raw->names.size(), 1u);
    EXPECT_EQ(raw->names[0].name, std::nullopt);
    // A missing key, a repeated key, a value of the wrong type and text that is not JSON each
    // refuse the whole answer; no partly filled notes come back.
    EXPECT_FALSE(parse_raw_notes(R"({"title":"T","summary":[],"decisions":[],"actions":[]})"));
    EXPECT_FALSE(parse_raw_notes(R"({"title":"T","title":"U","summary":[],"decisions":[],"actions":[],"names":[]})"));
    EXPECT_FALSE(parse_raw_notes(R"({"title":1,"summary":[],"decisions":[],"actions":[],"names":[]})"));
    EXPECT_FALSE(parse_raw_notes("not json"));
}

TEST(NotesFallback, TextTests) {
    for (const char* p : {"", " - ", "N/A", "None...", "null", "NOTHING"}) EXPECT_TRUE(is_placeholder_text(p)) << p;
    for (const char* p : {"no", "nil", "tbd"}) EXPECT_FALSE(is_placeholder_text(p)) << p;
    // Both the curly and the straight apostrophe vanish inside a word instead of splitting it, so
    // a quote matches however its apostrophes were typed.
    EXPECT_EQ(lowercase_words("Don’t STOP, it's 42!"), (std::vector<std::string>{"dont", "stop", "its", "42"}));
    EXPECT_EQ(strip_label_brackets(" [ Speaker 1 ] "), "Speaker 1");
    // Brackets inside the text mean this is not one bracketed label, and the input comes back
    // untouched, outer spaces included.
    EXPECT_EQ(strip_label_brackets(" [a][b] "), " [a][b] ");
    EXPECT_EQ(strip_label_brackets("[]"), "");
    const std::string text = "[0:01] [Me]: we will ship\n[0:02] [Speaker 1]: on friday\n[0:03] x\n[0:04] the docs";
    // This quote runs over a line end, with the time and label of the second line between "ship"
    // and "on", so those can't count as words of the text.
    EXPECT_TRUE(quote_in_text("we will ship on friday", text));
    EXPECT_TRUE(quote_in_text("ship on friday", text));
    EXPECT_FALSE(quote_in_text("we ship the docs", text));  // three lines apart
    // A quote without any word is refused rather than found everywhere.
    EXPECT_FALSE(quote_in_text("...", text));
    EXPECT_TRUE(speaker_label_before("Me", "Speaker 1"));
    // Compared as numbers, 2 comes before 10; by bytes "Speaker 10" would come first.
    EXPECT_TRUE(speaker_label_before("Speaker 2", "Speaker 10"));
    EXPECT_TRUE(speaker_label_before("Speaker 10", "Anna"));
    // Equal labels give false, as a sort needs from its comparison.
    EXPECT_FALSE(speaker_label_before("Anna", "Anna"));
}

// The known names follow the speaker-label order of the naming rules: "Me",
// then "Speaker" labels by their number (a "+" before it read as the number
// alone), then the other labels by their bytes.
TEST(NotesFallback, KnownNamesFollowTheSpeakerLabelOrder) {
    struct Case {
        NamesByLabel speakers;
        const char* line;
    };
    // By bytes "+" comes before the digits, so plain string order would put "Speaker +3" ahead of
    // "Speaker 2" in the first case. "Speaker +" has no number, so it falls among the other labels
    // and follows "Speaker 1".
    const Case cases[] = {
        {{{"Speaker 10", "Zed"}, {"Speaker +3", "Cy"}, {"Speaker 2", "Bo"}},
         "Known names: [Speaker 2] is Bo; [Speaker +3] is Cy; [Speaker 10] is Zed\n"},
        {{{"Speaker +10", "Zed"}, {"Speaker 9", "Ida"}, {"Me", "Ann"}},
         "Known names: [Me] is Ann; [Speaker 9] is Ida; [Speaker +10] is Zed\n"},
        {{{"Speaker +", "Plus"}, {"Speaker 1", "One"}, {"Speaker x", "Ex"}},
         "Known names: [Speaker 1] is One; [Speaker +] is Plus; [Speaker x] is Ex\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pass_user_text("T", c.speakers, {}, {}), std::string(c.line) + "Transcript:\nT") << c.line;
    }
}

TEST(NotesFallback, UserTextAndCarriedTail) {
    // Names are trimmed, and an entry whose name equals its label, like "Me" here, tells the model
    // nothing and is left out.
    EXPECT_EQ(pass_user_text("T", {{"Speaker 10", "Zed"}, {"Speaker 2", " Bo "}, {"Me", "Me"}, {"Ana", "Ann"}}, {"a@x"},
                             {"Vobi"}),
              "Invited (from the calendar): a@x\nDictionary: Vobi\n"
              "Known names: [Speaker 2] is Bo; [Speaker 10] is Zed; [Ana] is Ann\nTranscript:\nT");
    // Each empty list drops its whole line, heading included.
    EXPECT_EQ(pass_user_text("T", {}, {}, {}), "Transcript:\nT");
    const std::string transcript = "[3:09] [Me]: ok\n[3:10] [Speaker 2]: we ship on Friday. Then the docs follow";
    const std::size_t at = transcript.find("follow");
    // A pass that starts in the middle of a line gets that line's time and label again, plus the
    // text back to the start of the sentence. Without them the model would see words with no
    // speaker.
    EXPECT_EQ(pass_text_of(transcript, at, "follow"), "[3:10] [Speaker 2]: Then the docs follow");
    // At the start of a line there is nothing to carry, so the pass text stays as it is.
    EXPECT_EQ(pass_text_of(transcript, 0, "[3:09]"), "[3:09]");
    EXPECT_EQ(pass_text_of(transcript, transcript.find("[3:10]"), "[3:10] x"), "[3:10] x");
    EXPECT_EQ(pass_text_of(transcript, 3, ":09]"), ":09]");  // inside the time, not the spoken text
    // With no sentence end among the 600 letters, the carried text is cut to the 512 bytes nearest
    // the pass.
    std::string long_line = "[0:01] [Me]: " + std::string(600, 'a') + "tail";
    const std::string carried = pass_text_of(long_line, long_line.find("tail"), "tail");
    EXPECT_EQ(carried, "[0:01] [Me]: " + std::string(512, 'a') + "tail");
}

TEST(NotesFallback, PassAnswers) {
    const std::string pass = "[0:01] [Me]: we will send the deck tomorrow";
    const auto notes = parse_pass_answer(
        R"({"title":"T","summary":["s"],"decisions":["d"],"actions":[
            {"task":"Send the deck","owner":"[Me]","said":"we will send the deck"},
            {"task":"send the deck ","owner":"Me"},
            {"task":"Invented","owner":"Me","said":"nobody said this at all"},
            {"task":"none","owner":"Me"},
            {"task":"none","owner":"Me","said":"we will send the deck"}],
            "names":[{"speaker":"[Speaker 1]","name":"Ana","evidence":"hi Ana"}]})",
        pass);
    ASSERT_TRUE(notes);
    // Two of the five actions stay. A quote found in the pass text keeps even the task "none",
    // while the same task without a quote is dropped, and so is the action whose quote is not in
    // the text. "send the deck " differs from the first task only by case and a trailing space and
    // does not stay either.
    ASSERT_EQ(notes->actions.size(), 2u);
    EXPECT_EQ(notes->actions[0].owner, "Me");
    EXPECT_EQ(notes->actions[1].task, "none");
    ASSERT_TRUE(notes->names);
    EXPECT_EQ((*notes->names)[0].speaker, "Speaker 1");
    // The loose reader gets no pass text, so it keeps a quote it can't look up; an action whose
    // quote is only spaces is still dropped.
    const auto loose = parse_pass_answer_loose(
        R"({"title":"","summary":[],"decisions":[],"actions":[{"task":"Invented","owner":"Me","said":"not here"},{"task":"x","owner":"Me","said":"  "}],"names":[]})");
    ASSERT_TRUE(loose);
    ASSERT_EQ(loose->actions.size(), 1u);
    EXPECT_EQ(loose->actions[0].task, "Invented");
}

// Feeds a text's tokens to a grammar chain; llama.cpp throws on a token the
// grammar does not allow.
bool grammar_takes(const NotesLlm& llm, std::string_view text) {
    // Each text gets a new sampler, since accepting tokens moves the grammar's state forward.
    auto sampler = kit::llm::llm_grammar_sampler(llm.model(), notes_grammar(), "root");
    if (!sampler) return false;
    try {
        for (kit::llm::Token token : kit::llm::llm_tokenize(llm.model(), text, false, false))
            llama_sampler_accept(sampler->raw(), token);
    } catch (const std::exception&) {
        return false;
    }
    // No end token is fed, so true means that the grammar allows the text this far, not that the
    // answer is complete. The refused texts below can therefore be mere beginnings.
    return true;
}

TEST(NotesFallback, GrammarAndRawAnswersAgree) {
    ASSERT_TRUE(kFewThreads);
    NotesLlm llm = load("tiny-qwen2.gguf");
    EXPECT_TRUE(notes_grammar().starts_with("root ::= "));
    const char* answers[] = {
        R"({"title":"","summary":[],"decisions":[],"actions":[],"names":[]})",
        "{ \"title\": \"Plan \\u00e9t\\u00E9 \\\"Q3\\\"\",\n \"summary\": [\"a\", \"b\\n\"],\t\"decisions\": "
        "[\"Ship\"],"
        " \"actions\": [{\"task\": \"Send\", \"owner\": \"[Me]\", \"said\": \"we send\", \"done\": false},"
        " {\"task\": \"Call\", \"owner\": \"Ana\", \"done\": true}, {\"task\": \"x\", \"owner\": \"y\"}],"
        " \"names\": [{\"speaker\": \"Speaker 1\", \"name\": null, \"evidence\": \"\"},"
        " {\"speaker\": \"Speaker 2\", \"name\": \"Bo\", \"evidence\": \"I'm Bo\"}]}",
    };
    for (const char* answer : answers) {
        EXPECT_TRUE(grammar_takes(llm, answer)) << answer;
        EXPECT_TRUE(parse_raw_notes(answer)) << answer;
    }
    // What the reader refuses, the grammar does not allow either.
    for (const char* refused :
         {R"({"title":"T","title":"U")", R"({"title":"\ud800")", R"({"names":[])", R"({"title":1)"})
        EXPECT_FALSE(grammar_takes(llm, refused)) << refused;

    // A real pass under the grammar and the whole chain, stopped early.
    std::uint64_t calls = 0;
    const auto stopped = write_fallback_notes(llm, "[0:01] [Me]: we ship on Friday\n[0:02] [Speaker 1]: yes", {}, {},
                                              {}, [&](const NotesProgress& p) {
                                                  EXPECT_EQ(p.steps, 1u);
                                                  // The 40th call is the first to return false, and
                                                  // the count below shows that no call follows it.
                                                  return ++calls < 40;
                                              });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), NotesError::stopped());
    EXPECT_EQ(calls, 40u);
}

}  // namespace

// A transcript longer than one pass goes through every pass to one set of
// merged notes. The model closes every string, list and object as soon as
// the grammar lets it, so each pass answers the emptiest notes there are.
TEST(NotesFallback, ALongTranscriptIsWrittenInPassesAndMerged) {
    ASSERT_TRUE(kFewThreads);
    // The 8192 tokens of context leave each pass about 4000 of transcript:
    // 500 lines of about 20 take three passes.
    NotesLlm llm = load("kit-llm/rank-close.gguf");
    std::string transcript;
    // The seconds run from 10 to 59, so they stay at two digits, and the speaker changes with each
    // line.
    for (int i = 0; i < 500; ++i)
        transcript += "[0:" + std::to_string(10 + i % 50) + "] [Speaker " + std::to_string(1 + i % 3) +
                      "]: we talked about the budget and the plan for next week\n";
    std::vector<NotesProgress> seen;
    const auto notes = write_fallback_notes(llm, transcript, {}, {}, {}, [&](const NotesProgress& p) {
        seen.push_back(p);
        return true;
    });
    ASSERT_TRUE(notes) << notes.error().text();
    ASSERT_FALSE(seen.empty());
    const std::uint64_t passes = seen.front().steps;
    EXPECT_GE(passes, 3u);
    // Every pass reported, in order, each counting on from the tokens before.
    std::vector<std::uint64_t> steps;
    for (const NotesProgress& p : seen) {
        EXPECT_EQ(p.steps, passes);
        // Runs of the same step shrink to one entry: 0, 0, 1, 1, 2 becomes 0, 1, 2. A skipped
        // step, or one reported again later, would make the list differ from the plain count
        // below.
        if (steps.empty() || steps.back() != p.step) steps.push_back(p.step);
    }
    std::vector<std::uint64_t> every(passes);
    for (std::uint64_t k = 0; k < passes; ++k) every[k] = k;
    EXPECT_EQ(steps, every);
    EXPECT_GT(seen.back().tokens, 0u);
    // Every pass answers one empty summary line and one empty decision; the
    // merge keeps each once, and the empty lists of the rest.
    EXPECT_EQ(*notes, (Notes{.decisions = {""}, .names = std::vector<NameGuess>{}, .summary = {""}}));
}
