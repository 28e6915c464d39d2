#pragma once
// `vobi-app --ask <id> <recipe> [question]` and `--rewrite <id> <template>`:
// a question or recipe answered about one call, and its notes written again
// with another template.

#include <vobi-core/models.hpp>
#include <vobi-core/notes_prompts.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vobi::app {

std::expected<std::string, std::string> run_ask_command(const AppModels& models, std::string_view id,
                                                        AskRecipe recipe, std::string_view question);
std::expected<void, std::string> run_rewrite_command(const AppModels& models, std::string_view id,
                                                     NotesTemplate notes_template);

}  // namespace vobi::app
