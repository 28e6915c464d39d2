#include "vobi-app/engine/model_fetch.hpp"

namespace vobi::app {

// Nothing is fetched from the tray application yet.
void start_models_fetch(const RunSender& events) { (void)events; }

void start_notes_model_download(RunState& state) { (void)state; }

}  // namespace vobi::app
