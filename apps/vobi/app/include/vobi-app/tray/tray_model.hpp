#pragma once
// What the tray shows and the requests that change it. The run loop never
// touches the tray: it sends `TrayRequest`s on the tray-request channel to
// the tray thread ("kit-tray", tray_service.hpp), which owns the model, and
// it learns of picked rows through the action handler it hands over.
//
//   TrayIcon          32-bit ARGB pixels in network byte order
//   TrayRow           Caption, Choice or Separator
//   TrayRequest       SetIcon, SetTooltip, SetMenu, Notify
//   TrayModel         id, title, tool tip, icon, rows, action handler
//   TraySender, TrayReceiver   the tray-request channel

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <kit-audio/channel.hpp>

namespace vobi::app {

// Rows from top to bottom, 4 bytes per pixel in the order A, R, G, B (the
// StatusNotifierItem pixmap format).
struct TrayIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> argb;
    bool operator==(const TrayIcon&) const = default;
};

// A visible, disabled entry: picking it does nothing.
struct TrayCaption {
    std::string label{};
    bool operator==(const TrayCaption&) const = default;
};
// An enabled entry: picking it calls the action handler with `id`.
struct TrayChoice {
    std::string id{};
    std::string label{};
    bool operator==(const TrayChoice&) const = default;
};
struct TraySeparator {
    bool operator==(const TraySeparator&) const = default;
};
using TrayRow = std::variant<TrayCaption, TrayChoice, TraySeparator>;

struct SetIcon {
    TrayIcon icon{};
};
struct SetTooltip {
    std::string text{};
};
struct SetMenu {
    std::vector<TrayRow> rows{};
};
// A desktop notification without buttons, shown for `timeout_ms`.
struct Notify {
    std::string summary{};
    std::string body{};
    std::uint32_t timeout_ms = 0;
};
using TrayRequest = std::variant<SetIcon, SetTooltip, SetMenu, Notify>;

// The tray-request channel: unbounded, many senders (the run loop, the
// notification threads, the update installer), the tray thread alone
// receives. A send fails only once the tray thread has ended.
using TraySender = kit::audio::Sender<TrayRequest>;
using TrayReceiver = kit::audio::Receiver<TrayRequest>;

// Called on the tray-icon service's thread with the picked row's id; it must
// return at once (the engine's handler only sends an event).
using TrayActionHandler = std::function<void(const std::string& id)>;

struct TrayModel {
    std::string id{};       // the application's reverse-domain identifier
    std::string title{};    // "Vobi"
    std::string tooltip{};  // "Vobi - " and the status line
    TrayIcon icon{};
    std::vector<TrayRow> rows{};
    std::shared_ptr<const TrayActionHandler> on_action{};
};

}  // namespace vobi::app
