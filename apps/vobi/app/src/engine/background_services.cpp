/*
 * Runs the sync service on a thread of its own; the closure owns a path copy and a clock share, so
 * neither depends on the caller's lifetime.
 */
#include "vobi-app/engine/background_services.hpp"

#include "vobi-app/engine/engine_threads.hpp"
#include "vobi-app/lan/sync_host.hpp"

namespace vobi::app {

std::jthread spawn_lan_sync_service(const std::filesystem::path& support, std::shared_ptr<const Clock> clock) {
    return start_engine_jthread(
        [support, clock = std::move(clock)](std::stop_token stop) {
            run_sync_service(support, clock, {}, std::move(stop));
        },
        "vobi lan");
}

}  // namespace vobi::app
