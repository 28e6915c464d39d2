#include "vobi-core/notes/notes.hpp"
#include "notes_detail.hpp"

#include <algorithm>

#include <kit-text/text.hpp>

#include "vobi-core/notes/notes_chat.hpp"
#include "vobi-core/notes/notes_fallback.hpp"
#include "vobi-core/notes/notes_parse.hpp"
#include "vobi-core/records/turns.hpp"

namespace vobi {
namespace {

using kit::llm::Token;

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

namespace {

// A single or final pass answers in at most 3072 tokens; its prompt must
// leave that much of the context free, and 16 tokens more of margin.
constexpr std::uint64_t whole_pass_cap = 3072;
constexpr std::size_t whole_pass_reserve = 3088;
// A part pass answers with short notes, at most 1200 tokens, likewise with a
// margin of 16.
constexpr std::uint64_t part_pass_cap = 1200;
constexpr std::size_t part_pass_reserve = 1216;
// Past this many words one pass over the whole call loses detail even when
// its prompt fits, so longer calls take the part road; "detailed" notes take
// it from a shorter call on.
constexpr std::size_t single_pass_max_words = 1799;
constexpr std::size_t detailed_part_road_words = 1200;
// Parts start at 1500 words, each overlapping its neighbour by 3 lines so
// that no exchange is cut in two, and shrink to two thirds while a part's
// prompt does not fit; a size of 601 words or less is the last one tried
// with a check, its cut is used as it comes.
constexpr std::size_t first_part_words = 1500;
constexpr std::size_t part_overlap_lines = 3;
constexpr std::size_t last_checked_part_words = 601;

// A run's fixed inputs, with the budgets its context allows.
struct NotesRun {
    NotesLlm& llm;
    const NotesRequest& request;
    std::size_t whole_budget;  // single-pass and final prompts
    std::size_t part_budget;
    NotesProgress progress{0, 1, 0};

    NotesResult<Notes> fallback() const {
        return write_fallback_notes(llm, request.transcript, request.speakers, request.invitees, request.dictionary,
                                    request.hook);
    }
    std::vector<Token> final_prompt(std::optional<std::vector<std::string>> part_notes) const {
        return chat_prompt_tokens(llm.model(),
                                  final_notes_prompt(request.transcript, part_notes, request.speakers, request.invitees,
                                                     request.dictionary, request.options));
    }
};

bool fits_one_pass(const NotesRun& run, std::size_t prompt_tokens) {
    const std::size_t words = count_words(run.request.transcript);
    const bool detailed = run.request.options.notes_template == NotesTemplate::Detailed;
    return words <= single_pass_max_words && !(detailed && words >= detailed_part_road_words) &&
           prompt_tokens <= run.whole_budget;
}

// The whole call in one pass, then the names the model can tell.
NotesResult<Notes> one_pass(NotesRun& run, const std::vector<Token>& prompt) {
    const NotesRequest& request = run.request;
    if (!ask(request.hook, run.progress)) return std::unexpected(NotesError::stopped());
    auto pass = run_generation_pass(run.llm, prompt, output_cap(run.llm.n_ctx(), prompt.size(), whole_pass_cap),
                                    kit::llm::kNotesSampling, run.progress, request.hook);
    if (!pass) return std::unexpected(pass.error());
    auto notes = parse_notes_markdown(pass->text(), request.transcript);
    if (!notes) return run.fallback();
    if (!request.transcript.empty()) {
        auto names = name_speakers_with_model(run.llm.context(), run.llm.model(), request.transcript, prompt.size(),
                                              pass->tokens, run.progress, request.hook, request.is_real_name);
        if (!names) return std::unexpected(names.error());
        add_names(*notes, *names);
    }
    return std::move(*notes);
}

// The parts of the call with their prompts: shrunk until every prompt fits
// the part budget, or the last size was tried.
struct PartPlan {
    std::vector<std::string> parts;
    std::vector<std::vector<Token>> prompts;
};

PartPlan split_with_prompts(const NotesRun& run, std::size_t size, const std::optional<std::string>& language) {
    const NotesRequest& request = run.request;
    PartPlan plan;
    plan.parts = split_transcript_parts(request.transcript, size, part_overlap_lines);
    for (std::size_t i = 0; i < plan.parts.size(); ++i) {
        plan.prompts.push_back(chat_prompt_tokens(
            run.llm.model(), analyst_part_prompt(plan.parts[i], i, plan.parts.size(), request.speakers,
                                                 request.invitees, request.dictionary, request.options, language)));
    }
    return plan;
}

PartPlan plan_parts(const NotesRun& run) {
    const std::optional<std::string> language = guess_language(run.request.transcript);
    std::size_t size = first_part_words;
    bool checked = true;
    while (true) {
        PartPlan plan = split_with_prompts(run, size, language);
        if (plan.parts.empty() || !checked) return plan;
        if (std::all_of(plan.prompts.begin(), plan.prompts.end(),
                        [&](const std::vector<Token>& p) { return p.size() <= run.part_budget; }))
            return plan;
        checked = size > last_checked_part_words;
        size = size * 2 / 3;
    }
}

// Short notes of every part, and the names the model tells from the first.
struct PartNotes {
    std::vector<std::string> notes;
    std::vector<NameGuess> names;
};

NotesResult<PartNotes> take_part_notes(NotesRun& run, const PartPlan& plan) {
    const NotesRequest& request = run.request;
    PartNotes out;
    for (std::size_t i = 0; i < plan.parts.size(); ++i) {
        run.progress.step = i;
        run.progress.steps = plan.parts.size() + 1;
        if (!ask(request.hook, run.progress)) return std::unexpected(NotesError::stopped());
        const std::vector<Token>& prompt = plan.prompts[i];
        if (prompt.size() > run.part_budget) continue;
        auto pass = run_generation_pass(run.llm, prompt, output_cap(run.llm.n_ctx(), prompt.size(), part_pass_cap),
                                        kit::llm::kNotesSampling, run.progress, request.hook);
        if (!pass) return std::unexpected(pass.error());
        if (std::string note = strip_think_blocks(pass->text()); !note.empty()) out.notes.push_back(std::move(note));
        if (i == 0) {
            auto names = name_speakers_with_model(run.llm.context(), run.llm.model(), plan.parts[0], prompt.size(),
                                                  pass->tokens, run.progress, request.hook, request.is_real_name);
            if (!names) return std::unexpected(names.error());
            out.names = std::move(*names);
        }
    }
    return out;
}

// The notes written from the part notes, cut to fit when they are too long.
NotesResult<Notes> final_pass(NotesRun& run, std::size_t part_count, PartNotes part_notes) {
    run.progress.step = part_count;
    run.progress.steps = part_count + 1;
    if (!ask(run.request.hook, run.progress)) return std::unexpected(NotesError::stopped());
    std::vector<std::string>& notes = part_notes.notes;
    std::vector<Token> prompt = run.final_prompt(notes);
    if (prompt.size() > run.whole_budget) {
        // Three bytes a token is about what the part notes' text holds.
        const std::size_t cut = run.whole_budget * 3 / notes.size();
        for (std::string& note : notes) note = std::string(cut_at_character(note, cut));
        prompt = run.final_prompt(notes);
        if (prompt.size() > run.whole_budget) return run.fallback();
    }
    kit::llm::LlmContext& context = run.llm.context();
    context.clear_memory();
    if (auto decoded = context.decode(prompt, 0); !decoded)
        return std::unexpected(NotesError::from_llm(decoded.error()));
    GenerationWatch watch;
    watch.tokens = run.progress.tokens;
    watch.step = run.progress.step;
    watch.steps = run.progress.steps;
    watch.keep_going = run.request.hook;
    auto generated = generate_with_notes_sampler(context, run.llm.model(), static_cast<std::uint32_t>(prompt.size()),
                                                 output_cap(run.llm.n_ctx(), prompt.size(), whole_pass_cap), watch);
    if (!generated) return std::unexpected(NotesError::from_llm(generated.error()));
    if (watch.stopped) return std::unexpected(NotesError::stopped());
    auto parsed = parse_notes_markdown(generated->text(), run.request.transcript);
    if (!parsed) return run.fallback();
    add_names(*parsed, part_notes.names);
    return std::move(*parsed);
}

}  // namespace

NotesResult<Notes> take_notes(NotesLlm& llm, const NotesRequest& request) {
    const std::uint32_t n_ctx = llm.n_ctx();
    NotesRun run{llm, request, less(n_ctx, whole_pass_reserve), less(n_ctx, part_pass_reserve)};
    const std::vector<Token> whole = run.final_prompt(std::nullopt);
    if (fits_one_pass(run, whole.size())) return one_pass(run, whole);

    const PartPlan plan = plan_parts(run);
    if (plan.parts.empty()) return run.fallback();
    auto part_notes = take_part_notes(run, plan);
    if (!part_notes) return std::unexpected(part_notes.error());
    if (part_notes->notes.empty()) return run.fallback();
    return final_pass(run, plan.parts.size(), std::move(*part_notes));
}

}  // namespace vobi
