#pragma once
// Call detection, the thread "vobi calls": another application recording
// the microphone is a call. The sound server's event stream (`pactl
// subscribe`) wakes a scan of the recording clients (`pactl list
// source-outputs`); a new call is confirmed once it has been seen for 3 s,
// and it ends once it has been missing for 12 s. Each change goes to the
// run loop as CallChanged.
//
//   CallWatchState, SharedCallWatch   the detector's state (only its thread uses it)
//   call_apps_of_clients              one scan's call apps
//   step_call_watch                   one scan's decision and the next wait
//   watch_for_calls                   the thread body, its sources injectable
//   start_call_watch                  starts "vobi calls"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <kit-audio/call_watcher.hpp>
#include <kit-audio/recording_clients.hpp>
#include <vobi-core/records/call_apps.hpp>
#include <vobi-core/records/small_utils.hpp>

#include "vobi-app/engine/run_events.hpp"

namespace vobi::app {

// A candidate becomes the call once seen this long: a short test of the
// microphone, or a voice message, is not a call.
inline constexpr double call_start_debounce_seconds = 3.0;
// The call ends once missing this long: call apps drop and reopen their
// streams when the user changes devices or mutes.
inline constexpr double call_end_grace_seconds = 12.0;
// Longest wait between scans while something is pending or active, and
// while nothing is (the sound server's events wake a scan earlier).
inline constexpr double busy_poll_seconds = 1.0;
inline constexpr double idle_poll_seconds = 60.0;

struct CallWatchState {
    // `current` is the active call (reported started, not yet ended);
    // `pending` the candidate being debounced.
    CallDetectionState slots{};
    std::optional<double> pending_since{};  // when the candidate was first seen in its run
    std::optional<double> gone_since{};     // when the active call was first missing
};

// Made by the tray application, which keeps a reference until shutdown;
// only the detector's thread locks it.
struct SharedCallWatch {
    std::mutex lock;
    CallWatchState state;
};

// The scan's call apps in listing order: not this process's own streams,
// one entry per application (ids compared ignoring ASCII case, the first
// kept), no app that is never a call; known apps under their display names.
std::vector<CallApp> call_apps_of_clients(std::span<const kit::audio::RecordingClient> clients, std::uint32_t own_pid);

struct CallWatchStep {
    std::optional<CallChanged> change{};
    double wait_seconds = idle_poll_seconds;
};

// One scan at `now` (monotonic seconds): while a call is active only it
// is watched; otherwise the first app listed is debounced. Confirming needs
// two scans at least 3.0 s apart; an end comes at the first scan at least
// 12.0 s after the first scan that missed the call.
CallWatchStep step_call_watch(CallWatchState& state, std::span<const CallApp> apps, double now);

// Where the detector gets its facts; the defaults are the sound server's.
struct CallWatchSources {
    std::function<std::vector<kit::audio::RecordingClient>()> list_clients = kit::audio::list_recording_clients;
    // Starts the event stream that wakes scans; the handle keeps it
    // running. A stream that ends closes the channel once its sender is gone.
    std::function<std::expected<std::shared_ptr<void>, std::string>(kit::audio::Sender<kit::audio::MicEvent>)>
        start_watcher = default_call_watcher;
    std::uint32_t own_pid = 0;  // 0: this process's id

    static std::expected<std::shared_ptr<void>, std::string> default_call_watcher(
        kit::audio::Sender<kit::audio::MicEvent> wake);
};

// The thread body. Ends silently when the event stream cannot start (no
// `pactl`: no call is ever reported), when the stream has ended and a wait
// finds the channel closed, when the run loop is gone, or at once when
// `stop` is requested; the event stream's child is ended and waited for
// before it returns.
void watch_for_calls(RunSender events, std::shared_ptr<SharedCallWatch> shared, std::shared_ptr<const Clock> clock,
                     CallWatchSources sources = {}, std::stop_token stop = {});

// Starts the detector on the thread "vobi calls", which the caller stops
// and joins by dropping it; without a thread (an empty one returned) the
// application runs on without call detection.
std::jthread start_call_watch(const RunSender& events, std::shared_ptr<SharedCallWatch> shared,
                              std::shared_ptr<const Clock> clock);

}  // namespace vobi::app
