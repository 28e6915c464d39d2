#pragma once
// One pass of the diagnostics thread over the usage queue: take what is due,
// upload it, settle the outcome, and say when to come back.

#include <cstddef>

#include "vobi-core/records/small_utils.hpp"
#include "vobi-core/telemetry/queue.hpp"
#include "vobi-diagnostics/curl_upload.hpp"
#include "vobi-diagnostics/diagnostics_context.hpp"

namespace vobi {

// Batches a normal pass sends at most before it lets the thread wait a
// second: a full queue drains in one pass without hogging the network.
inline constexpr std::size_t pass_batches = 10;

// Takes and uploads batches until none is due or `most` were sent, each
// upload settled with the clock's wall time after it. The result is
// WaitUntil (after a queue error: an hour from now; after `most` batches:
// now) or Idle. Queue and upload errors are dropped, never shown.
BatchPlan diagnostics_pump_pass(const DiagnosticsContext& context, const Clock& clock, TakeMode mode,
                                const TelemetryTransport& transport, std::size_t most);

}  // namespace vobi
