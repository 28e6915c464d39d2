#pragma once
// Answering one question (or recipe) about one call with the notes model.
//
//   shorten_transcript_for_prompt   keep the first three quarters, at a line end
//   answer_question                 one generation pass, answer text or NotesError

#include <optional>
#include <string>
#include <string_view>

#include "vobi-core/notes/notes_error.hpp"
#include "vobi-core/notes/notes_llm.hpp"
#include "vobi-core/notes/notes_prompts.hpp"
#include "vobi-core/records/notes_record.hpp"

namespace vobi {

// Cut at 3/4 of the bytes (backed up to a character start), then back to
// the last line feed before that point when there is one.
std::string_view shorten_transcript_for_prompt(std::string_view transcript);

// Prompt budget n_ctx - 1552 tokens; a transcript that must be shortened
// keeps at least 5 lines, else NoNotes. Output cap min(n_ctx - prompt - 8,
// 1536); answer sampling (temperature 0.2).
NotesResult<std::string> answer_question(NotesLlm& llm, AskRecipe recipe, std::string_view question,
                                         const std::optional<Notes>& notes, std::string_view transcript,
                                         const NamesByLabel& speakers, const NotesHook& hook);

}  // namespace vobi
