#pragma once
// The language-model kit: owned handles over the bridge to llama.cpp.
//
//   LlmError            what can go wrong, with its display text
//   LlmModel            a loaded GGUF model, shared by reference counting
//   LlmContext          one llama.cpp context (memory, logits) of a model
//   llm_load_model      load a model (starts llama.cpp once per process)
//   llm_new_context     a context with the kit's thread count
//   llm_tokenize, llm_token_piece, llm_chat_apply   text in and out
//   llm_thread_count    KIT_LLM_THREADS, or the machine's parallelism
//   bytes_to_text       model bytes as UTF-8 text, invalid sequences replaced
//
// Sampling lives in sampler.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct llama_model;
struct llama_context;
struct ggml_threadpool;

namespace kit::llm {

// A llama.cpp token id. A negative value from sampling means no token.
using Token = std::int32_t;

enum class LlmErrorKind : int {
    CantLoad = 0,         // the model file cannot be loaded
    CantStart = 1,        // a context cannot be created (or its length is refused)
    ModelFailed = 2,      // llama.cpp's decode answered a non-zero status
    GrammarInvalid = 3,   // the grammar text does not parse
    InvalidSampling = 4,  // broken logits, or no token could be chosen
};

struct LlmError {
    LlmErrorKind kind = LlmErrorKind::CantLoad;
    std::int32_t code = 0;  // the decode status, for ModelFailed

    // The display text: "can't load the model", "can't start the model",
    // "the model failed (<code>)", "the grammar does not parse", "the model
    // produced invalid sampling output".
    std::string text() const;
    // The same with the component prefix, for logs: "kit-llm: ...".
    std::string message() const;

    friend bool operator==(const LlmError&, const LlmError&) = default;
};

template <class T>
using LlmResult = std::expected<T, LlmError>;

// A role ("system", "user", ...) and its content.
struct ChatMessage {
    std::string role;
    std::string content;
};

// A loaded model. Copies share it (the count is atomic, so copies may live on
// different threads); llama.cpp's model is freed with the last copy.
class LlmModel {
public:
    llama_model* raw() const;
    bool gpu() const;         // loaded with a non-zero number of GPU layers
    bool vocab_only() const;  // tokenizer and template only: no context can be made
    std::int32_t vocab_size() const;
    // The model's built-in chat template; it lives as long as the model.
    std::optional<std::string_view> chat_template() const;
    bool is_eog(Token token) const;
    // Appends the token's bytes (no allocation beyond `out`'s growth).
    void append_piece(Token token, std::string& out) const;
    long use_count() const;

private:
    struct State;
    explicit LlmModel(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    friend LlmResult<LlmModel> llm_load_model(const std::filesystem::path&, std::int32_t, bool);
};

// One context of a model; it holds its own reference to the model. Used by
// one thread at a time.
class LlmContext {
public:
    const LlmModel& model() const { return model_; }
    llama_context* raw() const { return ctx_.get(); }
    std::uint32_t n_ctx() const;
    std::uint32_t n_batch() const;
    std::int32_t threads() const;

    // Empties the memory (data included) before a new prompt.
    void clear_memory();
    // Decodes tokens at first_position, first_position + 1, ... in chunks of
    // the logical batch size, with logits for the last token only.
    // ModelFailed carries llama.cpp's status.
    LlmResult<void> decode(std::span<const Token> tokens, std::int32_t first_position);

private:
    struct Free {
        void operator()(llama_context* ctx) const;
    };
    struct FreePool {
        void operator()(ggml_threadpool* pool) const;
    };
    LlmContext(LlmModel model, llama_context* ctx);
    LlmModel model_;                                   // released last
    std::unique_ptr<ggml_threadpool, FreePool> pool_;  // outlives the context using it
    std::unique_ptr<llama_context, Free> ctx_;         // freed first
    friend LlmResult<LlmContext> llm_new_context(const LlmModel&, std::uint32_t, std::uint32_t);
};

// Loads a GGUF model: CantLoad when the file cannot be loaded or the path
// holds a NUL byte. `vocab_only` is llama.cpp's vocabulary-only load; every
// real use passes false.
LlmResult<LlmModel> llm_load_model(const std::filesystem::path& path, std::int32_t gpu_layers, bool vocab_only = false);

// A context of the given length and logical batch size, with
// llm_thread_count() threads for generation and batches; CantStart when
// llama.cpp refuses it or the model was loaded without its weights.
// Without GPU layers everything stays on the CPU.
LlmResult<LlmContext> llm_new_context(const LlmModel& model, std::uint32_t n_ctx, std::uint32_t n_batch);

// Tokens of a text (cut at its first NUL byte); empty when llama.cpp gives
// none.
std::vector<Token> llm_tokenize(const LlmModel& model, std::string_view text, bool add_special, bool parse_special);

// The bytes of one token (possibly part of a multi-byte character); empty
// for a piece longer than 256 bytes.
std::string llm_token_piece(const LlmModel& model, Token token);

// A chat template applied by llama.cpp to the messages, asking for the
// assistant's prefix when told so, into a buffer of `capacity` bytes. None
// when llama.cpp does not know the template or the text does not fit.
std::optional<std::string> llm_chat_apply(std::string_view chat_template, std::span<const ChatMessage> messages,
                                          bool add_assistant, std::size_t capacity);

// Threads for a new context: KIT_LLM_THREADS when it is a decimal 32-bit
// integer (an optional sign, digits only), else the parallelism rule.
std::int32_t llm_thread_count();
// The rule itself: `env` is KIT_LLM_THREADS (absent when unset); a
// `parallelism` of 0 means the system cannot tell (4 threads). Otherwise 1
// processor gives 1 thread, n processors n - 1, at most 8.
std::int32_t thread_count_from(std::optional<std::string_view> env, unsigned parallelism);

// Bytes as UTF-8 text; every maximal invalid subsequence becomes U+FFFD.
std::string bytes_to_text(std::string_view bytes);

}  // namespace kit::llm
