#pragma once
// Answering one question (or recipe) about one call with the notes model.
//
//   answer_question   one generation pass (a transcript too long for the
//                     prompt cut to its first three quarters), answer text
//                     or NotesError

#include <optional>
#include <string>
#include <string_view>

#include "vobi-core/notes/notes_error.hpp"
#include "vobi-core/notes/notes_llm.hpp"
#include "vobi-core/notes/notes_prompts.hpp"
#include "vobi-core/records/notes_record.hpp"

namespace vobi {

// Prompt budget n_ctx - 1552 tokens; a transcript that must be shortened
// keeps at least 5 lines, else NoNotes. Output cap min(n_ctx - prompt - 8,
// 1536); answer sampling (temperature 0.2).
NotesResult<std::string> answer_question(NotesLlm& llm, AskRecipe recipe, std::string_view question,
                                         const std::optional<Notes>& notes, std::string_view transcript,
                                         const NamesByLabel& speakers, const NotesHook& hook);

}  // namespace vobi
