// The C-linkage layer over llama.cpp. Every entry point that can reach code
// which throws catches everything and answers with its failure value.

#include "kit-llm/bridge.hpp"

#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

namespace {

// The one device list that means "no offload device": llama.cpp reads a
// null-terminated list and keeps the pointer only while loading.
ggml_backend_dev_t no_devices[1] = {nullptr};

const llama_vocab* vocab_of(const llama_model* model) { return llama_model_get_vocab(model); }

// Logits of the last decoded position over the whole vocabulary, or null
// when the guard refuses them.
const float* guarded_logits(llama_context* ctx, size_t& count) {
    const llama_model* model = llama_get_model(ctx);
    const int32_t n_vocab = model == nullptr ? 0 : llama_vocab_n_tokens(vocab_of(model));
    if (n_vocab <= 0) return nullptr;
    const float* logits = llama_get_logits_ith(ctx, -1);
    count = static_cast<size_t>(n_vocab);
    if (!llm_bridge_logits_usable(logits, count)) return nullptr;
    return logits;
}

}  // namespace

extern "C" {

void llm_bridge_log_silent(enum ggml_log_level, const char*, void*) {}

void llm_bridge_init(void) {
    llama_log_set(llm_bridge_log_silent, nullptr);
    llama_backend_init();
}

struct llama_model_params llm_bridge_model_params(int32_t gpu_layers, bool vocab_only) {
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = gpu_layers;
    if (gpu_layers == 0) params.devices = no_devices;
    params.vocab_only = vocab_only;
    return params;
}

struct llama_model* llm_bridge_model_load(const char* path, int32_t gpu_layers, bool vocab_only) {
    if (path == nullptr) return nullptr;
    try {
        return llama_model_load_from_file(path, llm_bridge_model_params(gpu_layers, vocab_only));
    } catch (...) {
        return nullptr;
    }
}

void llm_bridge_model_free(struct llama_model* model) {
    if (model != nullptr) llama_model_free(model);
}

struct llama_context_params llm_bridge_context_params(uint32_t n_ctx, uint32_t n_batch, int32_t threads, bool gpu) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = n_ctx;
    params.n_batch = n_batch;
    // Decision: sliding-window layers keep a cache of their window (plus one
    // micro-batch) instead of llama.cpp's default full-length one. Every
    // caller clears the memory before a prompt and only ever appends, so the
    // full-length cache (kept for rolling back positions) buys nothing here,
    // while it costs the notes model 1.3 GB at 32768 tokens, and its
    // attention walks the whole depth on every token. llama-bench measures
    // with the same setting. Tokens are the same while a run fits the window
    // cache; past it only the summation order changes, as a change of
    // thread count changes it.
    params.swa_full = false;
    if (!gpu) {
        params.offload_kqv = false;
        params.op_offload = false;
    }
    if (threads > 0) {
        // ggml cannot run more threads than this; a larger count from the
        // environment would have it start (and spin) thread after thread.
        const int32_t n = std::min<int32_t>(threads, GGML_MAX_N_THREADS);
        params.n_threads = n;
        params.n_threads_batch = n;
    }
    return params;
}

struct llama_context* llm_bridge_context_new(struct llama_model* model, uint32_t n_ctx, uint32_t n_batch,
                                             int32_t threads, bool gpu) {
    if (model == nullptr) return nullptr;
    try {
        return llama_init_from_model(model, llm_bridge_context_params(n_ctx, n_batch, threads, gpu));
    } catch (...) {
        return nullptr;
    }
}

void llm_bridge_context_free(struct llama_context* ctx) {
    if (ctx != nullptr) llama_free(ctx);
}

struct ggml_threadpool* llm_bridge_context_threadpool(struct llama_context* ctx) {
    if (ctx == nullptr) return nullptr;
    try {
        ggml_threadpool_params params = ggml_threadpool_params_default(llama_n_threads(ctx));
        ggml_threadpool* pool = ggml_threadpool_new(&params);
        if (pool != nullptr) llama_attach_threadpool(ctx, pool, nullptr);
        return pool;
    } catch (...) {
        return nullptr;
    }
}

void llm_bridge_threadpool_free(struct ggml_threadpool* pool) {
    if (pool != nullptr) ggml_threadpool_free(pool);
}

uint32_t llm_bridge_n_ctx(const struct llama_context* ctx) { return llama_n_ctx(ctx); }

void llm_bridge_memory_clear(struct llama_context* ctx) { llama_memory_clear(llama_get_memory(ctx), true); }

const char* llm_bridge_model_chat_template(const struct llama_model* model) {
    return llama_model_chat_template(model, nullptr);
}

int32_t llm_bridge_chat_apply(const char* tmpl, const char* const* roles, const char* const* contents, size_t count,
                              bool add_assistant, char* buffer, int32_t capacity) {
    try {
        std::vector<llama_chat_message> messages(std::max<size_t>(count, 1));
        for (size_t i = 0; i < count; ++i) messages[i] = {roles[i], contents[i]};
        return llama_chat_apply_template(tmpl, messages.data(), count, add_assistant, buffer, capacity);
    } catch (...) {
        return -1;
    }
}

int32_t llm_bridge_tokenize(const struct llama_model* model, const char* text, int32_t length, llama_token* tokens,
                            int32_t capacity, bool add_special, bool parse_special) {
    try {
        return llama_tokenize(vocab_of(model), text, length, tokens, capacity, add_special, parse_special);
    } catch (...) {
        return 0;
    }
}

int32_t llm_bridge_token_piece(const struct llama_model* model, llama_token token, char* buffer, int32_t capacity) {
    try {
        return llama_token_to_piece(vocab_of(model), token, buffer, capacity, 0, false);
    } catch (...) {
        return 0;
    }
}

bool llm_bridge_token_is_eog(const struct llama_model* model, llama_token token) {
    return llama_vocab_is_eog(vocab_of(model), token);
}

int32_t llm_bridge_decode(struct llama_context* ctx, const llama_token* tokens, int32_t count, int32_t first_position) {
    if (count == 0) return 0;
    if (count < 0 || first_position < 0 || first_position > std::numeric_limits<int32_t>::max() - count) {
        return -1;
    }
    const int32_t batch_size = static_cast<int32_t>(
        std::min<uint32_t>(llama_n_batch(ctx), static_cast<uint32_t>(std::numeric_limits<int32_t>::max())));
    if (batch_size <= 0) return -1;
    // A batch only as large as the first chunk: one token at a time while
    // generating must not allocate a whole logical batch per call.
    const int32_t room = std::min(batch_size, count);
    llama_batch batch = llama_batch_init(room, 0, 1);
    int32_t status = 0;
    try {
        for (int32_t start = 0; start < count && status == 0; start += room) {
            const int32_t n = std::min(room, count - start);
            for (int32_t i = 0; i < n; ++i) {
                batch.token[i] = tokens[start + i];
                batch.pos[i] = first_position + start + i;
                batch.n_seq_id[i] = 1;
                batch.seq_id[i][0] = 0;
                batch.logits[i] = 0;
            }
            batch.logits[n - 1] = 1;
            batch.n_tokens = n;
            status = llama_decode(ctx, batch);
        }
    } catch (...) {
        status = -1;
    }
    llama_batch_free(batch);
    return status;
}

struct llama_sampler* llm_bridge_sampler_chain(const struct llama_model* model, int32_t last_n, uint32_t seed,
                                               float temperature, float min_p, float repeat_penalty) {
    llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    if (chain == nullptr) return nullptr;
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(40));
    if (last_n > 0 && repeat_penalty > 1.0f) {
        const int32_t n_vocab = model == nullptr ? 0 : llama_vocab_n_tokens(vocab_of(model));
        llama_sampler_chain_add(chain, llama_sampler_init_penalties(n_vocab, last_n, repeat_penalty, 0.0f, 0.0f));
    }
    if (temperature > 0.0f) {
        if (min_p > 0.0f && min_p < 1.0f) llama_sampler_chain_add(chain, llama_sampler_init_min_p(min_p, 1));
        llama_sampler_chain_add(chain, llama_sampler_init_temp(temperature));
        llama_sampler_chain_add(chain, llama_sampler_init_dist(seed));
    } else {
        llama_sampler_chain_add(chain, llama_sampler_init_greedy());
    }
    return chain;
}

struct llama_sampler* llm_bridge_grammar_sampler(const struct llama_model* model, const char* grammar,
                                                 const char* root) {
    if (model == nullptr || grammar == nullptr || root == nullptr) return nullptr;
    llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    if (chain == nullptr) return nullptr;
    llama_sampler* rules = nullptr;
    try {
        rules = llama_sampler_init_grammar(vocab_of(model), grammar, root);
    } catch (...) {
        rules = nullptr;
    }
    if (rules == nullptr) {
        llama_sampler_free(chain);
        return nullptr;
    }
    llama_sampler_chain_add(chain, rules);
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());
    return chain;
}

void llm_bridge_sampler_free(struct llama_sampler* sampler) {
    if (sampler != nullptr) llama_sampler_free(sampler);
}

size_t llm_bridge_argmax(const float* values, size_t count) {
    if (count == 0 || std::isnan(values[0])) return 0;
    size_t best = 0;
    float top = values[0];
    for (size_t i = 1; i < count; ++i) {
        if (values[i] > top) {  // false for NaN: NaN never wins
            top = values[i];
            best = i;
        }
    }
    return best;
}

bool llm_bridge_logits_usable(const float* logits, size_t count) {
    if (logits == nullptr || count == 0) return false;
    constexpr float inf = std::numeric_limits<float>::infinity();
    // No early exit: the plain loop over the whole vocabulary vectorizes.
    bool broken = false;
    bool any_finite = false;
    for (size_t i = 0; i < count; ++i) {
        const float v = logits[i];
        broken |= (v != v) | (v == inf);
        any_finite |= (v > -inf);
    }
    return !broken && any_finite;
}

llama_token llm_bridge_sample(struct llama_sampler* chain, struct llama_context* ctx) {
    if (chain == nullptr || ctx == nullptr) return -1;
    try {
        size_t count = 0;
        if (guarded_logits(ctx, count) == nullptr) return -1;
        const llama_token token = llama_sampler_sample(chain, ctx, -1);
        return (token < 0 || static_cast<size_t>(token) >= count) ? -1 : token;
    } catch (...) {
        return -1;
    }
}

llama_token llm_bridge_sample_grammar(struct llama_sampler* chain, struct llama_context* ctx) {
    if (chain == nullptr || ctx == nullptr) return -1;
    try {
        size_t count = 0;
        const float* logits = guarded_logits(ctx, count);
        if (logits == nullptr) return -1;
        llama_sampler* rules = llama_sampler_chain_get(chain, 0);
        if (rules == nullptr) return -1;

        // Fast path: most of the time the model's favourite is allowed, and
        // one candidate costs the grammar far less than the whole vocabulary.
        const auto best = static_cast<llama_token>(llm_bridge_argmax(logits, count));
        llama_token_data single{best, 1.0f, 0.0f};
        llama_token_data_array one{&single, 1, -1, false};
        llama_sampler_apply(rules, &one);
        if (std::isfinite(single.logit)) {
            llama_sampler_accept(chain, best);
            return best;
        }

        std::vector<llama_token_data> candidates(count);
        for (size_t i = 0; i < count; ++i) candidates[i] = {static_cast<llama_token>(i), logits[i], 0.0f};
        llama_token_data_array all{candidates.data(), candidates.size(), -1, false};
        llama_sampler_apply(chain, &all);
        if (all.selected < 0 || static_cast<size_t>(all.selected) >= all.size) return -1;
        const llama_token_data& chosen = all.data[all.selected];
        if (!std::isfinite(chosen.logit)) return -1;
        llama_sampler_accept(chain, chosen.id);
        return chosen.id;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
