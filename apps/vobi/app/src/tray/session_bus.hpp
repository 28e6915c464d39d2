#pragma once
// The session bus for the tray thread: where it is, a private connection to
// it, and owning handles for the GLib objects the tray code holds.

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

namespace vobi::app::tray_bus {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// DBUS_SESSION_BUS_ADDRESS when set and not empty, else the socket "bus" in
// XDG_RUNTIME_DIR when one is there, else none. Never a bus started for us:
// an engine without a desktop session runs without one.
std::optional<std::string> session_bus_address();

// A connection of our own to the bus at `address` (never the process-wide
// shared one, so its end is ours to choose); none when it cannot be made.
// Losing the bus later does not end the process.
Connection open_bus(const std::string& address);

}  // namespace vobi::app::tray_bus
