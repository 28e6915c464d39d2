// The llama.cpp that the build links loads our generated model, formats a
// chat with the vocabulary's own template, and samples under a grammar.
#include <gtest/gtest.h>
#include <llama.h>
#include <testkit/testkit.hpp>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace {

// Drives llama.cpp directly, without the kit, to show that the linked library can do what the kit
// builds on. The main test goes through a whole session in the order the library needs: backend,
// model, chat prompt, context, tokens, sampler chain, then a loop that samples and decodes. The
// deleters let unique_ptr free each handle even when an ASSERT leaves the test early. The second
// test checks that unusable files give a null model.
struct Backend {
    Backend() {
        // A lambda without captures converts to the C callback; its empty body drops the library's
        // log output.
        llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
        llama_backend_init();
    }
    ~Backend() { llama_backend_free(); }
};

struct ModelDeleter {
    void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextDeleter {
    void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerDeleter {
    void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

// Matches "Title: " (alpha|beta|gamma) " " [0-9] [0-9] "." exactly.
bool matches_title_grammar(const std::string& text) {
    const std::string prefix = "Title: ";
    if (!text.starts_with(prefix)) return false;
    std::string rest = text.substr(prefix.size());
    // Each word carries its trailing space, so after "beta " is removed from "beta 42." exactly
    // the three characters "42." must remain.
    for (const char* word : {"alpha ", "beta ", "gamma "}) {
        std::string w(word);
        if (rest.starts_with(w)) {
            rest = rest.substr(w.size());
            // The size is checked first so the indexes are in range, and the cast is needed
            // because isdigit is undefined for negative char values.
            return rest.size() == 3 && std::isdigit(static_cast<unsigned char>(rest[0])) &&
                   std::isdigit(static_cast<unsigned char>(rest[1])) && rest[2] == '.';
        }
    }
    return false;
}

std::string piece(const llama_vocab* vocab, llama_token token) {
    char buf[256];
    int n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, true);
    // A negative result means the piece did not fit the buffer; it is treated like an empty piece.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST(Llama, GeneratedModelFormatsChatAndFollowsGrammar) {
    // Locals are destroyed in reverse order, so declaring the backend first keeps it up until the
    // sampler, context and model are freed.
    Backend backend;
    auto mparams = llama_model_default_params();
    std::unique_ptr<llama_model, ModelDeleter> model(
        llama_model_load_from_file((testkit::test_models_dir() / "tiny-qwen2.gguf").c_str(), mparams));
    ASSERT_NE(model, nullptr);
    const llama_vocab* vocab = llama_model_get_vocab(model.get());

    const char* tmpl = llama_model_chat_template(model.get(), nullptr);
    ASSERT_NE(tmpl, nullptr);
    llama_chat_message messages[] = {{"system", "You write notes."}, {"user", "Summarise the call."}};
    std::vector<char> buf(4096);
    int n = llama_chat_apply_template(tmpl, messages, 2, true, buf.data(), static_cast<int32_t>(buf.size()));
    ASSERT_GT(n, 0);
    // Built from the returned length, so the text needs no terminator in the buffer.
    std::string prompt(buf.data(), static_cast<size_t>(n));
    EXPECT_NE(prompt.find("<|im_start|>system\nYou write notes.<|im_end|>"), std::string::npos) << prompt;
    // The true passed above asks for an opened assistant turn, which is where generation
    // continues.
    EXPECT_TRUE(prompt.ends_with("<|im_start|>assistant\n")) << prompt;

    auto cparams = llama_context_default_params();
    cparams.n_ctx = 512;
    cparams.n_batch = 512;
    cparams.n_threads = 2;
    cparams.n_threads_batch = 2;
    std::unique_ptr<llama_context, ContextDeleter> ctx(llama_init_from_model(model.get(), cparams));
    ASSERT_NE(ctx, nullptr);

    // Room for one token per byte plus a few added special ones. Too small a buffer would give a
    // negative count, which the ASSERT below catches.
    std::vector<llama_token> tokens(prompt.size() + 8);
    int count = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), true, true);
    ASSERT_GT(count, 0);
    tokens.resize(static_cast<size_t>(count));

    const char* grammar = R"(root ::= "Title: " ("alpha" | "beta" | "gamma") " " [0-9] [0-9] ".")";
    std::unique_ptr<llama_sampler, SamplerDeleter> chain(
        llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler* grammar_sampler = llama_sampler_init_grammar(vocab, grammar, "root");
    ASSERT_NE(grammar_sampler, nullptr);
    // The chain takes ownership of each sampler added, so only the chain has a deleter. The
    // grammar goes first: were top-k to run before it, the 40 kept tokens might include none that
    // the grammar allows.
    llama_sampler_chain_add(chain.get(), grammar_sampler);
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(40));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(0.8f));
    // The last stage picks the token; its fixed seed makes the draw repeatable.
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(1234));

    // The batch only points at the tokens, so the vector must stay alive and unchanged during the
    // call.
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()))), 0);
    std::string text;
    bool ended = false;
    for (int i = 0; i < 64; ++i) {
        // Sampling reads the logits of the last decoded token and also accepts the result, which
        // moves the grammar forward for the next round.
        llama_token next = llama_sampler_sample(chain.get(), ctx.get(), -1);
        // Tested before the text is extended, so the end token never shows up in it.
        if (llama_vocab_is_eog(vocab, next)) {
            ended = true;
            break;
        }
        text += piece(vocab, next);
        // Feeding the token back produces the logits that the next round samples from.
        ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&next, 1)), 0);
    }
    EXPECT_TRUE(ended) << text;
    EXPECT_TRUE(matches_title_grammar(text)) << text;
}

TEST(Llama, MissingModelLoadsAsNull) {
    Backend backend;
    testkit::TempDir dir;
    // Starts with the right magic bytes but has no valid header after them, so opening the file
    // succeeds and reading it fails.
    testkit::write_file(dir / "junk.gguf", "GGUF but not really");
    auto params = llama_model_default_params();
    EXPECT_EQ(llama_model_load_from_file((dir / "junk.gguf").c_str(), params), nullptr);
    EXPECT_EQ(llama_model_load_from_file((dir / "none.gguf").c_str(), params), nullptr);
}
