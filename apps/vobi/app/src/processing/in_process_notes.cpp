/*
 * Both functions load a language model from a GGUF path, run one job on it and hand back either
 * the result or a display text. The model is a local of the call, so each call loads its own and
 * lets it go on return. A load error is first wrapped as a notes error, which lets one text
 * function serve load and run failures alike.
 */
#include "in_process_notes.hpp"

#include <vobi-core/naming/naming_text.hpp>
#include <vobi-core/notes/notes.hpp>
#include <vobi-core/notes/notes_error.hpp>
#include <vobi-core/notes/notes_llm.hpp>
#include <vobi-core/notes/notes_questions.hpp>

namespace vobi::app::in_process {

std::expected<Notes, std::string> take_notes(const std::filesystem::path& gguf, std::string_view transcript,
                                             const NamesByLabel& speakers, const std::vector<std::string>& invitees,
                                             const std::vector<std::string>& dictionary, const NotesOptions& options) {
    auto llm = load_notes_llm_default(gguf);
    if (!llm) return std::unexpected(notes_error_text(NotesError::from_llm(llm.error())));
    // A real-name check is passed in here, while the question call below has none.
    auto notes = vobi::take_notes(*llm, {.transcript = transcript,
                                         .speakers = speakers,
                                         .invitees = invitees,
                                         .dictionary = dictionary,
                                         .options = options,
                                         .hook = NeverCancel{},
                                         .is_real_name = [](std::string_view name) { return is_real_name(name); }});
    if (!notes) return std::unexpected(notes_error_text(notes.error()));
    // Moves the value out of the local result instead of copying the notes.
    return std::move(*notes);
}

std::expected<std::string, std::string> answer(const std::filesystem::path& gguf, AskRecipe recipe,
                                               std::string_view question, const std::optional<Notes>& notes,
                                               std::string_view transcript, const NamesByLabel& speakers) {
    auto llm = load_notes_llm_default(gguf);
    if (!llm) return std::unexpected(notes_error_text(NotesError::from_llm(llm.error())));
    // The notes may be absent; they are handed on as they are, together with the transcript.
    auto text = answer_question(*llm, recipe, question, notes, transcript, speakers, NeverCancel{});
    if (!text) return std::unexpected(notes_error_text(text.error()));
    return std::move(*text);
}

}  // namespace vobi::app::in_process
