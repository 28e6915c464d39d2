#pragma once
// The command line's diagnostics: the context every command describes itself
// by, crash reporting (started without an endpoint, so it stays off), and
// the usage events the short commands queue. Short commands start no thread:
// the running tray application uploads what they queued.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <vobi-core/models/models.hpp>
#include <vobi-diagnostics/crash_reporter.hpp>
#include <vobi-diagnostics/diagnostics_context.hpp>

#include "vobi-app/processing/processing.hpp"

namespace vobi::app {

struct EngineDiagnostics {
    DiagnosticsContext context;
    std::shared_ptr<CrashReporter> crash_reporting;
};

// The context of the support folder and the product version, in test mode
// when asked, and crash reporting set up with it.
EngineDiagnostics set_up_diagnostics(const AppModels& models, DiagnosticsMode mode);

// After "--process": notes_written for a ready meeting (its length and the
// processing seconds), nothing when nothing was said, notes_failed with the
// meeting's failure word (empty when it has none or is gone) on failure.
void report_process_result(const DiagnosticsContext& context, const AppModels& models, std::string_view id,
                           const std::expected<ProcessOutcome, std::string>& result, double processing_seconds);

// After "--models" made every model ready: models_ready with the fetch's seconds.
void report_models_ready(const DiagnosticsContext& context, const AppModels& models, double seconds);

}  // namespace vobi::app
