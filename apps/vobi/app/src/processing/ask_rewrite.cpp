#include "vobi-app/processing/ask_rewrite.hpp"

#include "in_process_notes.hpp"
#include "printable.hpp"
#include "vobi-app/processing/meeting_notes.hpp"

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/memory/memory_index.hpp>
#include <vobi-core/notes/notes_parse.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/product.hpp>

#include <kit-fetch/serve.hpp>

#include <system_error>

namespace vobi::app {
namespace {

constexpr std::string_view kNotReady = "notes model not ready";

// The notes commands need no secret: the settings are read without asking
// the desktop's secret store for the cloud key.
Prefs read_prefs_for_notes(const std::filesystem::path& support) { return load_prefs_without_key(support); }

double wall_now(const AppModels& models) {
    if (models.clock) return models.clock->clock_wall_now();
    return SystemClock{}.clock_wall_now();
}

// What both commands start from: the meeting with its turns, the settings,
// and which writers are at hand.
struct Start {
    Meeting meeting;
    Prefs prefs;
    bool model_ready = false;
    std::optional<kit::fetch::ModelServer> server;
};

std::expected<Start, std::string> start(const AppModels& models, std::string_view id) {
    // load_meeting refuses an id that is not a meeting id before it builds
    // any path, and a record whose id is not its folder's. The id is shown
    // as --process shows it, so that the error stays one line.
    std::optional<Meeting> meeting = load_meeting(models.support, id);
    if (!meeting) return std::unexpected(printable(id) + ": no meeting.json");
    if (!meeting->turns || meeting->turns->empty()) return std::unexpected(std::string("no transcript"));
    Start s{std::move(*meeting), read_prefs_for_notes(models.support), false, std::nullopt};
    s.model_ready = notes_model_ready(models.dirs, s.prefs.notes_model);
    s.server = kit::fetch::find_model_server(models.dirs.store_root, model_store_app_id);
    if (!s.server && !s.model_ready) return std::unexpected(std::string(kNotReady));
    return s;
}

kit::fetch::ServeOptions ask_request() {
    kit::fetch::ServeOptions options;
    options.temperature = 0.2;
    options.max_tokens = 1536;
    options.timeout_ms = 60000;
    options.context_size = 32768;
    options.auto_pull = false;
    options.enable_thinking = false;
    options.cache_prompt = true;
    return options;
}

std::optional<std::string> ask_server(const kit::fetch::ModelServer& server, NotesTier tier, bool model_ready,
                                      const PromptPair& prompt) {
    const std::vector<kit::llm::ChatMessage> messages{{"system", prompt.system}, {"user", prompt.user}};
    const kit::fetch::ServeOptions options = ask_request();
    for (const std::string& model : server_model_names(tier, model_ready)) {
        const auto reply = kit::fetch::serve_chat_request(server, model, messages, options);
        if (!reply) continue;  // the server road's errors are never shown
        std::string answer = strip_think_blocks(*reply);
        if (!answer.empty()) return answer;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> answer_with_model(const std::filesystem::path& gguf, AskRecipe recipe,
                                                          std::string_view question, const std::optional<Notes>& notes,
                                                          std::string_view transcript, const NamesByLabel& speakers) {
    return in_process::answer(gguf, recipe, question, notes, transcript, speakers);
}

std::expected<std::string, std::string> run_ask_command(const AppModels& models, std::string_view id, AskRecipe recipe,
                                                        std::string_view question) {
    auto started = start(models, id);
    if (!started) return std::unexpected(std::move(started.error()));
    const Start& s = *started;
    const NotesTier tier = s.prefs.notes_model;
    // The template and the options play no part in a question.
    const MeetingNotesInputs in = meeting_notes_inputs(s.meeting, s.prefs, NotesTemplate::Auto, wall_now(models));

    if (s.server) {
        const PromptPair prompt = ask_prompt(recipe, question, s.meeting.notes, in.transcript, in.speaker_names);
        if (auto answer = ask_server(*s.server, tier, s.model_ready, prompt)) return std::move(*answer);
    }
    if (!s.model_ready) return std::unexpected(std::string(kNotReady));
    const std::optional<tarnwick::Lease> lease = lease_notes_model(models.dirs, tier);
    return answer_with_model(notes_model_file(models.dirs, tier), recipe, question, s.meeting.notes, in.transcript,
                             in.speaker_names);
}

std::expected<void, std::string> run_rewrite_command(const AppModels& models, std::string_view id,
                                                     NotesTemplate notes_template) {
    auto started = start(models, id);
    if (!started) return std::unexpected(std::move(started.error()));
    Start& s = *started;
    const NotesTier tier = s.prefs.notes_model;
    const MeetingNotesInputs in = meeting_notes_inputs(s.meeting, s.prefs, notes_template, wall_now(models));

    auto written = write_meeting_notes(models, tier, s.server, in);
    if (!written) return std::unexpected(std::move(written.error()));
    if (!*written) return std::unexpected(std::string(kNotReady));

    // Writing the notes can take minutes. The record is read again right
    // before saving and only the fields this command owns are set on it, so
    // that what the window or a processing run saved meanwhile is kept. A
    // record that no longer reads is replaced by the one read at the start.
    const auto own_fields = [&](Meeting& m) {
        m.notes = **written;
        m.notes_template = std::string(notes_template_word(notes_template));
        m.model = std::string(word_of(tier));
        return true;
    };
    auto edited = edit_meeting(models.support, id, own_fields);
    if (!edited && edited.error().kind == MeetingEditError::Kind::save_failed)
        return std::unexpected(std::move(edited.error().message));
    Meeting meeting = edited ? std::move(*edited) : std::move(s.meeting);
    if (!edited) {
        own_fields(meeting);
        if (auto saved = save_meeting(models.support, meeting); !saved) return std::unexpected(saved.error().message);
    }

    // The index is a cache of the meeting folders: failing to refresh it
    // does not undo the saved notes.
    if (s.prefs.memory != false) {
        if (auto index = open_memory_index(models.support, default_call_titles()))
            (void)index_meeting_by_id(*index, meeting.id, wall_now(models));
    }
    return {};
}

}  // namespace vobi::app
