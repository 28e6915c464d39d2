#pragma once
// Prompt pairs in the chat format of the loaded notes model.
//
//   chat_prompt_tokens   the prompt in the model's template (or the turn or
//                        ChatML form), with the empty reasoning block where
//                        it applies, tokenized with special tokens parsed
//   build_chat_prompt    the fallback writer's fixed system text + user text
//   chat_prompt_text     build_chat_prompt with a NotesLlm's template

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kit-llm/llm.hpp>

#include "vobi-core/notes/notes_llm.hpp"
#include "vobi-core/notes/notes_prompts.hpp"

namespace vobi {

inline constexpr std::string_view kEmptyReasoning = "<think>\n\n</think>\n\n";

std::vector<kit::llm::Token> chat_prompt_tokens(const kit::llm::LlmModel& model, const PromptPair& pair);

std::string build_chat_prompt(std::optional<std::string_view> chat_template, std::string_view user);
std::string chat_prompt_text(const NotesLlm& llm, std::string_view user);

}  // namespace vobi
