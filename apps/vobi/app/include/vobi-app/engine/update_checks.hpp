#pragma once
// The tray application's side of self-update: the checks that run on their
// own threads and the install the user starts from the tray.
//
//   manual_update_check        one check, its answer sent as UpdateChecked (manual)
//   start_manual_update_check  that check on the run state's thread, unless one runs
//   periodic_update_check      12 s after start, then every 6 hours, unless noAutoUpdate
//   start_update_install       the notice and the install thread, when nothing records or runs
//   install_update_thread      the install, its outcome sent as UpdateInstalled
//
// Each runs curl; a stop (the engine's shutdown) ends its curl at once,
// killed and reaped, and the thread returns.

#include <chrono>
#include <filesystem>
#include <stop_token>

#include "vobi-app/engine/run_events.hpp"
#include "vobi-app/engine/run_state.hpp"
#include "vobi-app/engine/update.hpp"

namespace vobi::app {

inline constexpr std::chrono::seconds first_update_check_delay{12};
inline constexpr std::chrono::hours update_check_interval{6};

// Each check's answer says whether the feed was read: only a feed that was
// read and offers nothing newer is "up to date".
void manual_update_check(RunSender events, UpdateConfig config, std::stop_token stop = {});
void start_manual_update_check(RunState& state);
// Returns once `stop` is requested (at once while it waits; a check under
// way ends its curl).
void periodic_update_check(RunSender events, std::filesystem::path support, UpdateConfig config,
                           std::stop_token stop = {});

void start_update_install(RunState& state, const AvailableUpdate& update, const TrayHandle& tray);
void install_update_thread(RunSender events, UpdateConfig config, AvailableUpdate update, std::stop_token stop = {});

}  // namespace vobi::app
