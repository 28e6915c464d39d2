#pragma once
// `vobi-app --ask <id> <recipe> [question]` and `--rewrite <id> <template>`:
// a question or recipe answered about one call, and its notes written again
// with another template.
//
//   run_ask_command      the answer text (server first, then in process)
//   answer_with_model    the in-process answer with a given GGUF file
//   run_rewrite_command  new notes saved onto the meeting, nothing printed

#include <vobi-core/models/models.hpp>
#include <vobi-core/notes/notes_prompts.hpp>
#include <vobi-core/records/notes_record.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vobi::app {

// Changes no file of the meeting or the settings.
std::expected<std::string, std::string> run_ask_command(const AppModels& models, std::string_view id, AskRecipe recipe,
                                                        std::string_view question);

// Loads `gguf` as the notes model and answers; the error is the notes
// error's text.
std::expected<std::string, std::string> answer_with_model(const std::filesystem::path& gguf, AskRecipe recipe,
                                                          std::string_view question, const std::optional<Notes>& notes,
                                                          std::string_view transcript, const NamesByLabel& speakers);

// Writes only `notes`, `template` and `model`, onto the meeting as it is on
// disk when the notes are done, so that edits saved meanwhile are kept.
std::expected<void, std::string> run_rewrite_command(const AppModels& models, std::string_view id,
                                                     NotesTemplate notes_template);

}  // namespace vobi::app
