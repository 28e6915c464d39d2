#pragma once
// SIGTERM (what a logout sends) and SIGINT (Ctrl-C at a terminal) end the
// tray application as "quit" does: the run loop gets a `QuitRequested` and
// the shutdown stops the recording, ends every child and removes the
// socket file. No work happens in a signal handler: the signals stay
// blocked in every thread and one thread reads them.
//
//   block_quit_signals        first thing, before any thread is started
//   start_quit_signal_watch   the thread "vobi-signals"

#include <thread>

#include "vobi-app/engine/run_events.hpp"

namespace vobi::app {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// it starts from then on. Children start with no signal blocked.
void block_quit_signals();

// Sends a `QuitRequested` for each SIGTERM or SIGINT until the run loop is
// gone or a stop is asked for (which ends its wait at once). None when the
// signals cannot be read: they then stay blocked and pending.
std::jthread start_quit_signal_watch(RunSender events);

}  // namespace vobi::app
