#include "vobi-core/notes/notes.hpp"

#include <kit-text/text.hpp>

#include "vobi-core/notes/notes_chat.hpp"
#include "vobi-core/notes/notes_fallback.hpp"
#include "vobi-core/notes/notes_parse.hpp"

namespace vobi {
namespace {

namespace kt = kit::text;
using kit::llm::Token;

std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    kt::for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
        const bool space = kt::is_white_space(c);
        if (!space && !in_word) ++words;
        in_word = !space;
    });
    return words;
}

std::size_t less(std::uint32_t n_ctx, std::size_t margin) { return n_ctx > margin ? n_ctx - margin : 0; }

bool ask(const NotesHook& hook, const NotesProgress& progress) { return !hook || hook(progress); }

void add_names(Notes& notes, const std::vector<NameGuess>& guesses) {
    if (guesses.empty()) return;
    if (!notes.names) notes.names.emplace();
    for (const NameGuess& guess : guesses)
        if (!contains_name_guess(*notes.names, guess)) notes.names->push_back(guess);
}

}  // namespace

std::string_view cut_at_character(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

NotesResult<Notes> take_notes(NotesLlm& llm, std::string_view transcript, const SpeakerNames& speakers,
                              const std::vector<std::string>& invitees, const std::vector<std::string>& dictionary,
                              const NotesOptions& options, const NotesHook& hook, const RealNameCheck& is_real_name) {
    const kit::llm::LlmModel& model = llm.model();
    const std::uint32_t n_ctx = llm.n_ctx();
    const std::size_t final_budget = less(n_ctx, 3088);
    const std::size_t part_budget = less(n_ctx, 1216);
    auto fallback = [&] { return write_fallback_notes(llm, transcript, speakers, invitees, dictionary, hook); };

    const std::vector<Token> whole =
        chat_prompt_tokens(model, final_notes_prompt(transcript, std::nullopt, speakers, invitees, dictionary, options));
    const std::size_t words = word_count(transcript);
    const bool detailed = options.notes_template == NotesTemplate::Detailed;
    NotesProgress progress{0, 1, 0};

    if (words <= 1799 && !(detailed && words >= 1200) && whole.size() <= final_budget) {
        if (!ask(hook, progress)) return std::unexpected(NotesError::stopped());
        auto pass = run_generation_pass(llm, whole, output_cap(n_ctx, whole.size(), 3072), kit::llm::kNotesSampling,
                                        progress, hook);
        if (!pass) return std::unexpected(pass.error());
        auto notes = parse_notes_markdown(pass->text(), transcript);
        if (!notes) return fallback();
        if (!transcript.empty()) {
            auto names = name_speakers_with_model(llm.context(), model, transcript, whole.size(), pass->tokens,
                                                  progress, hook, is_real_name);
            if (!names) return std::unexpected(names.error());
            add_names(*notes, *names);
        }
        return std::move(*notes);
    }

    // The part road.
    const std::optional<std::string> language = guess_language(transcript);
    auto part_tokens = [&](const std::vector<std::string>& parts, std::size_t index) {
        return chat_prompt_tokens(model, analyst_part_prompt(parts[index], index, parts.size(), speakers, invitees,
                                                             dictionary, options, language));
    };
    std::size_t size = 1500;
    bool unchecked = false;
    std::vector<std::string> parts;
    while (true) {
        parts = split_transcript_parts(transcript, size, 3);
        if (unchecked || parts.empty()) break;
        bool fits = true;
        for (std::size_t i = 0; i < parts.size() && fits; ++i) fits = part_tokens(parts, i).size() <= part_budget;
        if (fits) break;
        if (size <= 601) unchecked = true;
        size = size * 2 / 3;
    }
    if (parts.empty()) return fallback();

    const std::uint64_t steps = parts.size() + 1;
    std::vector<std::string> part_notes;
    std::vector<NameGuess> guesses;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        progress.step = i;
        progress.steps = steps;
        if (!ask(hook, progress)) return std::unexpected(NotesError::stopped());
        const std::vector<Token> prompt = part_tokens(parts, i);
        if (prompt.size() > part_budget) continue;
        auto pass = run_generation_pass(llm, prompt, output_cap(n_ctx, prompt.size(), 1200), kit::llm::kNotesSampling,
                                        progress, hook);
        if (!pass) return std::unexpected(pass.error());
        if (std::string note = strip_think_blocks(pass->text()); !note.empty()) part_notes.push_back(std::move(note));
        if (i == 0) {
            auto names = name_speakers_with_model(llm.context(), model, parts[0], prompt.size(), pass->tokens,
                                                  progress, hook, is_real_name);
            if (!names) return std::unexpected(names.error());
            guesses = std::move(*names);
        }
    }
    if (part_notes.empty()) return fallback();

    progress.step = parts.size();
    progress.steps = steps;
    if (!ask(hook, progress)) return std::unexpected(NotesError::stopped());
    auto final_tokens = [&](const std::vector<std::string>& notes) {
        return chat_prompt_tokens(model, final_notes_prompt(transcript, notes, speakers, invitees, dictionary, options));
    };
    std::vector<Token> prompt = final_tokens(part_notes);
    if (prompt.size() > final_budget) {
        const std::size_t cut = final_budget * 3 / part_notes.size();
        for (std::string& note : part_notes) note = std::string(cut_at_character(note, cut));
        prompt = final_tokens(part_notes);
        if (prompt.size() > final_budget) return fallback();
    }
    kit::llm::LlmContext& context = llm.context();
    context.clear_memory();
    if (auto decoded = context.decode(prompt, 0); !decoded) return std::unexpected(NotesError::from_llm(decoded.error()));
    GenerationWatch watch;
    watch.tokens = progress.tokens;
    watch.step = progress.step;
    watch.steps = progress.steps;
    watch.keep_going = hook;
    auto generated = generate_with_notes_sampler(context, model, static_cast<std::uint32_t>(prompt.size()),
                                                 output_cap(n_ctx, prompt.size(), 3072), watch);
    if (!generated) return std::unexpected(NotesError::from_llm(generated.error()));
    if (watch.stopped) return std::unexpected(NotesError::stopped());
    auto notes = parse_notes_markdown(generated->text(), transcript);
    if (!notes) return fallback();
    add_names(*notes, guesses);
    return std::move(*notes);
}

}  // namespace vobi
