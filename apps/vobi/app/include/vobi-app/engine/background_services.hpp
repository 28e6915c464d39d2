#pragma once
// The tray application's long-lived services that report on their own:
//
//   start_call_watch         "vobi calls": call apps that start or stop using the microphone
//   spawn_lan_sync_service   sync sessions with the user's paired devices
//
// The call watch does not run yet: no call is detected.

#include <filesystem>
#include <memory>

#include <vobi-core/records/small_utils.hpp>

#include "vobi-app/engine/run_events.hpp"

namespace vobi::app {

void start_call_watch(const RunSender& events, std::shared_ptr<const Clock> clock);
void spawn_lan_sync_service(const std::filesystem::path& support, std::shared_ptr<const Clock> clock);

}  // namespace vobi::app
