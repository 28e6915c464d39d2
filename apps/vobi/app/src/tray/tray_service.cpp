#include "vobi-app/tray/tray_service.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include <kit-process/process.hpp>

#include "desktop_notices.hpp"
#include "session_bus.hpp"
#include "status_notifier.hpp"

namespace vobi::app {

namespace {

// Applies one request; true when the model changed and the desktop may need
// telling.
bool apply(SharedTray& tray, NotifyContext& notices, TrayRequest request) {
    if (auto* notify = std::get_if<Notify>(&request)) {
        notify_over_dbus(notices, notify->summary, notify->body, notify->timeout_ms);
        return false;
    }
    const std::lock_guard guard(tray.lock);
    if (auto* icon = std::get_if<SetIcon>(&request)) {
        tray.model.icon = std::move(icon->icon);
    } else if (auto* tooltip = std::get_if<SetTooltip>(&request)) {
        tray.model.tooltip = std::move(tooltip->text);
    } else if (auto* menu = std::get_if<SetMenu>(&request)) {
        tray.model.rows = std::move(menu->rows);
    }
    return true;
}

void tray_thread_run(const std::stop_token& stop, TrayModel model, TrayReceiver requests) {
    kit::process::set_thread_name("kit-tray");
    auto tray = std::make_shared<SharedTray>();
    NotifyContext notices{.app_id = model.id, .app_name = model.title, .connection = nullptr, .last_id = 0};
    tray->model = std::move(model);

    const auto address = tray_bus::session_bus_address();
    std::unique_ptr<StatusNotifierService> service;
    if (address) service = StatusNotifierService::start(tray, *address);
    if (address) notices.connection = tray_bus::open_bus(*address);

    // A stop still lets what was sent before it through.
    while (auto request = requests.recv(stop)) {
        if (apply(*tray, notices, std::move(*request)) && service) service->publish();
    }
    // Every sender is gone, or the handle let go: the item leaves the bus,
    // and the model (with the action handler and its sender) goes with the
    // thread.
    service.reset();
    notices.connection.reset();
}

}  // namespace

std::expected<TrayService, std::string> spawn_tray(TrayModel model, TrayReceiver requests) {
    try {
        return TrayService(std::jthread(tray_thread_run, std::move(model), std::move(requests)));
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace vobi::app
