// The bridge's pure rules: arg-max, the logit guard, llama.cpp's parameter
// records, the thread count and the UTF-8 conversion.
#include <gtest/gtest.h>

#include <kit-llm/bridge.hpp>
#include <kit-llm/llm.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Checks the bridge's functions that need no loaded model, mostly as tables of inputs and expected
// results run through one loop. The parameter tests compare the records with llama.cpp's own
// defaults, so a field the bridge should leave alone is checked without fixing its value. The
// failing input is streamed into the message, because one loop covers many cases.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

}  // namespace

TEST(Bridge, ArgmaxPicksFirstLargestAndIgnoresNaN) {
    struct Case {
        std::vector<float> values;
        size_t expected;
    };
    // The expected indexes fit a scan that starts at 0 and moves only to a strictly greater value.
    // In {1, 3, 3} the second 3 does not displace the first, and in {NaN, 5} the answer stays 0
    // because 5 > NaN is false. An empty list also gives 0, so the result alone does not prove
    // that an element exists.
    const std::vector<Case> cases = {
        {{}, 0},           {{1, 3, 3}, 1},       {{kNaN, 5}, 0},
        {{2, kNaN, 7}, 2}, {{-kInf, -kInf}, 0},  {{1, kInf, 2, kInf}, 1},
        {{-3, -1, -2}, 1}, {{0, kNaN, kNaN}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(llm_bridge_argmax(c.values.data(), c.values.size()), c.expected)
            << ::testing::PrintToString(c.values);
    }
}

TEST(Bridge, LogitGuardRefusesNaNPositiveInfinityAndNothingFinite) {
    struct Case {
        std::vector<float> logits;
        bool usable;
    };
    // Negative infinity is fine beside a finite value, as in {-inf, -inf, 2}, but a single NaN or
    // positive infinity spoils the whole list.
    const std::vector<Case> cases = {
        {{0.5f, -1.0f, 3.0f}, true}, {{-kInf, -kInf, 2.0f}, true},   {{0.5f, kNaN, 3.0f}, false},
        {{0.5f, kInf, 3.0f}, false}, {{-kInf, -kInf, -kInf}, false}, {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(llm_bridge_logits_usable(c.logits.data(), c.logits.size()), c.usable)
            << ::testing::PrintToString(c.logits);
    }
    // A null pointer is refused even when the count says there are three values.
    EXPECT_FALSE(llm_bridge_logits_usable(nullptr, 3));
}

TEST(Bridge, ModelParametersKeepEverythingOnTheCpuWithoutGpuLayers) {
    const llama_model_params cpu = llm_bridge_model_params(0, false);
    EXPECT_EQ(cpu.n_gpu_layers, 0);
    // ASSERT stops the test here, because the next line reads through the pointer.
    ASSERT_NE(cpu.devices, nullptr);
    EXPECT_EQ(cpu.devices[0], nullptr);  // an empty, null-terminated list
    EXPECT_FALSE(cpu.vocab_only);

    const llama_model_params gpu = llm_bridge_model_params(99, false);
    EXPECT_EQ(gpu.n_gpu_layers, 99);
    EXPECT_EQ(gpu.devices, nullptr);  // llama.cpp's default: every device

    EXPECT_TRUE(llm_bridge_model_params(0, true).vocab_only);
}

TEST(Bridge, ContextParametersCarryLengthBatchThreadsAndOffload) {
    const llama_context_params defaults = llama_context_default_params();

    const llama_context_params cpu = llm_bridge_context_params(8192, 512, 6, false);
    EXPECT_EQ(cpu.n_ctx, 8192u);
    EXPECT_EQ(cpu.n_batch, 512u);
    // Only the logical batch follows the argument; the physical batch stays at llama.cpp's
    // default.
    EXPECT_EQ(cpu.n_ubatch, defaults.n_ubatch);
    EXPECT_EQ(cpu.n_threads, 6);
    EXPECT_EQ(cpu.n_threads_batch, 6);
    EXPECT_FALSE(cpu.offload_kqv);
    EXPECT_FALSE(cpu.op_offload);
    EXPECT_FALSE(cpu.swa_full);  // the sliding-window layers keep their window only

    const llama_context_params gpu = llm_bridge_context_params(32768, 2048, 0, true);
    EXPECT_EQ(gpu.n_batch, 2048u);
    EXPECT_EQ(gpu.offload_kqv, defaults.offload_kqv);
    EXPECT_EQ(gpu.op_offload, defaults.op_offload);
    // Zero and negative counts leave both thread fields at llama.cpp's default.
    for (int threads : {0, -2}) {
        const llama_context_params p = llm_bridge_context_params(8192, 512, threads, false);
        EXPECT_EQ(p.n_threads, defaults.n_threads) << threads;
        EXPECT_EQ(p.n_threads_batch, defaults.n_threads_batch) << threads;
    }
    // Pins the library default, since the context tests expect 4 threads when the environment says
    // 0 or -2.
    EXPECT_EQ(defaults.n_threads, 4);

    // More than ggml can run is held at its limit.
    const llama_context_params many = llm_bridge_context_params(8192, 512, 100000, false);
    EXPECT_EQ(many.n_threads, GGML_MAX_N_THREADS);
    EXPECT_EQ(many.n_threads_batch, GGML_MAX_N_THREADS);
}

TEST(Bridge, ThreadCountFromTheEnvironmentOrTheParallelism) {
    using kit::llm::thread_count_from;
    struct Case {
        std::optional<std::string> env;
        unsigned parallelism;
        int expected;
    };
    // A whole decimal int with at most one sign is taken as it stands, even when negative.
    // Anything else falls back to one less than the parallelism, held between 1 and 8: 4 gives 3,
    // 32 gives 8 and 1 gives 1. The smallest int is written as a subtraction because 2147483648
    // does not fit an int literal.
    const std::vector<Case> cases = {
        {"6", 16, 6},
        {"+6", 16, 6},
        {"0", 16, 0},
        {"-2", 16, -2},
        {"2147483647", 16, 2147483647},
        {"-2147483648", 16, -2147483647 - 1},
        {"2147483648", 16, 8},  // does not fit: the parallelism rule
        {" 6", 16, 8},
        {"6 ", 16, 8},
        {"6x", 16, 8},
        {"", 16, 8},
        {"+", 16, 8},
        {"+-6", 16, 8},
        {"0x10", 16, 8},
        {std::nullopt, 1, 1},
        {std::nullopt, 2, 1},
        {std::nullopt, 4, 3},
        {std::nullopt, 9, 8},
        {std::nullopt, 32, 8},
        {std::nullopt, 0, 4},  // the system cannot tell
    };
    for (const Case& c : cases) {
        // The view points into the string held by the case, which outlives the call.
        const auto env = c.env ? std::optional<std::string_view>(*c.env) : std::nullopt;
        EXPECT_EQ(thread_count_from(env, c.parallelism), c.expected)
            << (c.env ? "\"" + *c.env + "\"" : "unset") << " with " << c.parallelism;
    }
}

TEST(Bridge, BytesBecomeTextWithInvalidSequencesReplaced) {
    using kit::llm::bytes_to_text;
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    // A valid start that is cut short becomes one replacement, while bytes that can't belong to a
    // valid sequence get one each: F0 9F 98 gives one, ED A0 80 gives three. Some literals are
    // split because a following b or A would be read as part of the hex escape. The last case
    // passes its length so that the NUL stays inside the string.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\x80"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r},  // a character cut at the end
        {"\xF0\x9F\x98"
         "A",
         r + "A"},                            // one replacement for the broken start
        {"\xC0\xAF", r + r},                  // overlong form
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\xE2\x28\xA1", r + "(" + r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytes_to_text(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
    }
}

TEST(Bridge, ErrorTextsAndPrefix) {
    using kit::llm::LlmError;
    using kit::llm::LlmErrorKind;
    // Of the texts checked here only ModelFailed's shows the status code; message() puts the kit's
    // prefix before the same text.
    EXPECT_EQ(LlmError{LlmErrorKind::CantLoad}.text(), "can't load the model");
    EXPECT_EQ(LlmError{LlmErrorKind::CantStart}.text(), "can't start the model");
    EXPECT_EQ((LlmError{LlmErrorKind::ModelFailed, -3}).text(), "the model failed (-3)");
    EXPECT_EQ(LlmError{LlmErrorKind::GrammarInvalid}.text(), "the grammar does not parse");
    EXPECT_EQ(LlmError{LlmErrorKind::InvalidSampling}.text(), "the model produced invalid sampling output");
    EXPECT_EQ((LlmError{LlmErrorKind::ModelFailed, 1}).message(), "kit-llm: the model failed (1)");
    // Pins the number, so adding or moving a kind ahead of this one fails here.
    EXPECT_EQ(static_cast<int>(LlmErrorKind::InvalidSampling), 4);
}
