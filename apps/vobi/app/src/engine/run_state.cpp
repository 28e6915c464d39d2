/*
 * Ends the work a run started in a fixed order, agent server first and diagnostics last, and hands
 * notices to the tray as requests on its channel.
 */
#include "vobi-app/engine/run_state.hpp"

#include <array>

namespace vobi::app {

RunState::~RunState() {
    agent_server.reset();
    // All asked first, so their children end together.
    const std::array<std::jthread*, 3> workers = {&notes_download, &update_check, &update_install};
    for (std::jthread* thread : workers) thread->request_stop();
    for (std::jthread* thread : workers) {
        // A worker that never started isn't joinable, and joining it would throw.
        if (thread->joinable()) thread->join();
    }
    notices.stop_all();
    diagnostics.reset();
}

void show_notice(const TrayHandle& tray, std::string summary, std::string body, std::uint32_t timeout_ms) {
    (void)tray.requests.send(Notify{.summary = std::move(summary), .body = std::move(body), .timeout_ms = timeout_ms});
}

}  // namespace vobi::app
