// The sliding-window layers' cache of the bridge's contexts, on a tiny model
// of the notes model's architecture (sliding-window layers of 128 tokens
// beside full-attention ones): the same tokens as with llama.cpp's
// full-length cache, and runs longer than the window cache.
#include "kit_test_support.hpp"

#include <gtest/gtest.h>
#include <llama.h>

#include <kit-llm/bridge.hpp>
#include <kit-llm/llm.hpp>
#include <kit-llm/sampler.hpp>

#include <filesystem>
#include <stdexcept>
#include <vector>

using namespace kit::llm;

namespace {

LlmModel load_window_model() {
    auto model = llm_load_model(std::filesystem::path(KIT_LLM_TEST_MODELS) / "tiny-gemma4.gguf", 0);
    if (!model) throw std::runtime_error(model.error().message());
    return *model;
}

// A context made as the bridge makes it, with llama.cpp's default
// full-length cache for the sliding-window layers instead.
class FullWindowContext {
public:
    FullWindowContext(const LlmModel& model, uint32_t n_ctx, uint32_t n_batch) {
        llama_context_params params = llm_bridge_context_params(n_ctx, n_batch, llm_thread_count(), false);
        params.swa_full = llama_context_default_params().swa_full;
        ctx_ = llama_init_from_model(model.raw(), params);
        if (ctx_ == nullptr) throw std::runtime_error("llama_init_from_model");
        pool_ = llm_bridge_context_threadpool(ctx_);
    }
    ~FullWindowContext() {
        llm_bridge_context_free(ctx_);
        llm_bridge_threadpool_free(pool_);
    }
    FullWindowContext(const FullWindowContext&) = delete;
    FullWindowContext& operator=(const FullWindowContext&) = delete;
    llama_context* raw() const { return ctx_; }

private:
    llama_context* ctx_ = nullptr;
    ggml_threadpool* pool_ = nullptr;
};

std::vector<Token> filler(size_t count) {
    std::vector<Token> tokens(count);
    for (size_t i = 0; i < count; ++i) tokens[i] = static_cast<Token>(1000 + (i * 7919) % 200000);
    return tokens;
}

// Clears the context, decodes the prompt from 0 and generates `count`
// tokens one at a time after it, as a notes pass does.
std::vector<Token> run_pass(llama_context* ctx, const LlmModel& model, const std::vector<Token>& prompt, int count,
                            const SamplerSettings& settings) {
    llm_bridge_memory_clear(ctx);
    const auto n = static_cast<int32_t>(prompt.size());
    if (llm_bridge_decode(ctx, prompt.data(), n, 0) != 0) return {};
    llama_sampler* chain = llm_bridge_sampler_chain(model.raw(), settings.last_n, settings.seed,
                                                    settings.temperature, settings.min_p, settings.repeat_penalty);
    std::vector<Token> out;
    for (int i = 0; i < count; ++i) {
        Token token = llm_bridge_sample(chain, ctx);
        if (token < 0) break;
        out.push_back(token);
        if (llm_bridge_decode(ctx, &token, 1, n + i) != 0) break;
    }
    llm_bridge_sampler_free(chain);
    return out;
}

constexpr SamplerSettings kGreedy{64, 42, 0.0f, 0.05f, 1.06f};

}  // namespace

TEST(WindowCache, SameTokensAsTheFullLengthCacheWhileARunFitsIt) {
    const LlmModel model = load_window_model();
    // The window cache holds the window and one micro-batch (128 + 512,
    // rounded up to 768 cells): 100 tokens stay inside the window, 700 run
    // past it with the cache not yet wrapped around.
    const std::vector<std::vector<Token>> prompts = {filler(100), filler(700)};
    const std::vector<SamplerSettings> settings = {kNotesSampling, kGreedy};
    // One context at a time: an idle context's thread pool still polls for
    // work a while after each decode, and would compete with the other's.
    std::vector<std::vector<Token>> ours;
    {
        auto bridge = llm_new_context(model, 8192, 512);
        ASSERT_TRUE(bridge);
        for (const auto& prompt : prompts)
            for (const auto& s : settings) ours.push_back(run_pass(bridge->raw(), model, prompt, 24, s));
    }
    std::vector<std::vector<Token>> reference;
    {
        FullWindowContext full(model, 8192, 512);
        for (const auto& prompt : prompts)
            for (const auto& s : settings) reference.push_back(run_pass(full.raw(), model, prompt, 24, s));
    }
    ASSERT_EQ(ours.size(), reference.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].size(), 24u) << i;
        EXPECT_EQ(ours[i], reference[i]) << prompts[i / 2].size() << " tokens, temperature "
                                         << settings[i % 2].temperature;
    }
}

TEST(WindowCache, RunsPastTheWindowCacheAndStartsAgainAfterAClear) {
    const LlmModel model = load_window_model();
    const std::vector<Token> short_prompt = filler(200);
    std::vector<Token> again;
    {
        auto ctx = llm_new_context(model, 8192, 512);
        ASSERT_TRUE(ctx);
        // Far past the window cache: positions keep counting, and generation
        // after a chunked prompt goes on.
        const std::vector<Token> long_run = run_pass(ctx->raw(), model, filler(3000), 20, kNotesSampling);
        EXPECT_EQ(long_run.size(), 20u);
        EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(ctx->raw()), 0), 3000 + 20 - 1);
        // After the clear the wrapped cache holds nothing of the long run.
        again = run_pass(ctx->raw(), model, short_prompt, 24, kNotesSampling);
    }
    auto fresh = llm_new_context(model, 8192, 512);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(again.size(), 24u);
    EXPECT_EQ(again, run_pass(fresh->raw(), model, short_prompt, 24, kNotesSampling));
}
