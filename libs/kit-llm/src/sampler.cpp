// Owned sampler chains over the bridge.

#include "kit-llm/sampler.hpp"

#include "kit-llm/bridge.hpp"

#include <stdexcept>

namespace kit::llm {

// Builds, runs and describes owned sampler chains. Both factories ask the bridge for a raw chain,
// report failure when it is null, and otherwise wrap it together with the model handle and a kind.
// That kind later decides which bridge call draws a token, so it has to match the factory's chain.
void LlmSampler::Free::operator()(llama_sampler* chain) const { llm_bridge_sampler_free(chain); }

LlmSampler::LlmSampler(LlmModel model, llama_sampler* chain, Kind kind)
    : model_(std::move(model)), chain_(chain), kind_(kind) {}

LlmResult<Token> LlmSampler::sample(LlmContext& ctx) {
    const Token token = kind_ == Kind::Grammar ? llm_bridge_sample_grammar(chain_.get(), ctx.raw())
                                               : llm_bridge_sample(chain_.get(), ctx.raw());
    // A negative token is the bridge's refusal, for instance when nothing has been decoded yet, so
    // callers get an error instead of a bad id.
    if (token < 0) return std::unexpected(LlmError{LlmErrorKind::InvalidSampling});
    return token;
}

std::vector<std::string> LlmSampler::stages() const {
    std::vector<std::string> names;
    const int n = llama_sampler_chain_n(chain_.get());
    for (int i = 0; i < n; ++i) {
        const char* name = llama_sampler_name(llama_sampler_chain_get(chain_.get(), i));
        names.emplace_back(name == nullptr ? "" : name);
    }
    return names;
}

LlmSampler llm_sampler_chain(const LlmModel& model, const SamplerSettings& settings) {
    llama_sampler* chain = llm_bridge_sampler_chain(model.raw(), settings.last_n, settings.seed, settings.temperature,
                                                    settings.min_p, settings.repeat_penalty);
    if (chain == nullptr) throw std::runtime_error("llama_sampler_chain_init");
    return LlmSampler(model, chain, LlmSampler::Kind::Chain);
}

LlmResult<LlmSampler> llm_grammar_sampler(const LlmModel& model, std::string_view grammar, std::string_view root) {
    // A view need not end in NUL, so the text is copied for c_str. Cutting at the first NUL keeps
    // the copy equal to what C code reads; with no NUL, find gives npos and the whole text stays.
    const std::string rules(grammar.substr(0, grammar.find('\0')));
    const std::string start(root.substr(0, root.find('\0')));
    llama_sampler* chain = llm_bridge_grammar_sampler(model.raw(), rules.c_str(), start.c_str());
    if (chain == nullptr) return std::unexpected(LlmError{LlmErrorKind::GrammarInvalid});
    return LlmSampler(model, chain, LlmSampler::Kind::Grammar);
}

}  // namespace kit::llm
