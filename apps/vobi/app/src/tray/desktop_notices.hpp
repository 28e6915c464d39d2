#pragma once
// Timed notices through the desktop's notification service, for the tray
// thread: one Notify call per notice, without buttons, each replacing the
// one before while it is still shown.

#include <cstdint>
#include <string>
#include <string_view>

#include "session_bus.hpp"

namespace vobi::app {

struct NotifyContext {
    std::string app_id;               // sent as the "desktop-entry" hint
    std::string app_name;             // "Vobi"
    tray_bus::Connection connection;  // none: notices show nothing
    std::uint32_t last_id = 0;        // the id of the last notice shown
};

// The expiry the service is asked for: at least 501 ms stands, anything
// shorter (read as a signed 32-bit value) becomes 500.
std::int32_t notice_expire_timeout(std::uint32_t timeout_ms);

// Calls org.freedesktop.Notifications.Notify (susssasa{sv}i) and waits for
// its reply; the returned id becomes `last_id`. Every failure is dropped.
void notify_over_dbus(NotifyContext& context, std::string_view summary, std::string_view body,
                      std::uint32_t timeout_ms);

}  // namespace vobi::app
