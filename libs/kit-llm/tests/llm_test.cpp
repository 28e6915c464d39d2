// Models, contexts, text and decoding through the kit on real llama.cpp
// sessions over generated tiny models.
#include "kit_test_support.hpp"

#include <gtest/gtest.h>
#include <llama.h>

#include <kit-llm/bridge.hpp>
#include <kit-llm/llm.hpp>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

using namespace kit::llm;
using kit_llm_test::EnvGuard;
using kit_llm_test::tiny_model;

namespace {

LlmModel load_tiny() {
    auto model = llm_load_model(tiny_model(), 0);
    if (!model) throw std::runtime_error(model.error().message());
    return *model;
}

LlmContext new_context(const LlmModel& model, uint32_t n_ctx = 512, uint32_t n_batch = 512) {
    auto ctx = llm_new_context(model, n_ctx, n_batch);
    if (!ctx) throw std::runtime_error(ctx.error().message());
    // The dereferenced result is an lvalue, so the move is needed to hand the context over without
    // a copy.
    return std::move(*ctx);
}

// Gives the highest position stored for sequence 0, or -1 when the memory is empty. After 40
// tokens from position 0 it is 39.
llama_pos last_position(const LlmContext& ctx) { return llama_memory_seq_pos_max(llama_get_memory(ctx.raw()), 0); }

// Copies the values out, because the buffer belongs to the context and a later decode overwrites
// it. Index -1 means the last output; without one the result is empty.
std::vector<float> last_logits(const LlmContext& ctx) {
    const float* logits = llama_get_logits_ith(ctx.raw(), -1);
    if (logits == nullptr) return {};
    return std::vector<float>(logits, logits + ctx.model().vocab_size());
}

// Ordinary tokens that are not special: enough to fill any prompt.
std::vector<Token> filler(size_t count) {
    std::vector<Token> tokens(count);
    // Ids stay between 1000 and 5999 and vary from one to the next: index 0 gives 1000, index 1
    // gives 1037, and index 136 wraps round to 1032.
    for (size_t i = 0; i < count; ++i) tokens[i] = static_cast<Token>(1000 + (i * 37) % 5000);
    return tokens;
}

}  // namespace

TEST(LlmModel, LoadFailuresAreCantLoad) {
    testkit::TempDir dir;
    testkit::write_file(dir / "junk.gguf", "GGUF but not really");
    // Four ways to fail: bad content, no file, a directory, and a path with a NUL inside. The
    // explicit length of 8 keeps that NUL in the string.
    for (const std::filesystem::path& path :
         {dir / "junk.gguf", dir / "missing.gguf", dir.path(), std::filesystem::path(std::string("a\0b.gguf", 8))}) {
        auto model = llm_load_model(path, 0);
        ASSERT_FALSE(model) << path;
        EXPECT_EQ(model.error().kind, LlmErrorKind::CantLoad);
        EXPECT_EQ(model.error().text(), "can't load the model");
    }
}

TEST(LlmModel, SharedByContextsAndFreedWithTheLastHolder) {
    // Declared outside the block so that the context can outlive the model handle created inside
    // it.
    std::optional<LlmContext> ctx;
    {
        LlmModel model = load_tiny();
        EXPECT_FALSE(model.gpu());
        // The result inside load_tiny is gone by now, so only the returned handle counts.
        EXPECT_EQ(model.use_count(), 1);
        ctx.emplace(new_context(model));
        EXPECT_EQ(model.use_count(), 2);
    }
    // The first holder is gone; the context still holds the model.
    EXPECT_EQ(ctx->model().use_count(), 1);
    const std::vector<Token> prompt = llm_tokenize(ctx->model(), "Hello there", false, false);
    ASSERT_FALSE(prompt.empty());
    // Decoding after the first handle is gone shows that the context's own handle keeps the model
    // usable.
    EXPECT_TRUE(ctx->decode(prompt, 0));
    EXPECT_FALSE(last_logits(*ctx).empty());

    auto gpu_model = llm_load_model(tiny_model(), 99);
    ASSERT_TRUE(gpu_model);
    EXPECT_TRUE(gpu_model->gpu());
}

TEST(LlmContext, LengthBatchAndThreadsFromTheEnvironment) {
    const LlmModel model = load_tiny();
    {
        // The support header gives this variable the value 2 when it is unset, so it must be
        // removed here to reach the rule based on the machine's parallelism.
        EnvGuard unset("KIT_LLM_THREADS", std::nullopt);
        const LlmContext ctx = new_context(model, 1024, 256);
        EXPECT_EQ(ctx.n_ctx(), 1024u);
        EXPECT_EQ(ctx.n_batch(), 256u);
        EXPECT_EQ(ctx.threads(), llm_thread_count());
        // The rule holds its result between 1 and 8, so these bounds apply on whatever machine
        // runs the test.
        EXPECT_GE(ctx.threads(), 1);
        EXPECT_LE(ctx.threads(), 8);
    }
    struct Case {
        const char* env;
        int threads;
    };
    // Zero and negative values are valid numbers, but they leave llama.cpp's default of 4 threads
    // in place.
    for (const Case c : {Case{"6", 6}, Case{"+6", 6}, Case{"0", 4}, Case{"-2", 4}}) {
        EnvGuard env("KIT_LLM_THREADS", c.env);
        EXPECT_EQ(new_context(model).threads(), c.threads) << c.env;
    }
    // Taken with the variable unset and kept outside that guard's block, so each malformed value
    // can be compared with the same fallback.
    int32_t rule = 0;
    {
        EnvGuard unset("KIT_LLM_THREADS", std::nullopt);
        rule = llm_thread_count();
    }
    for (const char* malformed : {" 6", "6x", ""}) {
        EnvGuard env("KIT_LLM_THREADS", malformed);
        EXPECT_EQ(llm_thread_count(), rule) << '"' << malformed << '"';
    }
}

TEST(LlmContext, RefusedContextIsCantStart) {
    // A load of the vocabulary alone brings no weights, which gives a model that loads well but
    // can't back a context.
    auto vocab = llm_load_model(tiny_model(), 0, /*vocab_only=*/true);
    ASSERT_TRUE(vocab);
    auto ctx = llm_new_context(*vocab, 512, 512);
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().kind, LlmErrorKind::CantStart);
    EXPECT_EQ(ctx.error().text(), "can't start the model");
    EXPECT_EQ(vocab->use_count(), 1);  // the reference taken for it is released
}

TEST(LlmText, TokenizeAndPiecesRoundTrip) {
    const LlmModel model = load_tiny();
    const std::string text = "Hello world, caf\xC3\xA9 \xE2\x82\xAC!";
    const std::vector<Token> tokens = llm_tokenize(model, text, false, false);
    ASSERT_FALSE(tokens.empty());
    std::string bytes;
    // Pieces are raw bytes, and one token may hold only part of a multi-byte character, so the
    // comparison waits until all of them are joined.
    for (Token t : tokens) model.append_piece(t, bytes);
    EXPECT_EQ(bytes, text);

    EXPECT_TRUE(llm_tokenize(model, "", false, false).empty());
    // Text ends at the first NUL: the eight bytes tokenize just like "Hi".
    EXPECT_EQ(llm_tokenize(model, std::string("Hi\0there", 8), false, false), llm_tokenize(model, "Hi", false, false));

    // Special tokens in the text become themselves only when asked.
    const std::vector<Token> special = llm_tokenize(model, "<|im_start|>", false, true);
    ASSERT_EQ(special.size(), 1u);
    // Without the flag the marker is plain text and splits into several tokens.
    EXPECT_GT(llm_tokenize(model, "<|im_start|>", false, false).size(), 1u);
    // Special tokens are not rendered as text, and end-of-generation is known.
    const std::vector<Token> end = llm_tokenize(model, "<|im_end|>", false, true);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(llm_token_piece(model, end[0]), "");
    EXPECT_TRUE(model.is_eog(end[0]));
    EXPECT_FALSE(model.is_eog(tokens[0]));
}

TEST(LlmText, ChatTemplateAppliedByLlamaCpp) {
    const LlmModel model = load_tiny();
    const auto tmpl = model.chat_template();
    ASSERT_TRUE(tmpl);
    // The length of 17 covers the NUL and the word after it; the expected prompt shows that the
    // content stops at the NUL.
    const std::vector<ChatMessage> messages = {{"system", "You write notes."},
                                               {"user", std::string("Summarise.\0hidden", 17)}};
    EXPECT_EQ(llm_chat_apply(*tmpl, messages, true, 4096),
              "<|im_start|>system\nYou write notes.<|im_end|>\n<|im_start|>user\nSummarise.<|im_end|>\n"
              "<|im_start|>assistant\n");
    EXPECT_EQ(llm_chat_apply(*tmpl, messages, false, 4096),
              "<|im_start|>system\nYou write notes.<|im_end|>\n<|im_start|>user\nSummarise.<|im_end|>\n");
    // Too small a buffer, and a template llama.cpp does not know: none.
    EXPECT_EQ(llm_chat_apply(*tmpl, messages, true, 20), std::nullopt);
    EXPECT_EQ(llm_chat_apply(*tmpl, messages, true, 0), std::nullopt);
    EXPECT_EQ(llm_chat_apply("{{ nothing anyone knows }}", messages, true, 4096), std::nullopt);
}

TEST(LlmText, VocabularyOnlyLoadReadsAnotherTemplate) {
    auto gemma = llm_load_model(testkit::llama_source_dir() / "models/ggml-vocab-gemma-4.gguf", 0, true);
    // This file is loaded for its vocabulary alone, which is enough to read the template.
    ASSERT_TRUE(gemma) << gemma.error().message();
    const auto tmpl = gemma->chat_template();
    ASSERT_TRUE(tmpl);
    EXPECT_NE(tmpl->find("<|turn>model"), std::string_view::npos);
}

TEST(LlmDecode, EmptyListAndLogitsOnlyForTheLastToken) {
    const LlmModel model = load_tiny();
    LlmContext ctx = new_context(model);
    EXPECT_TRUE(ctx.decode({}, 0));
    EXPECT_EQ(last_position(ctx), -1);  // nothing reached llama.cpp

    const std::vector<Token> prompt = filler(40);
    ASSERT_TRUE(ctx.decode(prompt, 0));
    // Forty tokens starting at 0 end at position 39.
    EXPECT_EQ(last_position(ctx), 39);
    EXPECT_NE(llama_get_logits_ith(ctx.raw(), 39), nullptr);
    // Asking for an output that was not requested gives null, so this shows that earlier tokens
    // produced no logits.
    EXPECT_EQ(llama_get_logits_ith(ctx.raw(), 38), nullptr);
    EXPECT_EQ(llama_get_logits_ith(ctx.raw(), 0), nullptr);

    // A cleared memory starts again at position 0.
    ctx.clear_memory();
    EXPECT_EQ(last_position(ctx), -1);
    ASSERT_TRUE(ctx.decode(std::span(prompt).first(3), 0));
    EXPECT_EQ(last_position(ctx), 2);
}

TEST(LlmDecode, ChunksContinuePositionsAcrossLogicalBatches) {
    const LlmModel model = load_tiny();
    const std::vector<Token> prompt = filler(5000);

    // The context leaves room beyond the 5000 prompt tokens for the one decoded at the end.
    LlmContext chunked = new_context(model, 5120, 2048);  // chunks of 2048, 2048, 904
    ASSERT_TRUE(chunked.decode(prompt, 0));
    EXPECT_EQ(last_position(chunked), 4999);

    LlmContext whole = new_context(model, 5120, 8192);  // one call
    ASSERT_TRUE(whole.decode(prompt, 0));
    const std::vector<float> a = last_logits(chunked);
    const std::vector<float> b = last_logits(whole);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    float worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    // A tolerance is used instead of equality because differently split batches may round
    // differently.
    EXPECT_LT(worst, 1e-4f);

    // The next token goes on at position 5000.
    const Token next = prompt[0];
    // Which token is fed back does not matter here; what counts is that the position after 4999 is
    // accepted.
    ASSERT_TRUE(chunked.decode(std::span(&next, 1), 5000));
    EXPECT_EQ(last_position(chunked), 5000);
}

TEST(LlmDecode, FailuresCarryLlamaCppStatus) {
    const LlmModel model = load_tiny();
    LlmContext ctx = new_context(model, 256, 256);

    // The id fits the token type, so the refusal comes from the vocabulary check, with status -1.
    const Token bad = 1'000'000'000;  // not in the vocabulary
    auto invalid = ctx.decode(std::span(&bad, 1), 0);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, LlmErrorKind::ModelFailed);
    EXPECT_EQ(invalid.error().code, -1);
    EXPECT_EQ(invalid.error().text(), "the model failed (-1)");

    // More tokens than the context holds.
    auto full = ctx.decode(filler(300), 0);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, LlmErrorKind::ModelFailed);
    EXPECT_NE(full.error().code, 0);

    // Positions past the 32-bit range are refused before llama.cpp.
    const std::vector<Token> two = filler(2);
    // The first token would take position 2147483647 and the second would need 2147483648, which
    // no longer fits.
    auto overflow = ctx.decode(two, std::numeric_limits<int32_t>::max());
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().code, -1);
}
