/*
 * Sends events into the run loop's channel and translates each control request into the event that
 * the loop handles.
 */
#include "vobi-app/engine/run_events.hpp"

namespace vobi::app {

bool send_run_event(const RunSender& sender, RunEvent event) { return sender.send(std::move(event)); }

RunEvent event_of(ControlRequest request) {
    switch (request) {
        case ControlRequest::open:
            return OpenRequested{};
        case ControlRequest::agents:
            return AgentsChanged{};
        case ControlRequest::pending:
            return PendingRequested{};
        case ControlRequest::notes_model:
            return NotesModelRequested{};
        case ControlRequest::quit:
            return QuitRequested{};
    }
    // Reached only by a value outside the enumerators, which is treated as a request to quit.
    return QuitRequested{};
}

}  // namespace vobi::app
