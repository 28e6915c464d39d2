/*
 * Tests how speakers get their names: reading the speakers of a transcript, the grammar and prompt
 * for asking the model, the checks on its answer and the whole request. A guess is kept when its
 * evidence stands in the transcript, contains the name, and was said by the speaker or by someone
 * speaking next to them. The request continues the conversation of a notes pass that is still in
 * the model's memory, so that pass has to run first.
 */
#include "vobi-core/notes/notes_naming.hpp"
#include "../src/notes_detail.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "vobi-core/notes/notes_chat.hpp"

namespace {

using namespace vobi;

const bool kFewThreads = [] { return ::setenv("KIT_LLM_THREADS", "2", 0) == 0; }();

// Stand-in for speaker naming's name test in these tests.
bool real_name(std::string_view name) { return name != "unknown" && name != "speaker" && name != "n/a"; }

NameGuess guess(std::string speaker, std::optional<std::string> name, std::string evidence) {
    NameGuess g;
    g.speaker = std::move(speaker);
    g.name = std::move(name);
    g.evidence = std::move(evidence);
    return g;
}

TEST(NotesNaming, LinesAndFolding) {
    // Lines without both a time and a label are skipped, and the carriage return is not part of
    // the text. The label ends at the first "]: ", so a second one stays in what was said.
    EXPECT_EQ(transcript_line_speakers("[0:01] [Speaker 1]: hi there\r\nno markers\n[0:02] [Me]: ok]: x\n[x]: y"),
              (std::vector<TranscriptLinePair>{{"Speaker 1", "hi there"}, {"Me", "ok]: x"}}));
    // Runs of white space become one space, the ends are trimmed, and letters beyond ASCII are
    // lowered too.
    EXPECT_EQ(fold_words("  Hello\t  ÉCOLE \n"), "hello école");
    // Two guesses are the same only if speaker, name and evidence all agree; a missing name
    // differs from any given one.
    EXPECT_TRUE(contains_name_guess({guess("Speaker 1", "Ana", "e")}, guess("Speaker 1", "Ana", "e")));
    EXPECT_FALSE(contains_name_guess({guess("Speaker 1", "Ana", "e")}, guess("Speaker 1", std::nullopt, "e")));
    EXPECT_FALSE(contains_name_guess({guess("Speaker 1", "Ana", "e")}, guess("Speaker 1", "Ana", "f")));
}

TEST(NotesNaming, GrammarAndPrompts) {
    // Labels become quoted literals in the grammar. The quote and backslash in the second label
    // are left out, as they would end or change the literal.
    EXPECT_EQ(names_grammar({"Speaker 1", "An\"a\\"}),
              "root ::= \"[\" ws ( guess ( \",\" ws guess )* )? ws \"]\"\n"
              "guess ::= \"{\" ws \"\\\"speaker\\\":\" ws speaker \",\" ws \"\\\"name\\\":\" ws ( string | \"null\" ) "
              "\",\" ws \"\\\"evidence\\\":\" ws string ws \"}\"\n"
              "speaker ::= \"\\\"Speaker 1\\\"\" | \"\\\"Ana\\\"\"\n"
              "string ::= \"\\\"\" char* \"\\\"\"\n"
              "char ::= [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ( [\"\\\\/bfnrt] | \"u\" [0-9a-fA-F] [0-9a-fA-F] "
              "[0-9a-fA-F] [0-9a-fA-F] )\n"
              "ws ::= [ \\t\\n]{0,8}\n");
    // With no template, or one of unknown form, there is no prompt, since the marks that separate
    // the turns are not known.
    EXPECT_EQ(naming_prompt(std::nullopt), std::nullopt);
    EXPECT_EQ(naming_prompt("{{ bos }}"), std::nullopt);
    const auto chatml = naming_prompt("<|im_start|>");
    ASSERT_TRUE(chatml);
    // Starts by closing the assistant's turn, because the question follows directly on the notes
    // the model has just written.
    EXPECT_TRUE(chatml->starts_with("<|im_end|>\n<|im_start|>user\n"));
    EXPECT_TRUE(chatml->ends_with("<|im_end|>\n<|im_start|>assistant\n"));
    EXPECT_TRUE(
        naming_prompt("enable_thinking <|im_start|>")->ends_with("<|im_start|>assistant\n<think>\n\n</think>\n\n"));
    // This template holds the marks of both forms, and the turn form wins.
    const auto turn = naming_prompt("<|turn>model <|im_start|>");
    ASSERT_TRUE(turn);
    EXPECT_TRUE(turn->starts_with("<turn|>\n<|turn>user\n"));
    EXPECT_TRUE(turn->ends_with("<turn|>\n<|turn>model\n"));
}

TEST(NotesNaming, GuessChecks) {
    // The uneven spaces in "hello   Carl" are deliberate: evidence is compared after folding, so
    // "hello Carl" still finds the line.
    const std::string transcript =
        "[0:01] [Speaker 2]: I'm Anna, I run the design team\n"
        "[0:02] [Speaker 1]: Thanks Anna\n"
        "[0:03] [Speaker 3]: Hi Bob\n"
        "[0:04] [Speaker 1]: hello   Carl\n"
        "[0:05] [Speaker 1]: Hi Dana\n"
        "[0:06] [Speaker 3]: yes";
    struct Case {
        const char* answer;
        // Empty when the answer must yield no guess at all.
        std::vector<NameGuess> kept;
    };
    const Case cases[] = {
        {R"([{"speaker":"Speaker 2","name":"Anna","evidence":"I'm Anna, I run the design team"}])",
         {guess("Speaker 2", "Anna", "I'm Anna, I run the design team")}},
        // Said by Speaker 1 right after Speaker 2.
        {R"([{"speaker":"Speaker 2","name":"Anna","evidence":"Thanks Anna"}])",
         {guess("Speaker 2", "Anna", "Thanks Anna")}},
        // Said by Speaker 3, whose nearest other speaker before is Speaker 1.
        {R"([{"speaker":"Speaker 1","name":"Bob","evidence":"Hi Bob"}])", {guess("Speaker 1", "Bob", "Hi Bob")}},
        // Same-speaker lines are skipped: Speaker 1's second line has Speaker 3 around it.
        {R"([{"speaker":"Speaker 2","name":"Dana","evidence":"Hi Dana"}])", {}},
        {R"([{"speaker":"Speaker 3","name":"Dana","evidence":"hi   DANA"}])",
         {guess("Speaker 3", "Dana", "hi   DANA")}},
        {R"([{"speaker":"Speaker 3","name":"Carl","evidence":"hello Carl"}])",
         {guess("Speaker 3", "Carl", "hello Carl")}},
        {R"([{"speaker":"Speaker 2","name":"Anna","evidence":"I run the design team"}])", {}},
        {R"([{"speaker":"Speaker 2","name":"Anna","evidence":""}])", {}},
        {R"([{"speaker":"Speaker 2","name":"Anna"}])", {}},
        {R"([{"speaker":"Speaker 2","name":null,"evidence":"Thanks Anna"}])", {}},
        {R"([{"speaker":"Speaker 2","name":"unknown","evidence":"unknown"}])", {}},
        {R"([{"speaker":"Me","name":"Anna","evidence":"Thanks Anna"}])", {}},
        {R"([{"speaker":"Speaker 2","name":"Anna","evidence":"Thanks Anna"},
             {"speaker":"Speaker 2","name":"Anna","evidence":"Thanks Anna"},
             {"speaker":"Speaker 2","name":"Anna","evidence":"I'm Anna"}])",
         {guess("Speaker 2", "Anna", "Thanks Anna"), guess("Speaker 2", "Anna", "I'm Anna")}},
        {R"({"speaker":"Speaker 2"})", {}},
        {R"([{"speaker":"Speaker 2","name":"Anna","evidence":"Thanks Anna"})", {}},
        {"", {}},
    };
    // A kept guess has the model's own spelling, as "hi   DANA" shows, not that of the transcript.
    // Exact repeats are kept once, but the same name with other evidence stays as a second guess.
    // An answer that can't be read gives an empty list instead of an error.
    for (const Case& c : cases) EXPECT_EQ(check_name_guesses(c.answer, transcript, real_name), c.kept) << c.answer;
}

TEST(NotesNaming, RealSessionUnderTheGrammar) {
    ASSERT_TRUE(kFewThreads);
    auto llm = load_notes_llm(testkit::test_models_dir() / "tiny-qwen2.gguf", 8192, false);
    ASSERT_TRUE(llm) << llm.error().text();
    const std::string transcript = "[0:01] [Speaker 1]: I'm Anna\n[0:02] [Me]: hi Anna\n[0:03] [Speaker 2]: ok";
    const auto prompt = chat_prompt_tokens(llm->model(), PromptPair{"Write notes.", transcript});
    NotesProgress progress{0, 1, 0};
    const auto pass = run_generation_pass(*llm, prompt, 8, kit::llm::kNotesSampling, progress, NeverCancel{});
    ASSERT_TRUE(pass) << pass.error().text();
    // The naming request adds to the same progress, so the tokens of the notes pass are set aside
    // for the comparison below.
    const std::uint64_t before = progress.tokens;
    std::uint64_t calls = 0;
    const auto names = name_speakers_with_model(
        llm->context(), llm->model(), transcript, prompt.size(), pass->tokens, progress,
        [&](const NotesProgress&) { return ++calls > 0; }, real_name);
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_GT(calls, 0u);
    // Each counted token gives exactly one call of the hook.
    EXPECT_EQ(progress.tokens, before + calls);
    // "Me" is the user and is not offered as a speaker to name. With an empty list the loop checks
    // nothing, which is a valid outcome for so small a model.
    for (const NameGuess& g : *names) EXPECT_TRUE(g.speaker == "Speaker 1" || g.speaker == "Speaker 2");

    // A stop asked by the hook ends the request (after a fresh notes pass:
    // the memory still holds the first request).
    ASSERT_TRUE(run_generation_pass(*llm, prompt, 8, kit::llm::kNotesSampling, progress, NeverCancel{}));
    // The tokens of the first pass still describe the memory here: sampling is seeded, so the
    // repeated pass wrote the same ones.
    const auto stopped = name_speakers_with_model(
        llm->context(), llm->model(), transcript, prompt.size(), pass->tokens, progress,
        [](const NotesProgress&) { return false; }, real_name);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), NotesError::stopped());

    // Only the user, or no room left: nothing asked.
    bool asked = false;
    // Would let the run go on, so a request made by mistake shows up in the flag.
    auto never = [&](const NotesProgress&) { return asked = true; };
    EXPECT_EQ(name_speakers_with_model(llm->context(), llm->model(), "[0:01] [Me]: hi", prompt.size(), pass->tokens,
                                       progress, never, real_name),
              (std::vector<NameGuess>{}));
    // Pretends that the prompt fills all but 800 places of the context. That is too little for the
    // request, which then gives an empty list and no error, so the notes can go on without names.
    EXPECT_EQ(name_speakers_with_model(llm->context(), llm->model(), transcript, 8192 - 800, pass->tokens, progress,
                                       never, real_name),
              (std::vector<NameGuess>{}));
    EXPECT_FALSE(asked);
}

}  // namespace
