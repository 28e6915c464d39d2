#pragma once
// The tray application: what "vobi-app" with no argument (or "--background")
// runs from login until the user quits.
//
// Start-up, in this order: the single-instance probe ("open" to a running
// instance, which then opens its notes window; this start ends with 0); the
// control socket and its server; "vobi calls"; the "launch" log line; the
// diagnostics thread and app_opened; the voice-model fetch when models are
// missing; the translation tables; the run state; the notes model, pending
// meetings and the agent server; the tray ("kit-tray"; a tray that cannot
// start ends with 1); the periodic update check; LAN sync; the welcome
// window (not in background mode, nor once it was seen); the run loop.
//
// Shutdown after a quit: the control socket's server stopped and joined
// (its listener removes the socket file while it is still its own), the
// tray released and its thread joined, the agent server stopped, the notes
// download and the diagnostics thread stopped and joined, then "vobi
// calls", the voice-model fetch, the update check and LAN sync; every child
// those started is ended and waited for. Only the job watcher is left: its
// processing child finishes its meeting on its own. 0.

#include <filesystem>
#include <optional>

#include <vobi-core/models/models.hpp>

#include "vobi-app/engine/diagnostics_setup.hpp"
#include "vobi-app/engine/update.hpp"

namespace vobi::app {

// `executable` is the program run for "--process" and "--models": this
// executable, or a test run's stand-in.
int run_tray_app(const AppModels& models, EngineDiagnostics diagnostics, bool background, UpdateConfig update_config,
                 std::optional<std::filesystem::path> executable);

}  // namespace vobi::app
