#pragma once
// Naming speakers with the notes model, right after a notes pass, in the
// same context.
//
//   TranscriptLinePair        (label, text) of one prompt transcript line
//   transcript_line_speakers  the lines of "[t] [label]: text"
//   fold_words                lower-cased, white space folded to one space
//   contains_name_guess       same speaker, name and evidence already listed
//   name_speakers_with_model  the whole request: the turn that asks for
//                             names, an answer under a grammar of the offered
//                             labels, the guesses the transcript supports
//
// The model's answer is untrusted: every guess needs evidence that holds the
// name and was said by (or right next to) the guessed speaker.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <kit-llm/llm.hpp>

#include "vobi-core/notes/notes_error.hpp"
#include "vobi-core/notes/notes_llm.hpp"
#include "vobi-core/records/voices.hpp"

namespace vobi {

struct TranscriptLinePair {
    std::string speaker;
    std::string text;
    bool operator==(const TranscriptLinePair&) const = default;
};

std::vector<TranscriptLinePair> transcript_line_speakers(std::string_view transcript);
std::string fold_words(std::string_view text);
bool contains_name_guess(const std::vector<NameGuess>& guesses, const NameGuess& guess);

// Speaker naming's test of a name ("unknown", "speaker", "n/a" are not).
using RealNameCheck = std::function<bool(std::string_view)>;

// `prompt_tokens` and `generated` are those of the notes pass that the
// context still holds; every naming token counts in `progress.tokens` and
// is shown to the hook.
NotesResult<std::vector<NameGuess>> name_speakers_with_model(kit::llm::LlmContext& context,
                                                             const kit::llm::LlmModel& model,
                                                             std::string_view transcript, std::size_t prompt_tokens,
                                                             std::span<const kit::llm::Token> generated,
                                                             NotesProgress& progress, const NotesHook& hook,
                                                             const RealNameCheck& is_real_name);

}  // namespace vobi
