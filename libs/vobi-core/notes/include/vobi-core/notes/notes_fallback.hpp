#pragma once
// The fallback notes writer: JSON answers under a grammar, pass by pass.
//
//   RawNotes / parse_raw_notes  one pass's answer (five keys, no repeats)
//   is_placeholder_text         "", "-", "n/a", "none", "null", "nothing"
//   lowercase_words, quote_in_text, strip_label_brackets
//   pass_user_text, build_pass_prompt
//   parse_pass_answer(_loose)   answer -> Notes, actions checked against the pass
//   write_fallback_notes        cut, write every pass, merge
//
// The answers are untrusted: an action that quotes the call must be found in
// the text the model was shown.

#include "vobi-core/records/record_readers.hpp"
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kit-llm/llm.hpp>

#include "vobi-core/notes/notes_error.hpp"
#include "vobi-core/notes/notes_llm.hpp"
#include "vobi-core/notes/notes_prompts.hpp"
#include "vobi-core/records/notes_record.hpp"
#include "vobi-core/records/json_record.hpp"

namespace vobi {

// One pass's answer is the shared Raw record, read by parse_raw_notes.
using RawNotes = Raw;

bool is_placeholder_text(std::string_view text);
std::vector<std::string> lowercase_words(std::string_view text);
bool quote_in_text(std::string_view quote, std::string_view text);
std::string strip_label_brackets(std::string_view text);

std::string pass_user_text(std::string_view pass_text, const NamesByLabel& speakers,
                           const std::vector<std::string>& invitees, const std::vector<std::string>& dictionary);

struct PassPrompt {
    std::string text;
    std::vector<kit::llm::Token> tokens;
};
// None when the prompt does not fit n_ctx - 4104 tokens.
std::optional<PassPrompt> build_pass_prompt(const NotesLlm& llm, std::string_view transcript, std::size_t offset,
                                            std::string_view chunk, const NamesByLabel& speakers,
                                            const std::vector<std::string>& invitees,
                                            const std::vector<std::string>& dictionary);

std::optional<Notes> parse_pass_answer(std::string_view answer, std::string_view pass_text);
std::optional<Notes> parse_pass_answer_loose(std::string_view answer);

NotesResult<Notes> write_fallback_notes(NotesLlm& llm, std::string_view transcript, const NamesByLabel& speakers,
                                        const std::vector<std::string>& invitees,
                                        const std::vector<std::string>& dictionary, const NotesHook& hook);

}  // namespace vobi
