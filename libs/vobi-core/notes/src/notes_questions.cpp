/*
 * Fits a question, optional notes and a transcript into the model's context, runs one generation
 * pass and returns its text without think blocks. The prompt is rebuilt and tokenized again after
 * each cut, since its size in tokens decides whether another is needed. Cuts come off the end, so
 * the start of the transcript survives longest.
 */
#include "vobi-core/notes/notes_questions.hpp"
#include "notes_detail.hpp"

#include "vobi-core/notes/notes_chat.hpp"
#include "vobi-core/notes/notes_parse.hpp"

namespace vobi {
namespace {

// A line feed at the very end opens no further line: "a\nb\n" counts as 2, like "a\nb".
std::size_t line_count(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t lines = 1;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        if (at + 1 < text.size()) ++lines;
    return lines;
}

}  // namespace

// Takes three quarters of the bytes, steps back so no UTF-8 character is split, then drops the
// partial last line if a line feed precedes it.
std::string_view shorten_transcript_for_prompt(std::string_view transcript) {
    std::size_t cut = transcript.size() * 3 / 4;
    while (cut > 0 && cut < transcript.size() && (static_cast<unsigned char>(transcript[cut]) & 0xC0) == 0x80) --cut;
    if (const std::size_t feed = transcript.substr(0, cut).rfind('\n'); feed != std::string_view::npos) cut = feed;
    return transcript.substr(0, cut);
}

NotesResult<std::string> answer_question(NotesLlm& llm, AskRecipe recipe, std::string_view question,
                                         const std::optional<Notes>& notes, std::string_view transcript,
                                         const NamesByLabel& speakers, const NotesHook& hook) {
    const std::uint32_t n_ctx = llm.n_ctx();
    // The test keeps the unsigned subtraction from wrapping; a context of 4096 leaves 2544 tokens
    // for the prompt.
    const std::size_t budget = n_ctx > 1552 ? n_ctx - 1552 : 0;
    std::string_view current = transcript;
    std::vector<kit::llm::Token> prompt =
        chat_prompt_tokens(llm.model(), ask_prompt(recipe, question, notes, current, speakers));
    while (prompt.size() > budget) {
        // Ends the loop when the prompt still doesn't fit and too few lines remain to cut.
        if (line_count(current) < 5) return std::unexpected(NotesError::no_notes());
        current = shorten_transcript_for_prompt(current);
        prompt = chat_prompt_tokens(llm.model(), ask_prompt(recipe, question, notes, current, speakers));
    }
    NotesProgress progress{0, 1, 0};
    if (hook && !hook(progress)) return std::unexpected(NotesError::stopped());
    auto generated = run_generation_pass(llm, prompt, output_cap(n_ctx, prompt.size(), 1536), kit::llm::kAnswerSampling,
                                         progress, hook ? hook : NotesHook(NeverCancel{}));
    if (!generated) return std::unexpected(generated.error());
    std::string answer = strip_think_blocks(generated->text());
    if (answer.empty()) return std::unexpected(NotesError::no_notes());
    return answer;
}

}  // namespace vobi
