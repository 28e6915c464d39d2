#pragma once
// The notes taker: a meeting's transcript text becomes its `Notes` with the
// in-process notes model.
//
//   take_notes   one pass when the call fits, else part notes and a final
//                pass; the fallback writer when that road cannot be taken
//
// The pieces it is built from: notes_prompts.hpp (prompt texts),
// notes_chat.hpp (chat format), notes_llm.hpp (model and token loop),
// notes_parse.hpp (reading the answer), notes_naming.hpp (names by the
// model), notes_fallback.hpp (JSON fallback), notes_transcript.hpp
// (transcript text), notes_output.hpp and notes_error.hpp.

#include <string_view>
#include <vector>

#include "vobi-core/notes/notes_error.hpp"
#include "vobi-core/notes/notes_llm.hpp"
#include "vobi-core/notes/notes_naming.hpp"
#include "vobi-core/notes/notes_prompts.hpp"
#include "vobi-core/records/notes_record.hpp"

namespace vobi {

// One notes run's inputs besides the model; the prompt builders take the
// speakers, invitees, dictionary and options unchanged.
struct NotesRequest {
    std::string_view transcript;  // the prompt transcript text
    const NamesByLabel& speakers;
    const std::vector<std::string>& invitees;
    const std::vector<std::string>& dictionary;
    const NotesOptions& options;
    NotesHook hook;
    RealNameCheck is_real_name;  // speaker naming's test of the model's name guesses
};

NotesResult<Notes> take_notes(NotesLlm& llm, const NotesRequest& request);

}  // namespace vobi
