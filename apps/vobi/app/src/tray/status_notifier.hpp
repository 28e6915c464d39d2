#pragma once
// The tray-icon service: the StatusNotifierItem and its dbusmenu, exported
// on a bus connection of their own and answered on the service's thread
// ("kit-tray-dbus"), which reads the shared model under its lock and calls
// the action handler when a row is picked.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vobi-app/tray/tray_model.hpp"

namespace vobi::app {

// The model the tray thread changes and the service reads.
struct SharedTray {
    std::mutex lock;
    TrayModel model;
    // The menu layout's revision; it grows with every announced change.
    std::uint32_t menu_revision = 1;
};

class StatusNotifierService {
public:
    // Exports the item and the menu and takes the item's bus name; none
    // when the bus cannot be reached or any of that fails.
    static std::unique_ptr<StatusNotifierService> start(std::shared_ptr<SharedTray> tray, const std::string& address);
    // The item leaves the bus.
    ~StatusNotifierService();
    StatusNotifierService(const StatusNotifierService&) = delete;
    StatusNotifierService& operator=(const StatusNotifierService&) = delete;

    // Signals each property that differs from what was last announced.
    // Called on the tray thread only.
    void publish();

    struct Thread;  // the service's thread and its GLib state

private:
    explicit StatusNotifierService(std::unique_ptr<Thread> thread);
    std::unique_ptr<Thread> thread_;
    // What the desktop was last told, kept on the tray thread.
    TrayIcon announced_icon_;
    std::string announced_tooltip_;
    std::vector<TrayRow> announced_rows_;
};

// The menu entry's label: "_" marks an access key in a dbusmenu label, so a
// plain underscore is doubled to stay one.
std::string menu_label(std::string_view label);

}  // namespace vobi::app
