// Recordings in and out of the window: importing a file as a new call, and
// a call's audio for the call page's player. Both run on task threads: the
// file dialog waits for the user, decoding and mixing take seconds for a
// long recording.
#include <kit-words/words.hpp>

#include "vobi-window/call_audio.hpp"
#include "vobi-window/engine_bridge.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/recording_import.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {

HandlerResult handle_import_recording(const CallContext& call, const Args&) {
    const Vobi& state = *call.state;
    const auto path = pick_audio_file(kit::words::translate(state.words, "Import Recording\u2026"), call.closing);
    if (!path) return nullptr;
    auto id = import_audio_file(state.support, *path, wall_now(state), state.meetings.get());
    if (!id) return std::unexpected(std::move(id.error()));
    // The engine queues the call now; one that does not run finds it at its
    // next start.
    send_control_command("pending");
    return std::move(*id);
}

HandlerResult handle_call_audio(const CallContext& call, const Args& args) {
    const auto id = meeting_id_of(call.command, args.text("id"));
    if (!id) return std::unexpected(id.error());
    auto url = call_audio_data_url(call.state->support, *id);
    if (!url) return nullptr;
    return std::move(*url);
}

}  // namespace vobi::window
