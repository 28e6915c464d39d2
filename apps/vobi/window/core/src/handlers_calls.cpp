// The notes window's calls list and call page. Synchronous: each reads the
// support folder afresh (the list through the state's summary cache).
#include <fmt/format.h>

#include <kit-text/text.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/processing_lock.hpp>

#include "vobi-window/call_page.hpp"
#include "vobi-window/calls_list.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/meeting_edits.hpp"
#include "vobi-window/meeting_lookups.hpp"
#include "vobi-window/memory_access.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {

HandlerResult handle_calls(const CallContext& call, const Args&) { return build_calls_list(*call.state); }

HandlerResult handle_call(const CallContext& call, const Args& args) {
    auto page = build_call_page(*call.state, args.text("id"));
    return page ? std::move(*page) : nlohmann::ordered_json(nullptr);
}

HandlerResult handle_delete_call(const CallContext& call, const Args& args) {
    const auto id = meeting_id_of(call.command, args.text("id"));
    if (!id) return std::unexpected(id.error());
    const auto& support = call.state->support;
    // The engine is still writing the call's audio and record: the page hides
    // the button, and a call that reaches here anyway is kept. One left
    // saying recording by an engine that is gone may go.
    const auto meeting = load_meeting_summary(support, *id);
    const bool recording = meeting && meeting->meeting.status == MeetingStatus::recording;
    const auto refused = [&](std::string_view what) {
        return std::unexpected(fmt::format("vobi-window: command \"{}\": the call is being {}", call.command, what));
    };
    if (recording && !left_behind_end(support, meeting->meeting)) return refused("recorded");
    // Held over the delete, whatever lock a recorder or child took (one of
    // an earlier build takes a flock alone, which the probe does not see).
    const MeetingClaim claim = claim_meeting_for_change(support, *id);
    if (claim.held) return refused(recording ? "recorded" : "processed");
    auto index = memory_index_if_on(support);
    if (!index) return std::unexpected(std::move(index.error()));
    if (auto deleted = delete_call_everywhere(support, *id, *index ? &**index : nullptr); !deleted) {
        return std::unexpected(std::move(deleted.error()));
    }
    return nullptr;
}

HandlerResult handle_save_scratchpad(const CallContext& call, const Args& args) {
    const std::string_view id = args.text("id");
    const std::string_view text = args.text("text");
    const auto saved = edit_meeting(call.state->support, id, [&](Meeting& m) {
        // Kept exactly as typed, spaces around included; a pad of white
        // space only is no pad.
        if (kit::text::trim_white_space(text).empty()) {
            m.scratchpad.reset();
        } else {
            m.scratchpad = std::string(text);
        }
        return true;
    });
    if (!saved) {
        if (saved.error().kind == MeetingEditError::Kind::not_found) {
            return std::unexpected(fmt::format("{}: not found", id));
        }
        return std::unexpected(saved.error().message);
    }
    return nullptr;
}

}  // namespace vobi::window
