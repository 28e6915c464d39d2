#include "vobi-window/diagnostics_hooks.hpp"

namespace vobi::window {

WindowDiagnostics start_window_diagnostics(const std::filesystem::path&, bool) { return {}; }

void window_log_usage_event(const Vobi&, std::string_view) {}

void stop_window_diagnostics(WindowDiagnostics& diagnostics) { diagnostics.running = false; }

}  // namespace vobi::window
