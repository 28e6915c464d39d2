/*
 * Turns a meeting record into written notes, through a model server when one is given and
 * otherwise with the model file in this process. The inputs are gathered once and serve both ways.
 * The server way tries two names for the tier's model, and each attempt sends a long transcript in
 * parts before one final request. Server failures are swallowed and lead to the local model; only
 * a failure of that model comes back as an error. With no model file the result is a success
 * without notes.
 */
#include "vobi-app/processing/meeting_notes.hpp"

#include "in_process_notes.hpp"

#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/notes/notes_parse.hpp>
#include <vobi-core/notes/notes_transcript.hpp>
#include <vobi-core/transcript/transcript_lines.hpp>

#include <vobi-core/records/turns.hpp>
#include <kit-words/locale.hpp>
#include <kit-words/words.hpp>

#include <cstdint>
#include <limits>

namespace vobi::app {
namespace {

// A transcript of this many words or more is written part by part; with the
// "detailed" template the lower limit holds.
constexpr std::size_t kPartRoadWords = 1800;
// Matters only from 1200 to 1799 words: there a detailed request goes by parts and the other
// templates use a single request.
constexpr std::size_t kDetailedPartRoadWords = 1200;
// Larger than the detailed limit above, so the part road can be taken by a transcript shorter than
// one part.
constexpr std::size_t kPartWords = 1500;
constexpr std::size_t kPartOverlapLines = 3;

// The views point at string literals, so a copy stays valid after the function that made it
// returns.
struct TierNames {
    std::string_view catalogue_id;
    std::string_view slot;
};

// The two names a server may know the tier's model by. The precise tier leaves the switch and
// shares the last return with values outside the enum.
TierNames tier_names(NotesTier tier) {
    switch (tier) {
        case NotesTier::fast:
            return {"gemma-4-e4b-it-gguf", "local/llm.fast"};
        case NotesTier::balanced:
            return {"qwen3-14b-gguf", "local/llm.balanced"};
        case NotesTier::precise:
            break;
    }
    // The precise tier's slot is "quality", not the tier word.
    return {"qwen3.6-27b-gguf", "local/llm.quality"};
}

// Settings common to part and final requests, which differ only in the length allowed for the
// reply. The context size equals the one the in-process model is loaded with.
kit::fetch::ServeOptions notes_request(std::uint64_t max_tokens) {
    kit::fetch::ServeOptions options;
    options.temperature = 0.15;
    options.max_tokens = max_tokens;
    // Two minutes for one request, not for the whole job: the part road sends a request for each
    // part and then the final one, and a second model name starts over.
    options.timeout_ms = 120000;
    options.context_size = 32768;
    options.auto_pull = false;
    options.enable_thinking = false;
    options.cache_prompt = false;
    return options;
}
// Built on first use and kept for the life of the process, so the reference can be handed around
// freely.
const kit::fetch::ServeOptions& part_request() {
    static const kit::fetch::ServeOptions options = notes_request(1200);
    return options;
}
const kit::fetch::ServeOptions& final_request() {
    static const kit::fetch::ServeOptions options = notes_request(3072);
    return options;
}

// At 1200 words Detailed gives true and Auto false; at 1800 both give true.
bool takes_part_road(std::size_t words, NotesTemplate notes_template) {
    if (words >= kPartRoadWords) return true;
    return notes_template == NotesTemplate::Detailed && words >= kDetailedPartRoadWords;
}

std::expected<std::string, std::string> ask(const kit::fetch::ModelServer& server, std::string_view model,
                                            const PromptPair& prompt, const kit::fetch::ServeOptions& options) {
    const std::vector<kit::llm::ChatMessage> messages{{"system", prompt.system}, {"user", prompt.user}};
    return kit::fetch::serve_chat_request(server, model, messages, options);
}

// One attempt under one model name; none on any failure (the server's error
// texts are not kept: the caller falls back).
std::optional<Notes> attempt(const kit::fetch::ModelServer& server, std::string_view model,
                             const MeetingNotesInputs& in) {
    // Stays none on the short road, which tells the final prompt that there are no part notes.
    std::optional<std::vector<std::string>> part_notes;
    if (takes_part_road(count_words(in.transcript), in.options.notes_template)) {
        const std::vector<std::string> parts = split_transcript_parts(in.transcript, kPartWords, kPartOverlapLines);
        if (parts.empty()) return std::nullopt;
        std::vector<std::string> written;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // The index counts from zero and goes with the total number of parts.
            const PromptPair prompt = analyst_part_prompt(parts[i], i, parts.size(), in.speaker_names, in.invitees,
                                                          in.dictionary, in.options, std::nullopt);
            const auto reply = ask(server, model, prompt, part_request());
            if (!reply) return std::nullopt;  // the remaining parts are not sent
            std::string note = strip_think_blocks(*reply);
            // A reply with nothing left after stripping is skipped and the other parts still
            // count. The attempt fails only when no part left any text.
            if (!note.empty()) written.push_back(std::move(note));
        }
        if (written.empty()) return std::nullopt;
        part_notes = std::move(written);
    }
    // The whole transcript is passed even when part notes exist.
    const PromptPair prompt =
        final_notes_prompt(in.transcript, part_notes, in.speaker_names, in.invitees, in.dictionary, in.options);
    const auto reply = ask(server, model, prompt, final_request());
    if (!reply) return std::nullopt;
    return parse_notes_markdown(*reply, in.transcript);
}

}  // namespace

// The wall clock is needed only for the duration. A meeting without turns leaves the transcript
// empty, and the other fields are still filled.
MeetingNotesInputs meeting_notes_inputs(const Meeting& meeting, const Prefs& prefs, NotesTemplate notes_template,
                                        double wall_now) {
    MeetingNotesInputs in;
    if (meeting.turns)
        in.transcript = transcript_prompt_text(*meeting.turns, std::numeric_limits<std::uint32_t>::max());
    const kit::words::Words words = kit::words::load_words("vobi", kit::words::current_ui_language());
    in.speaker_names = known_names_for_meeting(meeting, prefs.your_name, words);
    in.invitees = meeting.invitees.value_or(std::vector<std::string>{});
    in.dictionary = prefs.words;
    in.options.duration = meeting_duration(meeting, wall_now).second;
    in.options.live_notes = meeting.scratchpad;
    in.options.notes_template = notes_template;
    return in;
}

// Both names are always returned and only their order changes. For the fast tier with its file on
// disk, "gemma-4-e4b-it-gguf" comes first and "local/llm.fast" second; without the file it is the
// other way round.
std::vector<std::string> server_model_names(NotesTier tier, bool model_on_disk) {
    const TierNames names = tier_names(tier);
    if (model_on_disk) return {std::string(names.catalogue_id), std::string(names.slot)};
    return {std::string(names.slot), std::string(names.catalogue_id)};
}

// At most two attempts, the first success wins. Part notes from a failed attempt are not carried
// over to the next name.
std::optional<Notes> write_notes(const kit::fetch::ModelServer& server, const AppModels& models, NotesTier tier,
                                 const MeetingNotesInputs& inputs) {
    // Here the file on disk decides only the order of names; the server is asked in either case.
    const bool on_disk = notes_model_ready(models.dirs, tier);
    for (const std::string& model : server_model_names(tier, on_disk)) {
        if (auto notes = attempt(server, model, inputs)) return notes;
    }
    return std::nullopt;
}

std::expected<Notes, std::string> write_notes_with_model(const std::filesystem::path& gguf,
                                                         const MeetingNotesInputs& inputs) {
    return in_process::take_notes(gguf, inputs.transcript, inputs.speaker_names, inputs.invitees, inputs.dictionary,
                                  inputs.options);
}

// Three outcomes must be kept apart by callers: notes, an empty optional when no notes came and no
// local model is ready, and an error text when the local model was run and failed.
std::expected<std::optional<Notes>, std::string> write_meeting_notes(
    const AppModels& models, NotesTier tier, const std::optional<kit::fetch::ModelServer>& server,
    const MeetingNotesInputs& inputs) {
    if (server) {
        if (auto notes = write_notes(*server, models, tier, inputs)) return notes;
    }
    if (!notes_model_ready(models.dirs, tier)) return std::optional<Notes>{};
    // The store keeps the model while it is in use; a lease that cannot be
    // taken does not stop the notes.
    const std::optional<tarnwick::Lease> lease = lease_notes_model(models.dirs, tier);
    // The lease is a local declared before this call, so it is held until the model has finished.
    auto notes = write_notes_with_model(notes_model_file(models.dirs, tier), inputs);
    if (!notes) return std::unexpected(std::move(notes.error()));
    return std::optional<Notes>(std::move(*notes));
}

// A value outside the enum falls through to the same word as Auto.
std::string_view notes_template_word(NotesTemplate notes_template) {
    switch (notes_template) {
        case NotesTemplate::Auto:
            return "auto";
        case NotesTemplate::Detailed:
            return "detailed";
        case NotesTemplate::Concise:
            return "concise";
        case NotesTemplate::OneOnOne:
            return "one_on_one";
        case NotesTemplate::Deal:
            return "deal";
    }
    return "auto";
}

}  // namespace vobi::app
