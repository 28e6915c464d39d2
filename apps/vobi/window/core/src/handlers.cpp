/*
 * Holds a check for meeting ids and three small handlers, which take what they need from the call
 * context and answer with a JSON value, null where there is nothing to tell.
 */
#include "vobi-window/handlers.hpp"

#include <fmt/format.h>

#include <vobi-core/records/meeting_store.hpp>

#include "vobi-window/program_files.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {

// The returned view is the caller's own id, valid as long as that text.
std::expected<std::string_view, std::string> meeting_id_of(std::string_view command, std::string_view id) {
    if (!valid_meeting_id(id)) {
        return std::unexpected(fmt::format("vobi-window: command \"{}\": the id is not a meeting id", command));
    }
    return id;
}

HandlerResult handle_fit(const CallContext& call, const Args& args) {
    call.host.fit(call.label, args.number("height"));
    return nullptr;
}

// Reads call.state, so its command must be declared with takes_state: run then refuses a call
// without state.
HandlerResult handle_acknowledgements(const CallContext& call, const Args&) {
    return acknowledgements_view(program_folder(), call.state->words);
}

HandlerResult handle_open_mic_settings(const CallContext&, const Args&) {
    // There is no microphone settings panel to open on this desktop.
    return false;
}

}  // namespace vobi::window
