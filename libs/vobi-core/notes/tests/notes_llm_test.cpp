/*
 * Tests loading a notes model, running one generation pass, building chat prompts and answering
 * questions. The steered models have a fixed next token, so counts, progress reports and stops can
 * be checked exactly; the tiny model serves where a chat template or the sampler's own choices
 * matter. Generation reports through a hook that receives the running progress and ends the run by
 * returning false. A stop, broken sampling and an empty answer come back as separate errors.
 */
#include "vobi-core/notes/notes_llm.hpp"
#include "../src/notes_detail.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "vobi-core/notes/notes_chat.hpp"
#include "vobi-core/notes/notes_questions.hpp"

namespace {

using namespace vobi;
using kit::llm::LlmErrorKind;
using kit::llm::Token;

// The test binaries run side by side and llama.cpp's workers spin while
// they wait: two threads per context keep them from starving each other.
const bool kFewThreads = [] { return ::setenv("KIT_LLM_THREADS", "2", 0) == 0; }();

std::filesystem::path tiny_model() { return testkit::test_models_dir() / "tiny-qwen2.gguf"; }
// Models whose next token is always the same (built with kit-llm's tests).
std::filesystem::path steered(const char* name) {
    return testkit::test_models_dir() / "kit-llm" / (std::string(name) + ".gguf");
}

// The default of 8192 is the shortest context the loader accepts; the first test below checks both
// ends of the range.
NotesLlm load(const std::filesystem::path& path, std::uint32_t n_ctx = 8192) {
    auto llm = load_notes_llm(path, n_ctx, false);
    if (!llm) throw std::runtime_error("cannot load " + path.string() + ": " + llm.error().text());
    return std::move(*llm);
}

std::vector<Token> prompt_of(const NotesLlm& llm, std::string_view user) {
    return chat_prompt_tokens(llm.model(), PromptPair{"You write notes.", std::string(user)});
}

TEST(NotesLlm, LoadChecksTheContextLengthFirst) {
    ASSERT_TRUE(kFewThreads);
    const std::filesystem::path missing = "/nonexistent/model.gguf";
    // The file does not exist, so getting CantStart and not CantLoad proves that the length is
    // checked before the file is touched. 8191 and 32769 lie just outside the accepted range of
    // 8192 to 32768.
    for (std::uint32_t n : {8191u, 32769u, 0u}) {
        const auto llm = load_notes_llm(missing, n, false);
        ASSERT_FALSE(llm);
        EXPECT_EQ(llm.error().kind, LlmErrorKind::CantStart) << n;
        EXPECT_EQ(NotesError::from_llm(llm.error()).text(), "the notes model: can't start the model");
    }
    const auto absent = load_notes_llm(missing, 8192, false);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, LlmErrorKind::CantLoad);

    NotesLlm small = load(tiny_model(), 8192);
    EXPECT_EQ(small.n_ctx(), 8192u);
    // The batch size follows from the context length: 512 at the shortest context and 2048 at the
    // longest.
    EXPECT_EQ(small.context().n_batch(), 512u);
    NotesLlm large = load(steered("favour-hello"), 32768);
    EXPECT_EQ(large.n_ctx(), 32768u);
    EXPECT_EQ(large.context().n_batch(), 2048u);
}

TEST(NotesLlm, PassCountsReportsAndCaps) {
    NotesLlm llm = load(steered("favour-hello"));
    const std::vector<Token> prompt = prompt_of(llm, "Say hello.");
    std::vector<NotesProgress> seen;
    // Starts as the third of five steps with 10 tokens already counted. The pass adds to that
    // count, so its four tokens report 11 to 14, and step and steps pass through unchanged.
    NotesProgress progress{2, 5, 10};
    const auto out =
        run_generation_pass(llm, prompt, 4, kit::llm::kNotesSampling, progress, [&](const NotesProgress& p) {
            seen.push_back(p);
            return true;
        });
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->tokens.size(), 4u);
    EXPECT_EQ(out->text(), "HelloHelloHelloHello");
    EXPECT_EQ(progress.tokens, 14u);
    EXPECT_EQ(seen, (std::vector<NotesProgress>{{2, 5, 11}, {2, 5, 12}, {2, 5, 13}, {2, 5, 14}}));

    // A second pass starts again from an empty memory and gives the same.
    NotesProgress again{0, 1, 0};
    const auto repeat = run_generation_pass(llm, prompt, 4, kit::llm::kNotesSampling, again, NeverCancel{});
    ASSERT_TRUE(repeat);
    // Tokens left over from the first pass would change the context and could change this result.
    EXPECT_EQ(repeat->tokens, out->tokens);
}

TEST(NotesLlm, HookStopsTheRun) {
    NotesLlm llm = load(steered("favour-hello"));
    int calls = 0;
    NotesProgress progress{0, 1, 0};
    const auto out = run_generation_pass(llm, prompt_of(llm, "x"), 100, kit::llm::kNotesSampling, progress,
                                         [&](const NotesProgress&) { return ++calls < 3; });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), NotesError::stopped());
    EXPECT_EQ(out.error().text(), "The notes were stopped before their end");
    // The third call is the one that returns false. The token is counted before the hook is asked,
    // so the progress also stands at 3.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(progress.tokens, 3u);
}

TEST(NotesLlm, EndOfGenerationAtOnce) {
    NotesLlm llm = load(steered("favour-im-end"));
    // The hook's assignment both records the call and returns true, so it would not stop the run.
    bool called = false;
    NotesProgress progress;
    const auto out = run_generation_pass(llm, prompt_of(llm, "x"), 50, kit::llm::kNotesSampling, progress,
                                         [&](const NotesProgress&) { return called = true; });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->bytes, "");
    ASSERT_EQ(out->tokens.size(), 1u);  // the end token is recorded
    EXPECT_TRUE(llm.model().is_eog(out->tokens[0]));
    EXPECT_FALSE(called);
    // The end token is kept in the tokens but adds no bytes, is not counted and is not reported.
    EXPECT_EQ(progress.tokens, 0u);
}

TEST(NotesLlm, NoRoomLeftGeneratesNothing) {
    NotesLlm llm = load(steered("favour-hello"));
    // Repeats one ordinary token until only 8 places of the context are free. The prompt is not
    // meant to read as a chat, only to have the right length.
    const std::vector<Token> prompt(llm.n_ctx() - 8, prompt_of(llm, "x").back());
    // Eight places stay reserved: with 8192 in all, a prompt of 8184 tokens leaves room for 0 and
    // one of 8183 for 1.
    EXPECT_EQ(output_cap(llm.n_ctx(), prompt.size(), 3072), 0u);
    EXPECT_EQ(output_cap(llm.n_ctx(), prompt.size() - 1, 3072), 1u);
    // A prompt longer than the context gives 0; an unsigned subtraction would wrap round to a huge
    // cap.
    EXPECT_EQ(output_cap(100, 1000, 3072), 0u);
    // Where there is plenty of room, the requested limit is what counts.
    EXPECT_EQ(output_cap(32768, 100, 3072), 3072u);
    NotesProgress progress;
    // Asked for more than fits, the pass still keeps within the context.
    const auto out = run_generation_pass(llm, prompt, 3072, kit::llm::kNotesSampling, progress, NeverCancel{});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(out->tokens.empty());
}

TEST(NotesLlm, BrokenLogitsAreInvalidSampling) {
    NotesLlm llm = load(steered("poison-nan"));
    NotesProgress progress;
    const auto out =
        run_generation_pass(llm, prompt_of(llm, "x"), 5, kit::llm::kNotesSampling, progress, NeverCancel{});
    ASSERT_FALSE(out);
    // The sampling failure has its own kind, while its text starts with the same words as a load
    // failure.
    EXPECT_EQ(out.error().kind, NotesErrorKind::InvalidSampling);
    EXPECT_EQ(out.error().text(), "the notes model: the model produced invalid sampling output");
}

TEST(NotesLlm, NotesSamplerLoop) {
    NotesLlm llm = load(tiny_model());
    const std::vector<Token> prompt = prompt_of(llm, "Write the notes of the call.");
    auto run = [&](std::uint64_t limit, GenerationWatch& watch) {
        // The prompt is decoded from position 0, so the memory must be emptied first. The sampler
        // loop then goes on at the position after the prompt, which is why it is given the
        // prompt's size.
        llm.context().clear_memory();
        EXPECT_TRUE(llm.context().decode(prompt, 0));
        return generate_with_notes_sampler(llm.context(), llm.model(), static_cast<std::uint32_t>(prompt.size()), limit,
                                           watch);
    };
    GenerationWatch idle;
    // Set beforehand so that a write of false would show.
    idle.stopped = true;
    const auto none = run(0, idle);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->tokens.empty());
    EXPECT_TRUE(idle.stopped);  // not written when nothing is sampled

    GenerationWatch first;
    first.step = 3;
    first.steps = 4;
    std::vector<ProgressReport> reports;
    first.keep_going = [&](const ProgressReport& r) {
        reports.push_back(r);
        return true;
    };
    const auto a = run(12, first);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_FALSE(a->tokens.empty());
    EXPECT_LE(a->tokens.size(), 12u);
    const bool ended = llm.model().is_eog(a->tokens.back());
    // The end token is in the list but not in the count: 12 tokens with the end token last give a
    // count of 11. If the limit ends the run, both are equal.
    EXPECT_EQ(first.tokens, a->tokens.size() - (ended ? 1 : 0));
    EXPECT_EQ(reports.size(), first.tokens);
    EXPECT_EQ(reports.back(), (ProgressReport{3, 4, first.tokens}));
    EXPECT_FALSE(first.stopped);
    std::string pieces;
    // Only the counted tokens are turned into text, so the bytes must match without the end token.
    for (std::size_t i = 0; i < first.tokens; ++i) llm.model().append_piece(a->tokens[i], pieces);
    EXPECT_EQ(a->bytes, pieces);

    // Seeded: the same prompt gives the same tokens.
    GenerationWatch second;
    // A watch without a hook set by the caller lets the run go on to its end or limit.
    const auto b = run(12, second);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->tokens, a->tokens);

    GenerationWatch stop;
    // The count goes on from the value the caller put in, so one token makes it 8.
    stop.tokens = 7;
    stop.keep_going = [](const ProgressReport&) { return false; };
    const auto c = run(12, stop);
    ASSERT_TRUE(c);
    // If the first token ends the generation, the hook is not called and there is nothing to stop.
    if (!llm.model().is_eog(c->tokens.front())) {
        EXPECT_EQ(c->tokens.size(), 1u);
        EXPECT_TRUE(stop.stopped);
        EXPECT_EQ(stop.tokens, 8u);
    }
}

TEST(NotesChat, TemplateForms) {
    const PromptPair pair{" Sys ", " Usr "};
    // Without a template the ChatML form is used, and it keeps the spaces around both texts. The
    // turn form below trims them.
    EXPECT_EQ(chat_prompt_string(std::nullopt, pair),
              "<|im_start|>system\n Sys <|im_end|>\n<|im_start|>user\n Usr <|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(chat_prompt_string("{{ '<|turn>model' }}", pair),
              "<bos><|turn>system\nSys<turn|>\n<|turn>user\nUsr<turn|>\n<|turn>model\n");
    // A ChatML template with a reasoning switch ends in an empty block.
    const std::string thinking = "{% if enable_thinking %}{% endif %}<|im_start|>";
    EXPECT_EQ(chat_prompt_string(thinking, pair),
              "<|im_start|>system\n Sys <|im_end|>\n<|im_start|>user\n Usr <|im_end|>\n<|im_start|>assistant\n"
              "<think>\n\n</think>\n\n");
    // The reasoning switch alone is not enough: the template must also carry the ChatML mark.
    EXPECT_FALSE(chat_prompt_string("{% if enable_thinking %}{% endif %} unknown", pair).ends_with(kEmptyReasoning));
    // The same template gets no empty block here, so the two builders are not interchangeable.
    EXPECT_FALSE(build_chat_prompt(thinking, "Usr").ends_with(kEmptyReasoning));
    EXPECT_TRUE(build_chat_prompt(std::nullopt, "Usr").starts_with("<|im_start|>system\n" + fallback_system_text()));
    EXPECT_EQ(build_chat_prompt("<|turn>model", " Usr "),
              "<bos><|turn>system\n" + fallback_system_text() + "<turn|>\n<|turn>user\nUsr<turn|>\n<|turn>model\n");
    EXPECT_TRUE(fallback_system_text().starts_with("You are"));
    // Equal addresses show that one stored text is handed out by reference, not built anew on each
    // call.
    EXPECT_EQ(&fallback_system_text(), &fallback_system_text());
}

TEST(NotesChat, ModelTemplateAndTokens) {
    NotesLlm llm = load(tiny_model());
    ASSERT_TRUE(llm.model().chat_template());
    const PromptPair pair{"S", "U"};
    EXPECT_EQ(chat_prompt_string(llm.model().chat_template(), pair),
              "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n");
    const std::vector<Token> tokens = chat_prompt_tokens(llm.model(), pair);
    // Read as a special token, the mark is a single token. Finding it first in the prompt shows
    // that it was not split into plain text and that no other token was put before it.
    const std::vector<Token> start = kit::llm::llm_tokenize(llm.model(), "<|im_start|>", false, true);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(tokens.front(), start.front());
    EXPECT_TRUE(chat_prompt_text(llm, "U").find(fallback_system_text()) != std::string::npos);
}

TEST(NotesQuestions, Shortening) {
    // One round of shortening keeps three quarters of the bytes, 750 of 1000.
    EXPECT_EQ(shorten_transcript_for_prompt(std::string(1000, 'a')).size(), 750u);
    std::string lines = std::string(700, 'a') + "\n" + std::string(299, 'b');
    // Byte 750 falls in the second line, so the cut moves back to the last line end and no half
    // line remains.
    EXPECT_EQ(shorten_transcript_for_prompt(lines), std::string(700, 'a'));
    std::string wide = std::string(749, 'a') + "é" + std::string(249, 'c');  // byte 750 inside "é"
    // Without a line end to fall back on, the cut still moves back to a whole character, giving
    // 749 bytes instead of 750.
    EXPECT_EQ(shorten_transcript_for_prompt(wide), std::string(749, 'a'));
    EXPECT_EQ(shorten_transcript_for_prompt(""), "");
}

TEST(NotesQuestions, AnswersAndErrors) {
    NotesLlm ending = load(steered("favour-im-end"));
    const auto empty =
        answer_question(ending, AskRecipe::Question, "What?", std::nullopt, "[0:01] [Me]: hi", {}, NeverCancel{});
    ASSERT_FALSE(empty);
    // An answer that ends at once has no text and is reported as an error, not returned as an
    // empty string.
    EXPECT_EQ(empty.error(), NotesError::no_notes());

    // Four long lines that cannot fit: no generation, no notes.
    std::string line = "[0:01] [Me]:";
    for (int i = 0; i < 2000; ++i) line += " word";
    const std::string four = line + "\n" + line + "\n" + line + "\n" + line;
    bool asked = false;
    const auto too_long = answer_question(ending, AskRecipe::Question, "q", std::nullopt, four, {},
                                          [&](const NotesProgress&) { return asked = true; });
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, NotesErrorKind::NoNotes);
    EXPECT_FALSE(asked);

    // Ten such lines are shortened until the prompt fits, then answered.
    NotesLlm hello = load(steered("favour-hello"));
    std::string ten;
    // The line break goes before each line but the first, so the text does not end in an empty
    // line.
    for (int i = 0; i < 10; ++i) ten += (i ? "\n" : "") + line;
    std::vector<NotesProgress> seen;
    const auto stopped =
        answer_question(hello, AskRecipe::ExecutiveBrief, "", std::nullopt, ten, {}, [&](const NotesProgress& p) {
            // Stored before the decision, so the report that stops the run is in the list too. The
            // first report has 0 tokens and comes before any is made; the one with 2 stops the
            // run.
            seen.push_back(p);
            return p.tokens < 2;
        });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, NotesErrorKind::Stopped);
    EXPECT_EQ(seen, (std::vector<NotesProgress>{{0, 1, 0}, {0, 1, 1}, {0, 1, 2}}));
}

}  // namespace
