#pragma once
// The thin layer over llama.cpp's public interface, with C linkage: plain
// integers, floats, pointers and NUL-terminated texts. It owns no policy
// beyond what is here: llama.cpp's parameter records filled in, the one
// fixed sampler chain, chunked decoding, and sampling guarded against broken
// logits. Nothing thrown inside llama.cpp crosses it. The owned handles of
// kit-llm (llm.hpp, sampler.hpp) are the way the rest of the program uses it.

#include <llama.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// --- start and logging --------------------------------------------------

// Log callback that drops every message.
void llm_bridge_log_silent(enum ggml_log_level level, const char* text, void* user_data);

// Silences llama.cpp's log, then starts its back end. Call once per process
// (llm_load_model does, under a once-guard).
void llm_bridge_init(void);

// --- models and contexts ------------------------------------------------

// llama.cpp's default model parameters with the number of GPU layers set.
// With 0 GPU layers the device list is empty (no offload device at all).
// `vocab_only` goes into llama.cpp's first boolean option; callers pass false.
struct llama_model_params llm_bridge_model_params(int32_t gpu_layers, bool vocab_only);

// Loads a GGUF file; null when it cannot be loaded.
struct llama_model* llm_bridge_model_load(const char* path, int32_t gpu_layers, bool vocab_only);
void llm_bridge_model_free(struct llama_model* model);

// llama.cpp's default context parameters with the context length and the
// logical batch size set. Without `gpu` the key/value cache and host
// operations stay on the CPU. Threads > 0 set both the generation and the
// batch thread counts (at most ggml's GGML_MAX_N_THREADS); otherwise
// llama.cpp's default stays.
struct llama_context_params llm_bridge_context_params(uint32_t n_ctx, uint32_t n_batch, int32_t threads, bool gpu);

// A new context; null when llama.cpp refuses it.
struct llama_context* llm_bridge_context_new(struct llama_model* model, uint32_t n_ctx, uint32_t n_batch,
                                             int32_t threads, bool gpu);
void llm_bridge_context_free(struct llama_context* ctx);

// Gives the context a thread pool of its own thread count that lives
// across decode calls (without one, ggml starts its threads again for
// every call: most of the time of a one-token decode). The pool serves
// generation and batches; free it with llm_bridge_threadpool_free after the
// context. Null when the pool cannot be made: the context then keeps
// ggml's own.
struct ggml_threadpool* llm_bridge_context_threadpool(struct llama_context* ctx);
void llm_bridge_threadpool_free(struct ggml_threadpool* pool);

uint32_t llm_bridge_n_ctx(const struct llama_context* ctx);

// Empties the context's memory, data buffers included.
void llm_bridge_memory_clear(struct llama_context* ctx);

// --- text ---------------------------------------------------------------

// The model's built-in chat template, or null.
const char* llm_bridge_model_chat_template(const struct llama_model* model);

// Applies a chat template to `count` role/content pairs. Returns
// llama.cpp's answer (the full length, which may exceed `capacity`), or -1
// when the pairs cannot be set up.
int32_t llm_bridge_chat_apply(const char* tmpl, const char* const* roles, const char* const* contents, size_t count,
                              bool add_assistant, char* buffer, int32_t capacity);

// Tokenizes on the model's vocabulary: llama.cpp's count, negative when the
// room is too small.
int32_t llm_bridge_tokenize(const struct llama_model* model, const char* text, int32_t length, llama_token* tokens,
                            int32_t capacity, bool add_special, bool parse_special);

// The bytes of a token, no leading space stripped, special tokens not
// rendered. Negative when the buffer is too small.
int32_t llm_bridge_token_piece(const struct llama_model* model, llama_token token, char* buffer, int32_t capacity);

// Whether the token ends generation for this model.
bool llm_bridge_token_is_eog(const struct llama_model* model, llama_token token);

// --- decoding -----------------------------------------------------------

// Decodes `count` tokens of sequence 0 at positions first_position,
// first_position + 1, ..., in chunks of at most the context's logical batch
// size. Logits are asked for the last token of each chunk only, so after
// success those of the last token are at position -1. Returns the first
// non-zero llama.cpp status (-1 as well for a count or positions out of
// range), or 0; an empty list returns 0 without calling llama.cpp.
int32_t llm_bridge_decode(struct llama_context* ctx, const llama_token* tokens, int32_t count, int32_t first_position);

// --- sampling -----------------------------------------------------------

// The fixed chain: top-k 40; repetition penalties when last_n > 0 and
// repeat_penalty > 1 (frequency and presence 0); then, when temperature > 0,
// min-p (only when 0 < min_p < 1, keeping at least 1), temperature and the
// seeded distribution; at temperature <= 0 the greedy pick instead. Null only
// when llama.cpp runs out of memory.
struct llama_sampler* llm_bridge_sampler_chain(const struct llama_model* model, int32_t last_n, uint32_t seed,
                                               float temperature, float min_p, float repeat_penalty);

// A chain of exactly two samplers: the GBNF grammar from its root rule, then
// the greedy pick. Null when the grammar does not parse.
struct llama_sampler* llm_bridge_grammar_sampler(const struct llama_model* model, const char* grammar,
                                                 const char* root);

void llm_bridge_sampler_free(struct llama_sampler* sampler);

// Index of the first largest value, NaN ignored (+infinity counts); 0 for an
// empty list or a NaN first value.
size_t llm_bridge_argmax(const float* values, size_t count);

// The logit guard: false for no logits, an empty vocabulary, any NaN or
// +infinity, or no finite value at all.
bool llm_bridge_logits_usable(const float* logits, size_t count);

// Samples the last decoded position with a chain of llm_bridge_sampler_chain
// and accepts the token into it; -1 when the logits are broken or no token
// can be chosen.
llama_token llm_bridge_sample(struct llama_sampler* chain, struct llama_context* ctx);

// Samples under a chain of llm_bridge_grammar_sampler. The arg-max token is
// tried against the grammar alone first; only when the grammar refuses it is
// the whole vocabulary run through the chain. -1 as above.
llama_token llm_bridge_sample_grammar(struct llama_sampler* chain, struct llama_context* ctx);

}  // extern "C"
