#pragma once
// The window program's application: the GUI loop, the first page, and the
// run-event handler that ends it.

#include "vobi-window/pages.hpp"
#include "vobi-window/shell/shell.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {

// Runs the GUI loop on the calling thread, opening `first` once the
// application is up, until the last window has closed; returns the exit
// status (0). Several copies of the program may run at once: nothing is
// registered as unique. SIGTERM, SIGINT and SIGHUP close every window as its
// close button does (after its page has saved what the user typed, and its
// dialogs were answered with cancel), so the program ends with the last one;
// they are read on a thread of their own, so a command holding the GUI
// thread in a dialog does not keep them waiting. At exit the run-event
// handler waits for the running commands, then stops the diagnostics
// thread, whose last pass runs before this returns.
int run_window_application(Vobi& state, const WindowPage& first, ShellOptions options = {});

}  // namespace vobi::window
