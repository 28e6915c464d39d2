#pragma once
// The run loop: the main thread takes one event at a time, handles it on
// the run state, and refreshes the tray after each.
//
//   handle_run_event   one event; says whether the loop ends
//   run_event_loop     until a quit or an installed update
//   refresh_tray       icon, tool tip and menu from the run state
//   tray_status, tray_rows, tray_mask   what the refresh sends
//
// The loop has no timers: the tray is only as current as the last event.

#include <string>
#include <vector>

#include "vobi-app/engine/run_state.hpp"
#include "vobi-app/tray/tray_icon.hpp"

namespace vobi::app {

enum class LoopStep : std::uint8_t { go_on, end };

LoopStep handle_run_event(RunState& state, const TrayHandle& tray, RunEvent event);

// Ends on "quit" (the socket word or the tray row) and on an update
// installed in place; returns to the shutdown.
void run_event_loop(RunState& state, const TrayHandle& tray, RunReceiver& events);

// SetIcon, SetTooltip ("Vobi - " and the status line) and SetMenu, in this
// order, every time, changed or not.
void refresh_tray(const RunState& state, const TrayHandle& tray);

std::string tray_status(const RunState& state);
std::vector<TrayRow> tray_rows(const RunState& state);
// Recording, else notes ready, else idle.
const TrayMask& tray_mask(const RunState& state);

}  // namespace vobi::app
