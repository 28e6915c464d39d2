/*
 * Ties the window's state to diagnostics: a context is made first, the start fills in the clock,
 * crash reporter and pump thread, and usage events then go to that thread, or straight to a record
 * when there is none.
 */
#include "vobi-window/diagnostics_hooks.hpp"

#include <vobi-core/records/product.hpp>

#include "vobi-window/state.hpp"

namespace vobi::window {

DiagnosticsContext window_diagnostics_context(const std::filesystem::path& support, bool test_mode) {
    return make_diagnostics_context(support, product_version,
                                    test_mode ? DiagnosticsMode::test : DiagnosticsMode::normal);
}

void start_window_diagnostics(Vobi& state, std::shared_ptr<const TelemetryTransport> transport) {
    WindowDiagnostics& diagnostics = state.diagnostics;
    // A clock set beforehand is kept; the pump started below shares it, so it has to exist by
    // then.
    if (state.clock == nullptr) state.clock = std::make_shared<SystemClock>();
    // No program is given a crash-report endpoint.
    diagnostics.crash_reporter = init_crash_reporting(diagnostics.context, std::nullopt);
    if (transport == nullptr) transport = std::make_shared<const TelemetryTransport>(make_events_transport());
    diagnostics.thread =
        start_diagnostics_pump(diagnostics.context, state.clock, diagnostics.crash_reporter, std::move(transport));
    // Comes after the thread is assigned, so this first event goes through the pump and not the
    // direct record.
    window_log_usage_event(state, AppOpened{});
}

void window_log_usage_event(const Vobi& state, const UsageEvent& event) {
    const WindowDiagnostics& diagnostics = state.diagnostics;
    if (diagnostics.thread != nullptr) {
        diagnostics_track_event(*diagnostics.thread, event);
        return;
    }
    // With no support folder there is nowhere to record, and the event is dropped.
    if (diagnostics.context.support_dir.empty()) return;
    const double now = state.clock != nullptr ? state.clock->clock_wall_now() : SystemClock().clock_wall_now();
    (void)diagnostics_record_event(diagnostics.context, event, now);
}

PumpStop stop_window_diagnostics(WindowDiagnostics& diagnostics) {
    if (diagnostics.thread == nullptr) return PumpStop::not_running;
    return diagnostics_stop(*diagnostics.thread);
}

}  // namespace vobi::window
