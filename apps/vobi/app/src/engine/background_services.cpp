#include "vobi-app/engine/background_services.hpp"

#include <thread>

#include "vobi-app/lan/sync_host.hpp"

namespace vobi::app {

void spawn_lan_sync_service(const std::filesystem::path& support, std::shared_ptr<const Clock> clock) {
    std::thread([support, clock = std::move(clock)] { run_sync_service(support, clock); }).detach();
}

}  // namespace vobi::app
