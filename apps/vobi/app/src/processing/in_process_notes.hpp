#pragma once
// The in-process notes model behind the notes and ask commands: load the
// tier's GGUF file with the notes settings, then take the notes or answer a
// question. The errors are the notes error's display texts.

#include <vobi-core/notes/notes_prompts.hpp>
#include <vobi-core/records/notes_record.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vobi::app::in_process {

// 32768-token context with the graphics processor asked for; the keep-going
// hook never stops the run and the model's name guesses pass speaker
// naming's real-name check.
std::expected<Notes, std::string> take_notes(const std::filesystem::path& gguf, std::string_view transcript,
                                             const NamesByLabel& speakers, const std::vector<std::string>& invitees,
                                             const std::vector<std::string>& dictionary, const NotesOptions& options);

std::expected<std::string, std::string> answer(const std::filesystem::path& gguf, AskRecipe recipe,
                                               std::string_view question, const std::optional<Notes>& notes,
                                               std::string_view transcript, const NamesByLabel& speakers);

}  // namespace vobi::app::in_process
