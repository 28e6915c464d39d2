#pragma once
// The in-process notes model and its token loop.
//
//   ProgressReport / NotesProgress  step, steps, tokens shown to the hook
//   NotesHook, NeverCancel          keep-going check (true: go on)
//   GenerationWatch                 running count, stop flag and hook of a run
//   GeneratedText                   raw piece bytes and sampled tokens
//   generate_tokens                 the token loop, with any sampler
//   generate_with_notes_sampler     the token loop with the notes settings
//   NotesLlm                        a loaded notes model and its context
//   load_notes_llm(_default)        load a GGUF file for notes
//   run_generation_pass             clear, decode the prompt, generate
//
// One token loop serves every pass: the notes taker's final pass calls
// generate_with_notes_sampler, its other passes run_generation_pass, which
// uses the same loop with the caller's sampler settings, and the fallback
// writer and the naming pass call generate_tokens with their grammars.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <kit-llm/llm.hpp>
#include <kit-llm/sampler.hpp>

#include "vobi-core/notes/notes_error.hpp"
#include "vobi-core/records/small_utils.hpp"

namespace vobi {

// ProgressReport (small_utils.hpp): pass that runs from 0, passes planned,
// tokens generated in the run so far.
using NotesProgress = ProgressReport;

using NotesHook = std::function<bool(const NotesProgress&)>;

struct GenerationWatch {
    std::uint64_t tokens = 0;  // shared by every call of one run
    bool stopped = false;      // written by the loop after each report
    std::uint64_t step = 0;
    std::uint64_t steps = 0;
    NotesHook keep_going = NeverCancel{};
};

struct GeneratedText {
    std::string bytes;                    // concatenated pieces, maybe not UTF-8
    std::vector<kit::llm::Token> tokens;  // in sampling order, end token included
    std::string text() const { return kit::llm::bytes_to_text(bytes); }
};

// Whether the answer so far is whole: a pass under a grammar may end before
// the model's end token.
using AnswerComplete = std::function<bool(std::string_view bytes)>;

// The one token loop of the notes model. Samples with `sampler` from the
// logits the prompt left in `context`, feeds every token back at start,
// start + 1, ... (a position past the largest 32-bit one fails) and reports
// after each; ends at the model's end-of-generation token (kept in the list,
// never decoded), at `limit` tokens, when the check answers false (success,
// watch.stopped set), or when `complete` answers true after a token.
kit::llm::LlmResult<GeneratedText> generate_tokens(kit::llm::LlmContext& context, const kit::llm::LlmModel& model,
                                                   kit::llm::LlmSampler& sampler, std::uint32_t start,
                                                   std::uint64_t limit, GenerationWatch& watch,
                                                   const AnswerComplete& complete = {});

// generate_tokens with the notes sampler settings.
kit::llm::LlmResult<GeneratedText> generate_with_notes_sampler(kit::llm::LlmContext& context,
                                                               const kit::llm::LlmModel& model, std::uint32_t start,
                                                               std::uint64_t limit, GenerationWatch& watch);

class NotesLlm {
public:
    kit::llm::LlmContext& context() { return context_; }
    const kit::llm::LlmModel& model() const { return context_.model(); }
    std::uint32_t n_ctx() const { return context_.n_ctx(); }

private:
    explicit NotesLlm(kit::llm::LlmContext context) : context_(std::move(context)) {}
    kit::llm::LlmContext context_;
    friend kit::llm::LlmResult<NotesLlm> load_notes_llm(const std::filesystem::path&, std::uint32_t, bool);
};

inline constexpr std::uint32_t kNotesContextMin = 8192;
inline constexpr std::uint32_t kNotesContextMax = 32768;

// A context length outside 8192..32768 is CantStart without reading the
// file; 99 GPU layers when asked, else none; batch 512 (2048 at 32768).
kit::llm::LlmResult<NotesLlm> load_notes_llm(const std::filesystem::path& gguf, std::uint32_t context_length,
                                             bool use_gpu);
kit::llm::LlmResult<NotesLlm> load_notes_llm_default(const std::filesystem::path& gguf);

// min(n_ctx - prompt - 8, cap), never below 0.
std::uint64_t output_cap(std::uint32_t n_ctx, std::size_t prompt_tokens, std::uint64_t cap);

// One generation pass: clears the memory, decodes the prompt at 0, then
// generates at most `cap` tokens (nothing when n_ctx <= prompt + 8). The
// hook's false is Stopped; `progress.tokens` counts across passes.
NotesResult<GeneratedText> run_generation_pass(NotesLlm& llm, std::span<const kit::llm::Token> prompt,
                                               std::uint64_t cap, const kit::llm::SamplerSettings& settings,
                                               NotesProgress& progress, const NotesHook& hook);

}  // namespace vobi
