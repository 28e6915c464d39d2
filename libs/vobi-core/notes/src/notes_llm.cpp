/*
 * Loads a model with its context and generates text with it token by token. One loop does the
 * work: it samples a token, adds its text to the output and decodes it back into the context, so
 * that the next sample builds on it. Callers must have decoded a prompt first; run_generation_pass
 * does this itself, starting from cleared memory. A watch object carries the running token count
 * in and out of the loop and tells whether the caller's hook asked to stop.
 */
#include "vobi-core/notes/notes_llm.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vobi {

namespace {

using kit::llm::LlmError;
using kit::llm::LlmErrorKind;
using kit::llm::LlmResult;
using kit::llm::Token;

}  // namespace

// The context must already hold the tokens before start, since the first sample draws on their
// logits. A stop by the hook is not an error here: the partial text comes back as a value, and the
// caller has to look at watch.stopped.
LlmResult<GeneratedText> generate_tokens(kit::llm::LlmContext& context, const kit::llm::LlmModel& model,
                                         kit::llm::LlmSampler& chain, std::uint32_t start, std::uint64_t limit,
                                         GenerationWatch& watch, const AnswerComplete& complete) {
    const kit::llm::LlmModel held = model;  // released on every exit
    GeneratedText out;
    // Each token is counted into the run's total and shown to the caller's
    // check with the step the watch holds.
    const TokenProgress report =
        step_progress_adapter(watch.tokens, watch.step, watch.steps,
                              watch.keep_going ? watch.keep_going : KeepGoing(NeverCancel{}));
    for (std::uint64_t i = 0; i < limit; ++i) {
        const LlmResult<Token> token = chain.sample(context);
        if (!token) return std::unexpected(LlmError{LlmErrorKind::InvalidSampling, 0});
        out.tokens.push_back(*token);
        // The end token stays in out.tokens but adds no text and is never decoded, so it takes up
        // no position in the context. Code that continues after this output must allow for that.
        if (held.is_eog(*token)) break;
        held.append_piece(*token, out.bytes);
        // Added in 64 bits so the sum cannot wrap, while decode takes a signed 32-bit position:
        // 2147483647 still passes, the next one fails.
        const std::uint64_t position = static_cast<std::uint64_t>(start) + i;
        if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::unexpected(LlmError{LlmErrorKind::ModelFailed, -1});
        const Token one[1] = {*token};
        if (auto decoded = context.decode(one, static_cast<std::int32_t>(position)); !decoded)
            return std::unexpected(decoded.error());
        const bool go_on = report(1);
        watch.stopped = !go_on;
        if (!go_on) break;
        // The check gets the whole text so far, not just the last piece, and runs once the token
        // is already in the context.
        if (complete && complete(out.bytes)) break;
    }
    return out;
}

LlmResult<GeneratedText> generate_with_notes_sampler(kit::llm::LlmContext& context, const kit::llm::LlmModel& model,
                                                     std::uint32_t start, std::uint64_t limit, GenerationWatch& watch) {
    kit::llm::LlmSampler chain = kit::llm::llm_sampler_chain(model, kit::llm::kNotesSampling);
    return generate_tokens(context, model, chain, start, limit, watch);
}

LlmResult<NotesLlm> load_notes_llm(const std::filesystem::path& gguf, std::uint32_t context_length, bool use_gpu) {
    // Tested before the model is loaded, so a length out of range costs no load.
    if (context_length < kNotesContextMin || context_length > kNotesContextMax)
        return std::unexpected(LlmError{LlmErrorKind::CantStart, 0});
    auto model = kit::llm::llm_load_model(gguf, use_gpu ? 99 : 0, false);
    if (!model) return std::unexpected(LlmError{LlmErrorKind::CantLoad, 0});
    const std::uint32_t batch = context_length < kNotesContextMax ? 512 : 2048;
    auto context = kit::llm::llm_new_context(*model, context_length, batch);
    if (!context) return std::unexpected(LlmError{LlmErrorKind::CantStart, 0});
    return NotesLlm(std::move(*context));
}

LlmResult<NotesLlm> load_notes_llm_default(const std::filesystem::path& gguf) {
    return load_notes_llm(gguf, kNotesContextMax, true);
}

// Tells how many tokens may still be generated, keeping 8 positions spare. With n_ctx 4096, a
// prompt of 4000 and a cap of 512, used is 4008 and the result 88; with a prompt of 4090 it is 0.
// The early return also keeps the unsigned subtraction from wrapping.
std::uint64_t output_cap(std::uint32_t n_ctx, std::size_t prompt_tokens, std::uint64_t cap) {
    const std::uint64_t used = static_cast<std::uint64_t>(prompt_tokens) + 8;
    if (n_ctx <= used) return 0;
    return std::min<std::uint64_t>(n_ctx - used, cap);
}

NotesResult<GeneratedText> run_generation_pass(NotesLlm& llm, std::span<const Token> prompt, std::uint64_t cap,
                                               const kit::llm::SamplerSettings& settings, NotesProgress& progress,
                                               const NotesHook& hook) {
    kit::llm::LlmContext& context = llm.context();
    // Positions restart at 0 below, so nothing from an earlier pass may remain.
    context.clear_memory();
    // Without a prompt there are no logits to sample from.
    if (prompt.empty()) return GeneratedText{};
    if (prompt.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(NotesError::from_llm(LlmError{LlmErrorKind::ModelFailed, -1}));
    if (auto decoded = context.decode(prompt, 0); !decoded)
        return std::unexpected(NotesError::from_llm(decoded.error()));
    // The context must keep room for what is generated, whatever the caller asked.
    const std::uint64_t limit = std::min(cap, output_cap(llm.n_ctx(), prompt.size(), cap));
    GenerationWatch watch;
    watch.tokens = progress.tokens;
    watch.step = progress.step;
    watch.steps = progress.steps;
    watch.keep_going = hook;
    kit::llm::LlmSampler chain = kit::llm::llm_sampler_chain(llm.model(), settings);
    auto generated =
        generate_tokens(context, llm.model(), chain, static_cast<std::uint32_t>(prompt.size()), limit, watch);
    // Copied back before the error checks, so tokens of a failed or stopped pass still count in
    // the run's total.
    progress.tokens = watch.tokens;
    if (!generated) return std::unexpected(NotesError::from_llm(generated.error()));
    // Here a stop does become an error, and the partial text is dropped.
    if (watch.stopped) return std::unexpected(NotesError::stopped());
    return std::move(*generated);
}

}  // namespace vobi
