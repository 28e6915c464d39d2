#include "vobi-app/engine/background_services.hpp"

namespace vobi::app {

// Neither service runs yet.
void start_call_watch(const RunSender& events, std::shared_ptr<const Clock> clock) {
    (void)events;
    (void)clock;
}

void spawn_lan_sync_service(const std::filesystem::path& support, std::shared_ptr<const Clock> clock) {
    (void)support;
    (void)clock;
}

}  // namespace vobi::app
