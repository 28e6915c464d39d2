/*
 * Sets up the engine's diagnostics and turns finished work into recorded events. The context made
 * at the start is passed back in for each later report, and event times come from the models' wall
 * clock.
 */
#include "vobi-app/engine/diagnostics_setup.hpp"

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/product.hpp>

namespace vobi::app {

EngineDiagnostics set_up_diagnostics(const AppModels& models, DiagnosticsMode mode) {
    DiagnosticsContext context = make_diagnostics_context(models.support, product_version, mode);
    // No program is given a crash-report endpoint.
    auto crash_reporting = init_crash_reporting(context, std::nullopt);
    // The context is moved only now, because setting up crash reporting above still needed it.
    return EngineDiagnostics{.context = std::move(context), .crash_reporting = std::move(crash_reporting)};
}

// Success with notes records their timings, success without notes records nothing, and an error
// records a failure.
void report_process_result(const DiagnosticsContext& context, const AppModels& models, std::string_view id,
                           const std::expected<ProcessOutcome, std::string>& result, double processing_seconds) {
    const double now = models.clock->clock_wall_now();
    if (result) {
        const auto* ready = std::get_if<ProcessReady>(&*result);
        if (ready == nullptr) return;  // nothing said: nothing to tell
        const double recorded = meeting_duration(ready->meeting, now).second;
        (void)diagnostics_record_event(
            context, NotesWritten{.recorded_seconds = recorded, .processing_seconds = processing_seconds}, now);
        return;
    }
    // The reason comes from the stored meeting, not from the error text in the result, so the
    // failure must be saved before this call. It is empty if the meeting cannot be loaded or has
    // none.
    const auto meeting = load_meeting(models.support, id);
    std::string reason = meeting ? meeting->failure.value_or(std::string()) : std::string();
    (void)diagnostics_record_event(context, NotesFailed{.reason = std::move(reason)}, now);
}

void report_models_ready(const DiagnosticsContext& context, const AppModels& models, double seconds) {
    (void)diagnostics_record_event(context, ModelsReady{.seconds = seconds}, models.clock->clock_wall_now());
}

}  // namespace vobi::app
