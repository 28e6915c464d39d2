#pragma once
// Recording control: at most one meeting is recorded at a time, held in the
// run state's recording slot.
//
//   start_meeting  begins a recording for a call app (nothing while one runs)
//   stop_meeting   ends the recording held, if any, and hands it on
//
// The recorder is not wired into the engine yet: start_meeting leaves the
// slot empty, so stop_meeting never finds anything to stop.

#include <vobi-core/records/call_apps.hpp>

#include "vobi-app/engine/run_state.hpp"

namespace vobi::app {

void start_meeting(RunState& state, const CallApp& app);
void stop_meeting(RunState& state);

}  // namespace vobi::app
