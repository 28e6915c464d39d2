#include "vobi-app/engine/run_state.hpp"

namespace vobi::app {

RunState::~RunState() {
    agent_server.reset();
    notes_download.request_stop();
    if (notes_download.joinable()) notes_download.join();
    notices.stop_all();
    diagnostics.reset();
}

void show_notice(const TrayHandle& tray, std::string summary, std::string body, std::uint32_t timeout_ms) {
    (void)tray.requests.send(Notify{.summary = std::move(summary), .body = std::move(body), .timeout_ms = timeout_ms});
}

}  // namespace vobi::app
