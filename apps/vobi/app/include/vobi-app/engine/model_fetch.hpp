#pragma once
// The tray application's model downloads.
//
//   start_models_fetch           the voice models, when they are missing at start-up
//   start_notes_model_download   the notes model the settings want, when it is missing
//
// Neither downloads anything from the tray application yet ("vobi-app
// --models" fetches the voice models meanwhile); the status line shows how
// much of the models is on disk.

#include "vobi-app/engine/run_events.hpp"
#include "vobi-app/engine/run_state.hpp"

namespace vobi::app {

void start_models_fetch(const RunSender& events);
void start_notes_model_download(RunState& state);

}  // namespace vobi::app
