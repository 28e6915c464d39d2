#pragma once
// The tray thread: a StatusNotifierItem with its menu on the session bus,
// and the desktop notifications of `Notify` requests.
//
//   spawn_tray    starts "kit-tray" with the model and the request channel
//   TrayService   the handle the run loop keeps; dropping it stops and joins the thread
//
// "kit-tray" owns the model. It registers the item (org.kde.StatusNotifierItem
// at /StatusNotifierItem, its menu as com.canonical.dbusmenu at /MenuBar)
// through a service that answers the desktop on a thread of its own
// ("kit-tray-dbus"), then applies requests in arrival order: each SetIcon,
// SetTooltip and SetMenu replaces its field and signals the desktop
// (NewIcon, NewToolTip, LayoutUpdated) only when the value differs from the
// one last announced; each Notify is one org.freedesktop.Notifications call
// on a connection of its own. The item registers with every
// StatusNotifierWatcher that appears, so a tray host that starts later
// still finds it.
//
// Without a session bus (none in DBUS_SESSION_BUS_ADDRESS, none at
// $XDG_RUNTIME_DIR/bus) or when the item cannot be exported, the thread goes
// on without a tray item: requests are still applied to the model and
// notices show nothing. No bus is ever started on the engine's behalf.
// When every sender of the channel is gone, or once the handle is dropped
// (after the requests already sent), the item leaves the bus and the
// thread ends.

#include <expected>
#include <string>
#include <thread>

#include "vobi-app/tray/tray_model.hpp"

namespace vobi::app {

class TrayService {
public:
    explicit TrayService(std::jthread thread) : thread_(std::move(thread)) {}

private:
    std::jthread thread_;
};

// Starts the "kit-tray" thread and returns at once, before the item is
// registered; requests sent meanwhile wait in the channel. The only error
// is a thread the system could not start.
std::expected<TrayService, std::string> spawn_tray(TrayModel model, TrayReceiver requests);

}  // namespace vobi::app
