/*
 * Turns the set of programs that are recording into call-started and call-ended events. A loop on
 * its own thread lists the recording clients, keeps those that match the call app profile, steps
 * the shared state under its lock, sends any change, and sleeps until a microphone event or the
 * step's poll time. The poll is needed beside the events because the start debounce and the end
 * grace can run out while nothing else happens.
 */
#include "vobi-app/engine/call_watch.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "vobi-app/engine/engine_threads.hpp"

namespace vobi::app {

namespace {

bool same_id_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Only A to Z fold, so the locale plays no part. The size test must come first: this form of
    // std::equal reads as many characters of b as a has.
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// Waits for a wake-up until the deadline; false once the event stream has
// gone and nothing is queued, or once the detector is asked to stop.
bool wait_for_wake(kit::audio::Receiver<kit::audio::MicEvent>& wake, const Clock& clock, double wait_seconds,
                   const std::stop_token& stop) {
    const auto left = clock.clock_until(clock.clock_now() + wait_seconds);
    std::optional<kit::audio::MicEvent> woken;
    if (!left) {
        // A deadline that cannot be told: wait for the next event alone.
        woken = wake.recv(stop);
    } else {
        // Rounded up: 0.3 ms left would truncate to 0 and cause a scan before the deadline.
        const auto millis = std::chrono::ceil<std::chrono::milliseconds>(*left);
        woken = wake.recv_for(millis, stop);
    }
    if (stop.stop_requested()) return false;
    if (!woken && wake.closed()) return false;
    // A burst of events gives one scan.
    while (wake.try_recv()) {
    }
    return true;
}

}  // namespace

// Skips our own process, so that our recording is not taken for a call. Several streams of one
// program give one entry, and the clients' order is kept, which matters because the step considers
// the front entry.
std::vector<CallApp> call_apps_of_clients(std::span<const kit::audio::RecordingClient> clients, std::uint32_t own_pid) {
    std::vector<CallApp> apps;
    for (const kit::audio::RecordingClient& client : clients) {
        if (client.pid == own_pid) continue;
        const bool listed = std::any_of(apps.begin(), apps.end(), [&](const CallApp& app) {
            return same_id_ignoring_ascii_case(app.key, client.key);
        });
        if (listed) continue;
        CallApp app{.name = client.name, .key = client.key, .exe = client.exe};
        if (stream_matches_app(call_app_profile(), app)) apps.push_back(std::move(app));
    }
    for (CallApp& app : apps) {
        // Done after the match, which has to see the client's own name.
        if (const auto known = find_stream_property(call_app_profile(), app.key)) app.name = std::string(*known);
    }
    return apps;
}

// Gives at most one change per scan. With a debounce of D seconds, an app first seen at 10 starts
// its call at the first scan from 10 + D on, if it stayed at the front of each scan between.
CallWatchStep step_call_watch(CallWatchState& state, std::span<const CallApp> apps, double now) {
    CallWatchStep step;
    std::optional<CallApp>& active = state.slots.current;
    std::optional<CallApp>& candidate = state.slots.pending;
    if (active) {
        // Nothing else counts while a call is on, not even another call app.
        if (std::find(apps.begin(), apps.end(), *active) != apps.end()) {
            state.gone_since.reset();
        } else if (!state.gone_since) {
            // The first scan without the app only notes the time; if the app is back before the
            // grace is over, the call goes on.
            state.gone_since = now;
        } else if (now - *state.gone_since >= call_end_grace_seconds) {
            CallApp ended = std::move(*active);
            active.reset();
            step.change = CallChanged{.ended = true, .app = std::move(ended)};
        }
    } else if (apps.empty()) {
        state.pending_since.reset();
        candidate.reset();
    } else {
        const CallApp& choice = apps.front();
        // A started call leaves the candidate set but clears pending_since, so the same app coming
        // back after its call ended must pass the debounce again.
        if (candidate == choice && state.pending_since) {
            if (now - *state.pending_since >= call_start_debounce_seconds) {
                active = choice;
                state.pending_since.reset();
                // May still hold the time the previous call's app vanished; kept, it could end
                // this call at the first scan that misses the app, with no grace.
                state.gone_since.reset();
                step.change = CallChanged{.ended = false, .app = choice};
            }
        } else {
            // A new run: every confirmation takes a second scan.
            candidate = choice;
            state.pending_since = now;
        }
    }
    step.wait_seconds = stream_record_changed(state.slots) ? busy_poll_seconds : idle_poll_seconds;
    return step;
}

std::expected<std::shared_ptr<void>, std::string> CallWatchSources::default_call_watcher(
    kit::audio::Sender<kit::audio::MicEvent> wake) {
    auto watcher = kit::audio::start_call_watcher(std::move(wake));
    if (!watcher) return std::unexpected(std::move(watcher.error()));
    // The shared_ptr<void> remembers the real type, so its last owner still runs the CallWatcher
    // destructor.
    return std::make_shared<kit::audio::CallWatcher>(std::move(*watcher));
}

void watch_for_calls(RunSender events, std::shared_ptr<SharedCallWatch> shared, std::shared_ptr<const Clock> clock,
                     CallWatchSources sources, std::stop_token stop) {
    auto [wake_sender, wake] = kit::audio::make_channel<kit::audio::MicEvent>();
    auto watcher = sources.start_watcher(std::move(wake_sender));
    if (!watcher) return;  // no event stream: no call detection in this run
    const std::uint32_t own_pid = sources.own_pid != 0 ? sources.own_pid : static_cast<std::uint32_t>(::getpid());
    for (;;) {
        const std::vector<kit::audio::RecordingClient> clients = sources.list_clients();
        const std::vector<CallApp> apps = call_apps_of_clients(clients, own_pid);
        CallWatchStep step;
        {
            // Held for the step alone: listing clients and sending events could otherwise hold up
            // others who need the state.
            const std::lock_guard guard(shared->lock);
            step = step_call_watch(shared->state, apps, clock->clock_now());
        }
        if (step.change && !send_run_event(events, std::move(*step.change))) return;
        if (!wait_for_wake(wake, *clock, step.wait_seconds, stop)) return;
    }
    // Leaving drops the event stream's handle: `pactl subscribe` is killed
    // and reaped before the thread ends.
}

std::jthread start_call_watch(const RunSender& events, std::shared_ptr<SharedCallWatch> shared,
                              std::shared_ptr<const Clock> clock) {
    // `mutable` lets the body move its captures on, which is fine as the thread runs it once.
    return try_start_engine_jthread(
        [events, shared = std::move(shared), clock = std::move(clock)](std::stop_token stop) mutable {
            watch_for_calls(std::move(events), std::move(shared), std::move(clock), {}, std::move(stop));
        },
        "vobi calls");
}

}  // namespace vobi::app
