#include "vobi-app/engine/background_services.hpp"

namespace vobi::app {

// The service does not run yet.
void spawn_lan_sync_service(const std::filesystem::path& support, std::shared_ptr<const Clock> clock) {
    (void)support;
    (void)clock;
}

}  // namespace vobi::app
