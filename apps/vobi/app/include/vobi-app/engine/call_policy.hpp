#pragma once
// What the engine does when a call app starts using the microphone: nothing,
// ask with the call prompt, or take notes at once and say so.
//
//   CallDecision, decide_call_start   the decision from the settings
//   on_call_started                   the run loop's handling of a started call

#include <cstdint>

#include <vobi-core/records/call_apps.hpp>
#include <vobi-core/records/prefs.hpp>

#include "vobi-app/engine/run_state.hpp"

namespace vobi::app {

enum class CallDecision : std::uint8_t { nothing, ask, take_notes };

// An app that is never a call: nothing. Its own policy ("takeNotes", "ask",
// "never") rules; without one, nothing when `start` or `otherApps` is
// "never", take notes when `start` is "always", else ask.
CallDecision decide_call_start(const Prefs& prefs, const CallApp& app);

// Remembers the app in `callApps` and as the detected call; then, unless a
// recording runs, asks (prompt with "take" and "ignore", 10 s) or starts the
// recording and, once it runs, says so (notice with "stop", 5 s).
void on_call_started(RunState& state, const TrayHandle& tray, const CallApp& app);

}  // namespace vobi::app
