#include "vobi-app/engine/recording_control.hpp"

namespace vobi::app {

// The recorder is not wired in: no recording starts, so the slot stays empty.
void start_meeting(RunState& state, const CallApp& app) {
    (void)state;
    (void)app;
}

void stop_meeting(RunState& state) {
    if (!state.recording) return;
    state.recording.reset();
}

}  // namespace vobi::app
