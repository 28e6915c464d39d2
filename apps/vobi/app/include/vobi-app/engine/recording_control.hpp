#pragma once
// Recording control: at most one meeting is recorded at a time, held in the
// run state's recording slot.
//
//   start_meeting  begins a recording for a call app (nothing while one runs)
//   stop_meeting   ends the recording held, if any, and hands it on
//   end_unheard_recording   ends one that records nothing at all, failed
//
// Both log to vobi.log under the tag "notes": "output=loopback started=<app
// id>" once the recorder runs, "failed to start=<os#N>" when it cannot,
// "stopped=<whole seconds>" at the end. Times are kept to the millisecond.

#include <vobi-core/records/call_apps.hpp>
#include <vobi-core/records/time_text.hpp>

#include "vobi-app/engine/run_state.hpp"

namespace vobi::app {

// Creates the meeting (status recording, `leftOut` while memory is paused)
// and its folder, then starts the recorder on the settings' microphone. A
// meeting that cannot be created records nothing and says nothing; a
// recorder that cannot start ends the meeting failed ("recording", folder
// kept). Chimes unless muted. What cannot be recorded is told to the run
// loop as a `RecordingTrouble`: a recorder that did not start, an others
// side that could not be set up, and later a track whose tool ended before
// its first byte.
void start_meeting(RunState& state, const CallApp& app);

// Stops the recorder, sets `endedAt` and status processing, saves the
// meeting and queues it. A meeting that cannot be saved is logged ("failed
// to save") and queued all the same; while its file still says recording,
// the pending scan of a later start (or a "pending" request) takes it up
// again once the disk takes it. Both tracks empty: the meeting ends failed
// ("recording"), is not queued, and the run loop is told.
void stop_meeting(RunState& state);

// Ends the recording held, when both its tracks ended before their first
// byte (no sound server): the recorder stops, the meeting ends failed
// ("recording") with its folder kept, chime 6 unless muted. Nothing is
// queued and the run loop is not told again.
void end_unheard_recording(RunState& state);

// Seconds since 1970 to the nearest millisecond.
UtcDateTime time_to_millisecond(double seconds);

}  // namespace vobi::app
