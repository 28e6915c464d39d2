#pragma once
// Where the window program's own diagnostics plug in. The diagnostics thread
// (its usage-event queue and uploader) is not part of this program yet: these
// hooks mark the places start-up and exit call it, and do nothing for now.

#include <filesystem>
#include <string_view>

namespace vobi::window {

struct Vobi;

// The handle of the diagnostics thread; empty while diagnostics do not run.
struct WindowDiagnostics {
    bool running = false;
};

// Start-up step 6: make the context from the support folder, the version and
// the test flag, and start the thread. Does nothing yet.
WindowDiagnostics start_window_diagnostics(const std::filesystem::path& support, bool test_mode);

// Hands one usage event ("app_opened", "note_shared") to the diagnostics
// thread. Does nothing yet; a failure to record is never reported.
void window_log_usage_event(const Vobi& state, std::string_view event);

// The exit hook: stops the thread after its last upload pass. Without a
// running thread nothing happens.
void stop_window_diagnostics(WindowDiagnostics& diagnostics);

}  // namespace vobi::window
