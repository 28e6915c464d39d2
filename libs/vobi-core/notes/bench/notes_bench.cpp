// Speed of the notes model's passes on the tiny test model: prompt
// processing, the notes token loop, and the Markdown parser. The bridge
// itself is compared with llama-bench by kit-llm's benchmark.

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>

#include "vobi-core/notes/notes_chat.hpp"
#include "vobi-core/notes/notes_llm.hpp"
#include "vobi-core/notes/notes_parse.hpp"

namespace {

using namespace vobi;

// Loads the model on the first call and hands the same instance to every later one. Its context
// therefore keeps whatever the previous benchmark decoded, and callers must clear the memory
// before decoding from position 0.
NotesLlm& tiny() {
    static NotesLlm llm = [] {
        auto loaded = load_notes_llm(testkit::test_models_dir() / "tiny-qwen2.gguf", 8192, false);
        if (!loaded) throw std::runtime_error(loaded.error().text());
        return std::move(*loaded);
    }();
    return llm;
}

std::vector<kit::llm::Token> prompt_tokens(std::size_t count) {
    // Four bytes of text per wanted token: for 512 the loop stops at 41 lines of 50 bytes, 2050 in
    // all.
    std::string user;
    while (user.size() < count * 4) user += "[0:05] [Speaker 1]: we ship the release on Friday\n";
    auto tokens = chat_prompt_tokens(tiny().model(), PromptPair{"Write notes.", user});
    // Only ever shortens; a plain resize to count would pad a short prompt with zero tokens.
    tokens.resize(std::min(tokens.size(), count));
    return tokens;
}

void BM_NotesPromptDecode512(benchmark::State& state) {
    NotesLlm& llm = tiny();
    const auto tokens = prompt_tokens(512);
    for (auto _ : state) {
        llm.context().clear_memory();
        if (!llm.context().decode(tokens, 0)) state.SkipWithError("decode failed");
    }
    // kIsRate divides by the measured time, so the counter needs the total over all iterations.
    state.counters["tokens/s"] =
        benchmark::Counter(static_cast<double>(tokens.size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NotesPromptDecode512)->Unit(benchmark::kMillisecond);

void BM_NotesTokenLoop128(benchmark::State& state) {
    NotesLlm& llm = tiny();
    const auto tokens = prompt_tokens(64);
    std::uint64_t generated = 0;
    for (auto _ : state) {
        // Generation samples from the logits the prompt leaves behind, so every iteration decodes
        // it afresh, with the clock paused to keep that cost out of the result.
        state.PauseTiming();
        llm.context().clear_memory();
        if (!llm.context().decode(tokens, 0)) state.SkipWithError("decode failed");
        state.ResumeTiming();
        // A new watch per iteration starts its count at 0, so adding it to the total counts no
        // token twice.
        GenerationWatch watch;
        auto out = generate_with_notes_sampler(llm.context(), llm.model(), static_cast<std::uint32_t>(tokens.size()),
                                               128, watch);
        if (!out) state.SkipWithError("generation failed");
        // Adds the real count, since the loop can end before 128 tokens at the model's end token.
        generated += watch.tokens;
    }
    state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(generated), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NotesTokenLoop128)->Unit(benchmark::kMillisecond);

void BM_ParseNotesMarkdown(benchmark::State& state) {
    std::string answer = "# Weekly sync\n";
    for (int s = 0; s < 8; ++s) {
        answer += "## Topic " + std::to_string(s) + "\n";
        // Ten points per topic keep i to one digit, so the marks run from [1:00] to [1:09].
        for (int i = 0; i < 10; ++i)
            answer += "- Point with figures 12% and terms [1:0" + std::to_string(i) + "]\n  - detail\n";
    }
    answer += "## Next steps\n";
    std::string transcript;
    for (int i = 0; i < 500; ++i) transcript += "[0:05] [Speaker 1]: we will send the deck on Friday\n";
    // The last field repeats words found in every transcript line.
    for (int i = 0; i < 10; ++i)
        answer += "- [Speaker 1] | Send deck " + std::to_string(i) + " | Friday | we will send the deck\n";
    for (auto _ : state) benchmark::DoNotOptimize(parse_notes_markdown(answer, transcript));
}
BENCHMARK(BM_ParseNotesMarkdown)->Unit(benchmark::kMillisecond);

}  // namespace
