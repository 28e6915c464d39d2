#include "vobi-core/notes/notes.hpp"
#include "../src/notes_detail.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace {

using namespace vobi;

const bool kFewThreads = [] { return ::setenv("KIT_LLM_THREADS", "2", 0) == 0; }();

bool real_name(std::string_view name) { return !name.empty(); }

const NamesByLabel no_speakers;
const std::vector<std::string> no_texts;
const NotesOptions plain_notes;

// A call with no speaker names, invitees or dictionary.
NotesRequest request(std::string_view transcript, NotesHook hook, const NotesOptions& options = plain_notes) {
    return {.transcript = transcript,
            .speakers = no_speakers,
            .invitees = no_texts,
            .dictionary = no_texts,
            .options = options,
            .hook = std::move(hook),
            .is_real_name = real_name};
}

NotesLlm load(const char* name) {
    auto llm = load_notes_llm(testkit::test_models_dir() / "kit-llm" / (std::string(name) + ".gguf"), 8192, false);
    if (!llm) throw std::runtime_error(llm.error().text());
    return std::move(*llm);
}

std::string lines_of_ten(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += (i ? "\n" : "") + std::string("[0:01] [Speaker 1]: one two three four five six seven");
    return out;
}

TEST(NotesTaker, CutAtCharacter) {
    EXPECT_EQ(cut_at_character("abc", 5), "abc");
    const std::string text = std::string(900, 'a') + "é" + std::string(99, 'b');  // byte 901 inside "é"
    EXPECT_EQ(cut_at_character(text, 901), std::string(900, 'a'));
    EXPECT_EQ(cut_at_character(text, 902).size(), 902u);
}

// The empty answer of a model that stops at once goes to the parser, which
// finds nothing, so the fallback writer takes over: its first report is its
// own pass 0 with a fresh count.
TEST(NotesTaker, SinglePassThenFallback) {
    ASSERT_TRUE(kFewThreads);
    NotesLlm llm = load("favour-im-end");
    std::vector<NotesProgress> seen;
    const std::string transcript = lines_of_ten(3);
    const auto result = take_notes(llm, request(transcript, [&](const NotesProgress& p) {
                                       seen.push_back(p);
                                       return seen.size() < 2;
                                   }));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), NotesError::stopped());
    EXPECT_EQ(seen, (std::vector<NotesProgress>{{0, 1, 0}, {0, 1, 0}}));
}

TEST(NotesTaker, LongCallTakesThePartRoad) {
    NotesLlm llm = load("favour-im-end");
    // 180 lines of 10 words: 1800 words, two parts (lines 0..149, 147..179).
    std::vector<NotesProgress> seen;
    const std::string transcript = lines_of_ten(180);
    const auto result = take_notes(llm, request(transcript, [&](const NotesProgress& p) {
                                       seen.push_back(p);
                                       return p.steps != 1;  // stop once the fallback reports
                                   }));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), NotesError::stopped());
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), (NotesProgress{0, 3, 0}));
    // Part notes were all empty: no final pass, the fallback reported last.
    EXPECT_EQ(seen.back().steps, 1u);
    EXPECT_EQ(seen.back().tokens, 0u);
    bool second_part = false;
    for (const NotesProgress& p : seen) second_part = second_part || (p.step == 1 && p.steps == 3);
    EXPECT_TRUE(second_part);
}

// The first report tells the road: one step for a single pass, parts + 1
// otherwise.
TEST(NotesTaker, WordLimitsChooseTheRoad) {
    NotesLlm llm = load("favour-im-end");
    NotesOptions detailed;
    detailed.notes_template = NotesTemplate::Detailed;
    struct Case {
        std::size_t words;
        bool detailed;
        std::uint64_t steps;
    };
    const Case cases[] = {{1799, false, 1}, {1800, false, 3}, {1199, true, 1}, {1200, true, 2}};
    for (const Case& c : cases) {
        // Lines of ten words, then one line of the rest ("[0:01]" and
        // "[Me]:" count as two).
        std::string transcript = lines_of_ten(c.words / 10);
        if (const std::size_t rest = c.words % 10; rest >= 3) {
            transcript += "\n[0:01] [Me]:";
            for (std::size_t i = 2; i < rest; ++i) transcript += " w";
        }
        std::size_t counted = 0;
        bool in_word = false;
        for (char ch : transcript) {
            const bool space = ch == ' ' || ch == '\n';
            if (!space && !in_word) ++counted;
            in_word = !space;
        }
        ASSERT_EQ(counted, c.words) << c.words;
        std::uint64_t steps = 0;
        const auto result = take_notes(llm, request(
                                                transcript,
                                                [&](const NotesProgress& p) {
                                                    steps = p.steps;
                                                    return false;
                                                },
                                                c.detailed ? detailed : plain_notes));
        ASSERT_FALSE(result);
        EXPECT_EQ(steps, c.steps) << c.words;
    }
}

}  // namespace

namespace {

// A model that answers "Hello" once and then ends: every part note is
// "Hello", and so is the final answer, which reads as notes of that title.
TEST(NotesTaker, ALongCallGoesThroughItsPartsToParsedNotes) {
    ASSERT_TRUE(kFewThreads);
    NotesLlm llm = load("answer-hello");
    // 1800 words: two parts, then the final pass over their notes.
    std::vector<NotesProgress> seen;
    const auto result = take_notes(llm, request(lines_of_ten(180), [&](const NotesProgress& p) {
                                       seen.push_back(p);
                                       return true;
                                   }));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->title, "Hello");
    EXPECT_TRUE(result->sections.empty());
    EXPECT_TRUE(result->decisions.empty());
    EXPECT_TRUE(result->actions.empty());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (NotesProgress{0, 3, 0}));
    // The final pass is step 2 of 3, after tokens were counted for the parts;
    // no fall-back (one step) ever reported.
    const auto final_step = std::find_if(seen.begin(), seen.end(), [](const NotesProgress& p) { return p.step == 2; });
    ASSERT_NE(final_step, seen.end());
    EXPECT_EQ(final_step->steps, 3u);
    EXPECT_GT(final_step->tokens, 0u);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const NotesProgress& p) { return p.steps == 3; }));
    EXPECT_GT(seen.back().tokens, final_step->tokens);  // the final answer was generated and counted
}

}  // namespace
