#pragma once
// SIGTERM (what a logout sends) and SIGINT (Ctrl-C at a terminal) end the
// tray application as "quit" does, and a voice-model fetch as a stop does.
// No work happens in a signal handler: the signals stay blocked in every
// thread and one thread reads them.
//
//   block_quit_signals   first thing, before any thread is started
//   watch_quit_signals   the thread "vobi-signals" that tells of each one

#include <functional>
#include <thread>

namespace vobi::app {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// it starts from then on. Children start with no signal blocked.
void block_quit_signals();

// Calls `quit` on its own thread for each SIGTERM or SIGINT, until `quit`
// returns false or a stop is asked for (which ends the wait at once). None
// when the signals cannot be read: they then stay blocked and pending.
std::jthread watch_quit_signals(std::function<bool()> quit);

}  // namespace vobi::app
