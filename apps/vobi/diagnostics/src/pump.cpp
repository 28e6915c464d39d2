#include "vobi-diagnostics/pump.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>

#include <pthread.h>

namespace vobi {

namespace {

// After a queue error the pass comes back this much later: the error (a full
// disk, a folder gone) will not mend itself in seconds.
constexpr double queue_error_wait_seconds = 3600;

}  // namespace

// The thread's channel: unbounded, any number of senders, one receiver.
struct DiagnosticsHandle::Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<PumpMessage> messages;

    void send(PumpMessage message) {
        {
            const std::lock_guard lock(mutex);
            messages.push_back(message);
        }
        changed.notify_one();
    }
    // None when the time ran out first.
    std::optional<PumpMessage> receive_for(std::chrono::duration<double> wait) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, wait, [&] { return !messages.empty(); })) return std::nullopt;
        const PumpMessage message = messages.front();
        messages.pop_front();
        return message;
    }
};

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

double pump_wait_seconds(const BatchPlan& plan, double now) {
    const WaitUntil* until = std::get_if<WaitUntil>(&plan);
    if (until == nullptr) return pump_wait_most_seconds;
    const double wait = until->time - now;
    if (!(wait >= pump_wait_least_seconds)) return pump_wait_least_seconds;  // NaN included
    return std::min(wait, pump_wait_most_seconds);
}

namespace {

void diagnostics_loop(DiagnosticsHandle::Channel& channel, const DiagnosticsContext& context, const Clock& clock,
                      CrashReporter* crash_reporter, const TelemetryTransport& transport) {
    TakeMode mode = TakeMode::when_due;
    for (;;) {
        if (crash_reporter != nullptr) apply_crash_reporting_setting(*crash_reporter);
        const std::size_t most = mode == TakeMode::now ? 1 : pass_batches;
        const BatchPlan plan = diagnostics_pump_pass(context, clock, mode, transport, most);
        const auto message =
            channel.receive_for(std::chrono::duration<double>(pump_wait_seconds(plan, clock.clock_wall_now())));
        if (message && *message != PumpMessage::wake && *message != PumpMessage::flush) return;
        mode = message == PumpMessage::flush ? TakeMode::now : TakeMode::when_due;
    }
}

}  // namespace

DiagnosticsHandle::~DiagnosticsHandle() { (void)diagnostics_stop(*this); }

bool DiagnosticsHandle::running() {
    const std::lock_guard lock(mutex_);
    return pump_.has_value();
}

std::unique_ptr<DiagnosticsHandle> start_diagnostics_pump(const DiagnosticsContext& context,
                                                          std::shared_ptr<const Clock> clock,
                                                          std::shared_ptr<CrashReporter> crash_reporter,
                                                          std::shared_ptr<const TelemetryTransport> transport,
                                                          PumpOptions options) {
    std::unique_ptr<DiagnosticsHandle> handle(new DiagnosticsHandle(context, clock, transport, options));
    auto channel = std::make_shared<DiagnosticsHandle::Channel>();
    std::promise<void> ended;
    std::shared_future<void> done = ended.get_future().share();
    try {
        // The thread owns copies of all it uses, so it may outlive a stop
        // that gave up waiting for it.
        std::thread thread([channel, context, clock, crash_reporter, transport, ended = std::move(ended)]() mutable {
            ::pthread_setname_np(::pthread_self(), pump_thread_name);
            try {
                diagnostics_loop(*channel, context, *clock, crash_reporter.get(), *transport);
            } catch (...) {
                // A pass that failed ends the thread quietly; the stop still runs.
            }
            ended.set_value();
        });
        const std::lock_guard lock(handle->mutex_);
        handle->pump_.emplace(DiagnosticsHandle::Pump{.thread = std::move(thread), .channel = channel, .done = done});
    } catch (const std::system_error&) {
        // No thread: the program carries on; events still queue and another
        // program's thread, or the next start, uploads them.
    }
    return handle;
}

void diagnostics_track_event(DiagnosticsHandle& handle, const UsageEvent& event) {
    if (diagnostics_record_event(handle.context_, event, handle.clock_->clock_wall_now())) {
        diagnostics_wake(handle, PumpMessage::wake);
    }
}

void diagnostics_wake(DiagnosticsHandle& handle, PumpMessage message) {
    const std::lock_guard lock(handle.mutex_);
    if (handle.pump_) handle.pump_->channel->send(message);
}

PumpStop diagnostics_stop(DiagnosticsHandle& handle) {
    std::optional<DiagnosticsHandle::Pump> pump;
    {
        const std::lock_guard lock(handle.mutex_);
        pump.swap(handle.pump_);
    }
    if (!pump) return PumpStop::not_running;
    pump->channel->send(PumpMessage::stop);
    if (pump->done.wait_for(handle.options_.stop_limit) != std::future_status::ready) {
        // Stuck in an upload the network does not answer: curl's own time
        // limit ends it; its batch is taken again by a later pass.
        pump->thread.detach();
        return PumpStop::abandoned;
    }
    pump->thread.join();
    (void)diagnostics_pump_pass(handle.context_, *handle.clock_, TakeMode::now, *handle.transport_, 1);
    return PumpStop::finished;
}

}  // namespace vobi
