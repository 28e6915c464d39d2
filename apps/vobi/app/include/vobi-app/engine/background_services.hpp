#pragma once
// The tray application's long-lived service that runs on its own:
//
//   spawn_lan_sync_service   sync sessions with the user's paired devices, on the
//                            thread "vobi lan"; dropping the thread stops and joins
//                            the service, its listener and its sessions

#include <filesystem>
#include <memory>
#include <thread>

#include <vobi-core/records/small_utils.hpp>

#include "vobi-app/engine/run_events.hpp"

namespace vobi::app {

std::jthread spawn_lan_sync_service(const std::filesystem::path& support, std::shared_ptr<const Clock> clock);

}  // namespace vobi::app
