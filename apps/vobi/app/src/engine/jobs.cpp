#include "vobi-app/engine/jobs.hpp"

#include <algorithm>

namespace vobi::app {

void enqueue_meeting(RunState& state, std::string_view id) {
    const bool queued = std::find(state.job_queue.begin(), state.job_queue.end(), id) != state.job_queue.end();
    if (!queued && state.running_job != id) state.job_queue.emplace_back(id);
    start_next_job(state);
}

void start_next_job(RunState& state) {
    // Never a cached answer: a bundle copied into place, or fetched by a
    // child the engine did not start, counts at once.
    state.models_ready = all_models_ready(state.paths.dirs);
    if (state.running_job || !state.models_ready) return;
    // The processing child is not started from here yet: the queue keeps
    // its meetings.
}

void queue_pending_meetings(RunState& state) { (void)state; }

}  // namespace vobi::app
