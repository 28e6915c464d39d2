#pragma once
// Processing jobs: meetings wait in the run state's queue for the
// processing child ("vobi-app --process <id>"), which runs one at a time.
//
//   enqueue_meeting         queues an id (never twice, never the running one)
//   start_next_job          reads models_ready afresh, then starts the next child
//   queue_pending_meetings  the scan for meetings left unfinished
//
// The processing child is not started from the tray application yet: the
// queue keeps its meetings, and the pending scan queues nothing.

#include <string_view>

#include "vobi-app/engine/run_state.hpp"

namespace vobi::app {

void enqueue_meeting(RunState& state, std::string_view id);
void start_next_job(RunState& state);
void queue_pending_meetings(RunState& state);

}  // namespace vobi::app
