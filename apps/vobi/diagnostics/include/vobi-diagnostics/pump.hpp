#pragma once
// The diagnostics thread of a long-running program, and one pass of it over
// the usage queue: take what is due, upload it, settle the outcome, and say
// when to come back.
//
//   start_diagnostics_pump   the thread, held through a DiagnosticsHandle
//   diagnostics_track_event  queue an event and wake the thread
//   diagnostics_wake         Wake, Flush or Stop
//   diagnostics_stop         Stop, then one last forced single-batch pass
//   diagnostics_pump_pass    one pass
//   pump_wait_seconds        how long the thread waits after a pass
//
// Telemetry never stops the product: a thread that cannot start leaves a
// handle that queues events but uploads nothing, and stopping waits a
// bounded time for a thread stuck in an upload.

#include <chrono>
#include <future>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "vobi-core/records/small_utils.hpp"
#include "vobi-core/telemetry/queue.hpp"
#include "vobi-diagnostics/crash_reporter.hpp"
#include "vobi-diagnostics/curl_upload.hpp"
#include "vobi-diagnostics/diagnostics_context.hpp"

namespace vobi {

// Batches a normal pass sends at most before it lets the thread wait a
// second: a full queue drains in one pass without hogging the network.
inline constexpr std::size_t pass_batches = 10;
// The shortest and longest wait between passes: due times in the past must
// not make the thread spin, and an hour is the longest the queue's rules
// ever ask a batch to wait.
inline constexpr double pump_wait_least_seconds = 1;
inline constexpr double pump_wait_most_seconds = 3600;
// How long stopping waits for a thread busy uploading: a little more than
// one upload's own time limit, so a normal stop always ends in time.
inline constexpr std::chrono::milliseconds pump_stop_limit{(upload_time_limit_seconds + 5) * 1000};
// The name the thread carries in the process list (the system keeps 15
// bytes of it).
inline constexpr const char* pump_thread_name = "vobi diagnostic";

// One message to the thread; every value above flush counts as stop.
enum class PumpMessage : std::uint8_t { wake = 0, flush = 1, stop = 2 };

// Takes and uploads batches until none is due or `most` were sent, each
// upload settled with the clock's wall time after it. The result is
// WaitUntil (after a queue error: an hour from now; after `most` batches:
// now) or Idle. Queue and upload errors are dropped, never shown.
BatchPlan diagnostics_pump_pass(const DiagnosticsContext& context, const Clock& clock, TakeMode mode,
                                const TelemetryTransport& transport, std::size_t most);

// The wait after a pass's plan at wall time `now`, in seconds: until the due
// time, kept within 1 and 3600; an hour when idle.
double pump_wait_seconds(const BatchPlan& plan, double now);

struct PumpOptions {
    std::chrono::milliseconds stop_limit = pump_stop_limit;
};

// How a stop went.
enum class PumpStop : std::uint8_t {
    not_running,  // stopped before, or the thread never started
    finished,     // the thread ended and the last pass ran
    abandoned,    // the thread did not end in time: left to end on its own, no last pass
};

class DiagnosticsHandle {
public:
    ~DiagnosticsHandle();  // diagnostics_stop
    DiagnosticsHandle(const DiagnosticsHandle&) = delete;
    DiagnosticsHandle& operator=(const DiagnosticsHandle&) = delete;

    const DiagnosticsContext& context() const { return context_; }
    bool running();

    struct Channel;  // defined in the source

private:
    struct Pump {
        std::thread thread;
        std::shared_ptr<Channel> channel;
        std::shared_future<void> done;  // ready once the thread's loop has ended
    };
    friend std::unique_ptr<DiagnosticsHandle> start_diagnostics_pump(const DiagnosticsContext&,
                                                                     std::shared_ptr<const Clock>,
                                                                     std::shared_ptr<CrashReporter>,
                                                                     std::shared_ptr<const TelemetryTransport>,
                                                                     PumpOptions);
    friend void diagnostics_wake(DiagnosticsHandle&, PumpMessage);
    friend PumpStop diagnostics_stop(DiagnosticsHandle&);
    friend void diagnostics_track_event(DiagnosticsHandle&, const UsageEvent&);
    DiagnosticsHandle(DiagnosticsContext context, std::shared_ptr<const Clock> clock,
                      std::shared_ptr<const TelemetryTransport> transport, PumpOptions options)
        : context_(std::move(context)), clock_(std::move(clock)), transport_(std::move(transport)), options_(options) {}

    DiagnosticsContext context_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<const TelemetryTransport> transport_;
    PumpOptions options_;
    std::mutex mutex_;
    std::optional<Pump> pump_;
};

// Starts the thread, whose first pass runs at once. A thread that cannot be
// made leaves the handle stopped (events still queue; nothing uploads).
std::unique_ptr<DiagnosticsHandle> start_diagnostics_pump(const DiagnosticsContext& context,
                                                          std::shared_ptr<const Clock> clock,
                                                          std::shared_ptr<CrashReporter> crash_reporter,
                                                          std::shared_ptr<const TelemetryTransport> transport,
                                                          PumpOptions options = {});

// Queues the event at the clock's wall time; wakes the thread when a row was
// queued.
void diagnostics_track_event(DiagnosticsHandle& handle, const UsageEvent& event);
// Sends the message when the thread runs; otherwise nothing.
void diagnostics_wake(DiagnosticsHandle& handle, PumpMessage message);
// Sends Stop, waits for the thread (at most the stop limit), then runs one
// forced pass of one batch on the calling thread. Later calls do nothing.
PumpStop diagnostics_stop(DiagnosticsHandle& handle);

}  // namespace vobi
