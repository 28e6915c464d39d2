#pragma once
// The window program's own diagnostics: the context it describes itself
// with, crash reporting, and the diagnostics thread that uploads the usage
// events. Start-up starts the thread and records `app_opened`; the exit hook
// stops it, so queued events get their last upload pass.

#include <memory>

#include <vobi-core/telemetry/usage_events.hpp>
#include <vobi-diagnostics/crash_reporter.hpp>
#include <vobi-diagnostics/diagnostics_context.hpp>
#include <vobi-diagnostics/pump.hpp>

namespace vobi::window {

struct Vobi;

struct WindowDiagnostics {
    // Made with the state; an empty support folder means none (a state put
    // together by hand records nothing).
    DiagnosticsContext context;
    std::shared_ptr<CrashReporter> crash_reporter;  // none until start-up
    // The diagnostics thread; none when the window runs without one. Shared
    // so that commands, which see the state as const, can hand it events.
    std::shared_ptr<DiagnosticsHandle> thread;
};

// The context of a window program at `support`: its own version, and the
// test identifier in test mode (whose events the queue refuses).
DiagnosticsContext window_diagnostics_context(const std::filesystem::path& support, bool test_mode);

// Start-up step 6: crash reporting without an endpoint of its own, the
// usage-event transport (the build's endpoint unless one is given), the
// thread on the state's clock; then `app_opened` is recorded.
void start_window_diagnostics(Vobi& state, std::shared_ptr<const TelemetryTransport> transport = {});

// Hands the event to the diagnostics thread, which queues it and wakes; with
// no thread it is queued directly, stamped with the state's clock. A failure
// to record is never reported.
void window_log_usage_event(const Vobi& state, const UsageEvent& event);

// The exit hook: tells the thread to stop, joins it and runs its last pass.
// Without a thread, or a second time, nothing happens.
PumpStop stop_window_diagnostics(WindowDiagnostics& diagnostics);

}  // namespace vobi::window
