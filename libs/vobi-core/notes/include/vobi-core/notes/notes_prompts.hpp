#pragma once
// The texts sent to the local language model when notes are written or a
// question is asked about a call.
//
//   NotesTemplate            depth of the notes (meeting `template`)
//   NotesOptions             what the prompts need besides the transcript
//   PromptPair               system text and user text
//   NamesByLabel             label -> display name, in byte order of labels
//   parse_notes_template     "auto" ... "deal" -> NotesTemplate
//   guess_language           script and stop-word guess of a text's language
//   notes_context_block      invitees, dictionary, known speakers, prior context
//   split_transcript_parts   cut a long transcript into overlapping parts
//   analyst_part_prompt      prompt for one part of a long transcript
//   final_notes_prompt       prompt for the final notes
//   AskRecipe, ask_prompt    prompt of the ask command (free question or recipe)
//
// Every operation is a pure function of its arguments.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vobi-core/records/notes_record.hpp"
#include "vobi-core/records/speaker_labels.hpp"

namespace vobi {

enum class NotesTemplate : int { Auto = 0, Detailed = 1, Concise = 2, OneOnOne = 3, Deal = 4 };

struct NotesOptions {
    std::optional<double> duration;         // seconds
    std::optional<std::string> live_notes;  // the meeting's scratchpad
    std::optional<std::string> prior_context;
    NotesTemplate notes_template = NotesTemplate::Auto;
};

struct PromptPair {
    std::string system;
    std::string user;
    bool operator==(const PromptPair&) const = default;
};

std::optional<NotesTemplate> parse_notes_template(std::string_view name);

// "Japanese", "Korean", "Chinese", "English", "French", "Spanish", "German",
// "Italian", "Portuguese" or none.
std::optional<std::string> guess_language(std::string_view text);

std::string notes_context_block(const NamesByLabel& speakers, const std::vector<std::string>& invitees,
                                const std::vector<std::string>& dictionary,
                                const std::optional<std::string>& prior_context);

// The notes writers pass a budget of 1500 words and an overlap of 3 lines.
std::vector<std::string> split_transcript_parts(std::string_view transcript, std::size_t budget, std::size_t overlap);

PromptPair analyst_part_prompt(std::string_view part, std::size_t part_index, std::size_t part_count,
                               const NamesByLabel& speakers, const std::vector<std::string>& invitees,
                               const std::vector<std::string>& dictionary, const NotesOptions& options,
                               const std::optional<std::string>& language);

PromptPair final_notes_prompt(std::string_view transcript, const std::optional<std::vector<std::string>>& part_notes,
                              const NamesByLabel& speakers, const std::vector<std::string>& invitees,
                              const std::vector<std::string>& dictionary, const NotesOptions& options);

enum class AskRecipe : int {
    Question = 0,
    FollowUpEmail = 1,
    CompareOptions = 2,
    RisksAndQuestions = 3,
    ExecutiveBrief = 4
};

// The recipe words "follow_up_email", "compare_options", "risks_and_questions",
// "executive_brief", compared exactly; any other word is a free question.
AskRecipe parse_ask_recipe(std::string_view word);

// The question text is used only for AskRecipe::Question.
PromptPair ask_prompt(AskRecipe recipe, std::string_view question, const std::optional<Notes>& notes,
                      std::string_view transcript, const NamesByLabel& speakers);

}  // namespace vobi
