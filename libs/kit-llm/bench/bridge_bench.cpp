// Prompt processing and generation through the bridge, side by side with
// llama.cpp's own llama-bench on the same model and thread count. Each
// benchmark reports its tokens per second, llama-bench's figure for the same
// work, and the ratio of the two.
//
//   prompt:       512 tokens decoded in one call (pp512)
//   generation:   128 tokens decoded one at a time after them (tg128)
//   notes_loop:   the same, each token sampled by the notes chain first
//   sample_only:  the notes chain alone on one position's logits
//   grammar:      the first token under a grammar, fast path and slow path

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <testkit/testkit.hpp>

#include <kit-llm/llm.hpp>
#include <kit-llm/sampler.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kit::llm;
using Clock = std::chrono::steady_clock;

constexpr int kPrompt = 512;
constexpr int kGenerate = 128;

struct Reference {
    double prompt_tps = 0;
    double generation_tps = 0;
};

// llama-bench's averages for pp512 and tg128, measured once per run.
const Reference& reference() {
    static const Reference ref = [] {
        Reference r;
        const testkit::RunResult run =
            testkit::run({KIT_LLM_LLAMA_BENCH, "-m", KIT_LLM_BENCH_MODEL, "-t", std::to_string(llm_thread_count()),
                          "-p", std::to_string(kPrompt), "-n", std::to_string(kGenerate), "-r", "5", "-o", "json"});
        if (run.exit_code != 0) return r;
        const auto results = nlohmann::json::parse(run.out, nullptr, false);
        if (!results.is_array()) return r;
        for (const auto& test : results) {
            if (test.value("n_prompt", 0) == kPrompt && test.value("n_gen", 0) == 0) {
                r.prompt_tps = test.value("avg_ts", 0.0);
            }
            if (test.value("n_prompt", -1) == 0 && test.value("n_gen", 0) == kGenerate) {
                r.generation_tps = test.value("avg_ts", 0.0);
            }
        }
        return r;
    }();
    return ref;
}

struct Bench {
    LlmModel model;
    LlmContext ctx;
    std::vector<Token> prompt;
};

// The context llama-bench makes: room for the prompt and the generated
// tokens, llama-bench's batch of 2048.
Bench open_bench() {
    auto model = llm_load_model(KIT_LLM_BENCH_MODEL, 0);
    if (!model) throw std::runtime_error(model.error().message());
    auto ctx = llm_new_context(*model, kPrompt + kGenerate, 2048);
    if (!ctx) throw std::runtime_error(ctx.error().message());
    std::vector<Token> prompt(kPrompt);
    for (int i = 0; i < kPrompt; ++i) prompt[static_cast<size_t>(i)] = static_cast<Token>(1000 + (i * 37) % 5000);
    return Bench{*model, std::move(*ctx), std::move(prompt)};
}

void report(benchmark::State& state, double tokens, double seconds, double reference_tps) {
    const double tps = seconds > 0 ? tokens / seconds : 0;
    state.counters["tokens_per_s"] = tps;
    state.counters["llama_bench_tokens_per_s"] = reference_tps;
    state.counters["ratio"] = reference_tps > 0 ? tps / reference_tps : 0;
    state.counters["threads"] = llm_thread_count();
}

void BM_Prompt(benchmark::State& state) {
    const double ref = reference().prompt_tps;
    Bench b = open_bench();
    double seconds = 0;
    double tokens = 0;
    for (auto _ : state) {
        b.ctx.clear_memory();
        const auto t0 = Clock::now();
        auto done = b.ctx.decode(b.prompt, 0);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        if (!done) state.SkipWithError(done.error().message().c_str());
        tokens += kPrompt;
    }
    report(state, tokens, seconds, ref);
}

// Generation as llama-bench measures it: one token per decode, each asking
// for its logits, without sampling.
void BM_Generation(benchmark::State& state) {
    const double ref = reference().generation_tps;
    Bench b = open_bench();
    double seconds = 0;
    double tokens = 0;
    for (auto _ : state) {
        b.ctx.clear_memory();
        Token token = b.prompt[0];
        const auto t0 = Clock::now();
        for (int i = 0; i < kGenerate; ++i) {
            auto done = b.ctx.decode(std::span(&token, 1), i);
            if (!done) state.SkipWithError(done.error().message().c_str());
            token = static_cast<Token>(1000 + (i * 53) % 5000);
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        tokens += kGenerate;
    }
    report(state, tokens, seconds, ref);
}

// The notes writer's token loop: sample with the notes chain (with its
// logit guard), take the piece, feed the token back.
void BM_NotesLoop(benchmark::State& state) {
    const double ref = reference().generation_tps;
    Bench b = open_bench();
    double seconds = 0;
    double tokens = 0;
    std::string text;
    for (auto _ : state) {
        b.ctx.clear_memory();
        const Token first = b.prompt[0];
        if (!b.ctx.decode(std::span(&first, 1), 0)) state.SkipWithError("decode");
        LlmSampler chain = llm_sampler_chain(b.model, kNotesSampling);
        text.clear();
        const auto t0 = Clock::now();
        for (int i = 0; i < kGenerate; ++i) {
            auto token = chain.sample(b.ctx);
            if (!token) state.SkipWithError(token.error().message().c_str());
            b.model.append_piece(*token, text);
            if (!b.ctx.decode(std::span(&*token, 1), i + 1)) state.SkipWithError("decode");
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        tokens += kGenerate;
    }
    report(state, tokens, seconds, ref);
}

// Sampling alone, on the logits of one position: what the notes chain and
// its logit guard cost per token over the whole vocabulary.
void BM_SampleOnly(benchmark::State& state) {
    Bench b = open_bench();
    if (!b.ctx.decode(std::span(b.prompt).first(8), 0)) state.SkipWithError("decode");
    LlmSampler chain = llm_sampler_chain(b.model, kNotesSampling);
    for (auto _ : state) {
        auto token = chain.sample(b.ctx);
        benchmark::DoNotOptimize(token);
    }
    state.counters["vocabulary"] = b.model.vocab_size();
}

// The first token under a grammar, on a model whose favourite token the
// grammar allows (the arg-max alone is tested) or refuses (the whole
// vocabulary goes through the grammar). A fresh chain per iteration.
void BM_GrammarFirstToken(benchmark::State& state) {
    const bool allowed = state.range(0) == 1;
    const std::string path =
        std::string(KIT_LLM_STEERED_MODELS) + (allowed ? "/favour-title.gguf" : "/favour-hello.gguf");
    auto model = llm_load_model(path, 0);
    if (!model) return state.SkipWithError(model.error().message().c_str());
    auto ctx = llm_new_context(*model, 512, 512);
    if (!ctx) return state.SkipWithError(ctx.error().message().c_str());
    const std::vector<Token> prompt = llm_tokenize(*model, "Write the title.", false, false);
    if (!ctx->decode(prompt, 0)) return state.SkipWithError("decode");
    for (auto _ : state) {
        auto chain = llm_grammar_sampler(*model, R"(root ::= "Title: " ("alpha" | "beta") ".")", "root");
        auto token = chain->sample(*ctx);
        benchmark::DoNotOptimize(token);
    }
    state.SetLabel(allowed ? "favourite allowed" : "favourite refused");
}

}  // namespace

BENCHMARK(BM_GrammarFirstToken)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Prompt)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Generation)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NotesLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
