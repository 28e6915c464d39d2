/*
 * Works out the session bus address from the environment and opens a connection to such an
 * address, each step giving none on failure.
 */
#include "session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace vobi::app::tray_bus {

std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
        return std::string(address);
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return std::nullopt;
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    // lstat does not follow links, so a symbolic link named "bus" counts as no socket.
    if (lstat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    // A D-Bus address reserves some characters, a comma for one, so the path goes in escaped.
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

Connection open_bus(const std::string& address) {
    GError* failure = nullptr;
    // The second flag makes GDBus greet the bus and get a unique name, without which the bus
    // routes no calls.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (connection == nullptr) {
        g_clear_error(&failure);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return Connection(connection);
}

}  // namespace vobi::app::tray_bus
