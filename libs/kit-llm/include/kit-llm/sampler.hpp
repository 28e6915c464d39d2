#pragma once
// Sampler chains of the kit.
//
//   SamplerSettings       the knobs of the fixed chain
//   kNotesSampling        notes: last n 64, seed 42, temperature 0.15, ...
//   kAnswerSampling       answers: the same at temperature 0.2
//   LlmSampler            an owned chain that holds its model
//   llm_sampler_chain     the fixed chain: top-k 40, penalties, min-p,
//                         temperature, seeded pick (greedy at temperature <= 0)
//   llm_grammar_sampler   a GBNF grammar, then the greedy pick

#include "kit-llm/llm.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct llama_sampler;

namespace kit::llm {

struct SamplerSettings {
    std::int32_t last_n = 64;      // repetition window; 0 switches penalties off
    std::uint32_t seed = 42;       // seed of the final random pick
    float temperature = 0.15f;     // <= 0: greedy pick
    float min_p = 0.05f;           // used only when 0 < min_p < 1
    float repeat_penalty = 1.06f;  // used only when > 1
};

inline constexpr SamplerSettings kNotesSampling{64, 42, 0.15f, 0.05f, 1.06f};
inline constexpr SamplerSettings kAnswerSampling{64, 42, 0.2f, 0.05f, 1.06f};

// One sampler chain for one generation pass. It holds a reference to its
// model; the chain is freed when it goes away.
class LlmSampler {
public:
    enum class Kind { Chain, Grammar };

    Kind kind() const { return kind_; }
    llama_sampler* raw() const { return chain_.get(); }

    // Samples the context's last decoded position and accepts the token
    // into the chain (its penalty window, its grammar). InvalidSampling when
    // the logits hold NaN or +infinity, are all -infinity, or no token can
    // be chosen, or the context is not of the sampler's model. A grammar
    // chain tries the arg-max token alone first.
    LlmResult<Token> sample(LlmContext& ctx);

    // llama.cpp's names of the chain's samplers, in order ("top-k",
    // "penalties", "min-p", "temp", "dist", "greedy", "grammar").
    std::vector<std::string> stages() const;

private:
    struct Free {
        void operator()(llama_sampler* chain) const;
    };
    LlmSampler(LlmModel model, llama_sampler* chain, Kind kind);
    LlmModel model_;
    std::unique_ptr<llama_sampler, Free> chain_;
    Kind kind_;
    friend LlmSampler llm_sampler_chain(const LlmModel&, const SamplerSettings&);
    friend LlmResult<LlmSampler> llm_grammar_sampler(const LlmModel&, std::string_view, std::string_view);
};

// The fixed chain. llama.cpp fails to make one only when memory runs out;
// that throws std::runtime_error("llama_sampler_chain_init").
LlmSampler llm_sampler_chain(const LlmModel& model, const SamplerSettings& settings);

// A grammar chain from GBNF text (cut at its first NUL) and its root rule;
// GrammarInvalid when llama.cpp refuses the grammar.
LlmResult<LlmSampler> llm_grammar_sampler(const LlmModel& model, std::string_view grammar, std::string_view root);

}  // namespace kit::llm
