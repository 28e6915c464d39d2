#pragma once
// Processing jobs: meetings wait in the run state's queue for the
// processing child ("vobi-app --process <id>"), which runs one at a time.
//
//   enqueue_meeting         queues an id (never twice, never the running one)
//   start_next_job          reads models_ready afresh, then starts the next child
//   watch_processing_job    the job thread: runs the child, reports ProcessEnded
//   queue_pending_meetings  the scan for meetings left unfinished
//   meeting_left_unfinished a meeting that nothing will move on by itself
//
// A meeting whose lock another child holds (one left running by an engine
// that quit) is neither queued by the scan nor judged when a child of ours
// refused it: that child finishes it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vobi-app/engine/run_state.hpp"

namespace vobi::app {

// What the job watcher reports when the child cannot be run or waited for.
inline constexpr std::string_view spawn_failed_line = "spawn failed";

void enqueue_meeting(RunState& state, std::string_view id);
void start_next_job(RunState& state);

// Runs `executable` with "--process" and the id (standard input and output
// on the null device, standard error read as it comes, keeping only its
// tail), waits for it and sends ProcessEnded. Without an executable, or
// when the child cannot be started or waited for, the line is "spawn
// failed". A run loop that is gone drops the event.
void watch_processing_job(RunSender events, std::string id, std::optional<std::filesystem::path> executable);

// Meetings recorded on this device, oldest first: one left recording (not
// the one being recorded) gets status processing and, when it has none,
// the `endedAt` of its tracks' last change (now when it has no files), and
// is queued once saved; one in processing is queued; ready and failed ones
// stay as they are.
//
// A meeting left recording that cannot be saved is not queued: it joins
// the run state's `stranded` meetings, which the run loop scans for again
// until each is taken up or gone.
void queue_pending_meetings(RunState& state);

// Marks the meeting.json of a meeting that could not be saved, as it is
// now (`mark_meeting_unsaved`), for as long as the meeting stays stranded:
// a save that replaces the file later leaves the mark behind with the old
// one.
void mark_unsaved_meeting(RunState& state, const std::string& id);

// The meeting's file still says recording or processing although no child
// holds it and it is not the recording in progress: nothing moves it on
// until a scan takes it up again.
bool meeting_left_unfinished(const RunState& state, std::string_view id);

}  // namespace vobi::app
