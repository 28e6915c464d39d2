#include "vobi-diagnostics/pump.hpp"

namespace vobi {

namespace {

// After a queue error the pass comes back this much later: the error (a full
// disk, a folder gone) will not mend itself in seconds.
constexpr double queue_error_wait_seconds = 3600;

}  // namespace

BatchPlan diagnostics_pump_pass(const DiagnosticsContext& context, const Clock& clock, TakeMode mode,
                                const TelemetryTransport& transport, std::size_t most) {
    std::size_t sent = 0;
    for (;;) {
        const double now = clock.clock_wall_now();
        auto plan = telemetry_take_batch(context.support_dir, diagnostics_event_context(context), mode, now);
        if (!plan) return WaitUntil{now + queue_error_wait_seconds};
        const Batch* batch = std::get_if<Batch>(&*plan);
        if (batch == nullptr) return *plan;
        const std::optional<std::uint16_t> status = transport(batch->body);
        const std::optional<int> answer = status ? std::optional<int>(*status) : std::nullopt;
        (void)telemetry_acknowledge(context.support_dir, *batch, answer, clock.clock_wall_now());
        if (++sent >= most) return WaitUntil{clock.clock_wall_now()};
    }
}

}  // namespace vobi
