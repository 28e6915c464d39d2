// The call page's edits: naming a voice, ticking a step, leaving a call out
// of memory, editing the notes, trying a failed call again, and the two
// small commands of the page (copy, the upgrade banner). Each edit goes
// through `edit_meeting`, so a save of the engine meanwhile is kept, and
// answers the page as it now stands (null when the edit did not happen).
#include <filesystem>

#include <fmt/format.h>

#include <vobi-core/notes/notes_output.hpp>
#include <vobi-core/notes/notes_vocab.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/prefs.hpp>

#include "vobi-window/call_page.hpp"
#include "vobi-window/desktop.hpp"
#include "vobi-window/engine_bridge.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/meeting_edits.hpp"
#include "vobi-window/memory_access.hpp"
#include "vobi-window/notes_export.hpp"
#include "vobi-window/people_views.hpp"
#include "vobi-window/settings_changes.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {
namespace {

namespace fs = std::filesystem;

HandlerResult page_or_null(const Vobi& state, std::string_view id) {
    auto page = build_call_page(state, id);
    return page ? std::move(*page) : nlohmann::ordered_json(nullptr);
}

bool memory_on(const fs::path& support) { return load_prefs_without_key(support).memory.value_or(true); }

// The call's rows in the memory index written again after an edit; a
// failure only leaves the index behind until the next rebuild.
void reindex_if_memory_on(const Vobi& state, std::string_view id) {
    if (!memory_on(state.support)) return;
    auto index = memory_index_open_or_reset(state.support);
    if (index) (void)index_meeting_by_id(*index, id, wall_now(state));
}

}  // namespace

HandlerResult handle_name_voice(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    const std::string_view id = args.text("id");
    const std::string_view label = args.text("label");
    const auto meeting = name_voice_in_meeting(state.support, id, label, args.text("name"), wall_now(state));
    if (!meeting) return nullptr;
    for (const Voice& voice : meeting->voices.value_or(std::vector<Voice>{})) {
        if (voice.label != label || !voice.name) continue;
        // The person now known by this voice may be heard in other calls.
        if (voice.person) apply_known_voice_to_memory(state, *voice.person);
        break;
    }
    return page_or_null(state, id);
}

HandlerResult handle_tick_step(const CallContext& call, const Args& args) {
    const std::string_view id = args.text("id");
    if (auto toggled = meeting_toggle_step(call.state->support, id, static_cast<std::size_t>(args.whole("index")));
        !toggled) {
        note_not_done(call, std::move(toggled.error()));
        return nullptr;
    }
    return page_or_null(*call.state, id);
}

HandlerResult handle_leave_out(const CallContext& call, const Args& args) {
    const std::string_view id = args.text("id");
    if (auto set = meeting_set_left_out(call.state->support, id, args.boolean("out")); !set) {
        note_not_done(call, std::move(set.error()));
        return nullptr;
    }
    reindex_if_memory_on(*call.state, id);
    return page_or_null(*call.state, id);
}

HandlerResult handle_notes_markdown(const CallContext& call, const Args& args) {
    const auto meeting = load_meeting_with_turns(call.state->support, args.text("id"));
    if (!meeting || !meeting->notes) return nullptr;
    return notes_to_markdown(*meeting->notes);
}

HandlerResult handle_save_notes_edit(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    const std::string_view id = args.text("id");
    const std::string_view markdown = args.text("markdown");
    std::string previous_markdown;
    const auto saved = edit_meeting(state.support, id, [&](Meeting& m) {
        const Notes previous = notes_before_edit(m);
        std::optional<Notes> edited = parse_edited_notes(markdown, previous);
        if (!edited) return false;
        edited->names = m.notes ? m.notes->names : std::nullopt;
        previous_markdown = notes_to_markdown(previous);
        m.notes = std::move(*edited);
        return true;
    });
    if (!saved) {
        switch (saved.error().kind) {
            case MeetingEditError::Kind::not_found:
                return std::unexpected(fmt::format("{}: not found", id));
            case MeetingEditError::Kind::not_applied:
                return std::unexpected(std::string("empty notes"));
            case MeetingEditError::Kind::save_failed:
                return std::unexpected(saved.error().message);
        }
    }
    // The notes are saved: what follows only helps, and its failures are not
    // the edit's.
    const Prefs prefs = load_prefs_without_key(state.support);
    for (const std::string& word : vocab_words_from_edit(previous_markdown, markdown, prefs.words)) {
        (void)apply_notes_change(state.support, NotesChange{.kind = NotesChange::Kind::add_word, .text = word});
    }
    reindex_if_memory_on(state, id);
    export_notes_if_folder_set(state.support, prefs, id);
    return page_or_null(state, id);
}

HandlerResult handle_try_again(const CallContext& call, const Args& args) {
    const std::string_view id = args.text("id");
    if (!meeting_mark_for_retry(call.state->support, id)) return nullptr;
    send_control_command("pending");
    return page_or_null(*call.state, id);
}

HandlerResult handle_copy(const CallContext& call, const Args& args) {
    if (copy_to_clipboard(args.text("text"))) return true;
    note_not_done(call, "no clipboard tool (wl-copy, xclip, xsel) took the text");
    return false;
}

HandlerResult handle_dismiss_upgrade_banner(const CallContext& call, const Args&) {
    // Only the marker's presence counts; a marker that cannot be written
    // brings the banner back on the next call page, nothing worse.
    const fs::path& support = call.state->support;
    std::error_code ec;
    fs::create_directories(support, ec);
    (void)write_file_atomically(support / ".upgrade-nudge-dismissed", "1\n");
    return nullptr;
}

}  // namespace vobi::window
