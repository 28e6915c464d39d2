// The Devices tab's commands: the pane, removing a device, and the sheet of
// a fresh pairing code, which founds the library the first time.
#include <vobi-core/lan/device_rows.hpp>
#include <vobi-core/lan/identity.hpp>
#include <vobi-core/lan/lan_constants.hpp>
#include <vobi-core/lan/listener_port.hpp>
#include <vobi-core/lan/pairing_link.hpp>
#include <vobi-core/lan/peer_voice_blobs.hpp>
#include <vobi-core/records/hex_text.hpp>
#include <vobi-core/sync/sync_store.hpp>

#include "vobi-window/desktop.hpp"
#include "vobi-window/devices_pane.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {

namespace {

// The version a device row names this program by.
constexpr std::string_view device_version = "0.2.5";

std::optional<std::array<std::uint8_t, 32>> device_id_of(std::optional<std::string_view> text) {
    if (!text || text->size() != 64) return std::nullopt;
    return decode_hex_32(*text);
}

}  // namespace

HandlerResult handle_devices_pane(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    return load_devices_pane(state.support, state.words, device_id_of(args.optional_text("removing")), wall_now(state));
}

HandlerResult handle_devices_remove(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    const auto device = device_id_of(args.text("device"));
    if (!device) return std::unexpected(std::string("invalid device id"));
    auto identity = lan::load_or_create_identity(state.support);
    if (!identity) return std::unexpected(identity.error());
    const double now = wall_now(state);
    {
        auto store = sync::sync_store_open_at(sync::sync_store_path(state.support), identity->device_id);
        if (!store) return std::unexpected(store.error().message());
        auto removed = lan::sync_remove_paired_device(*store, *identity, *device, now);
        if (!removed) return std::unexpected(removed.error().message());
    }
    return load_devices_pane(state.support, state.words, std::nullopt, now);
}

HandlerResult handle_devices_add_code(const CallContext& call, const Args&) {
    const Vobi& state = *call.state;
    auto identity = lan::load_or_create_identity(state.support);
    if (!identity) return std::unexpected(identity.error());
    const double now = wall_now(state);
    auto store = sync::sync_store_open_at(sync::sync_store_path(state.support), identity->device_id);
    if (!store) return std::unexpected(store.error().message());
    // A store that cannot say whether it belongs to a library must not be
    // founded again, nor hand out a code for one it may not be part of.
    if (auto library = sync::sync_meta_get(*store, sync::meta_key::library); !library) {
        return std::unexpected(library.error().message());
    }
    const std::string host = host_name();
    // Founds the library the first time and completes one a failed founding
    // left half-made; a failure here still shows the code, as before.
    (void)lan::sync_repair_library(
        *store, *identity,
        lan::DeviceInfo{
            .name = host, .platform = "linux", .version = std::string(device_version), .proto = 1, .rank = 1},
        now);
    std::uint16_t port = lan::default_listener_port;
    if (auto stored = lan::sync_listener_port(*store); stored && *stored) port = **stored;
    auto code = lan::new_pairing_offer(lan::pairing_host(host), port, now);
    if (!code) return std::unexpected(std::string("no OS randomness"));
    const std::string link = lan::pairing_link(lan::pairing_offer_from_keys(*code, *identity));
    return build_add_device_sheet(state.words, *code, link, now);
}

HandlerResult handle_devices_set_voices(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    const bool on = args.boolean("on");
    auto identity = lan::load_or_create_identity(state.support);
    if (!identity) return std::unexpected(identity.error());
    {
        auto store = sync::sync_store_open_at(sync::sync_store_path(state.support), identity->device_id);
        if (!store) return std::unexpected(store.error().message());
        if (auto set = sync::sync_meta_set(*store, sync::meta_key::voices, on ? "on" : "off"); !set) {
            return std::unexpected(set.error().message());
        }
        // Only after the switch is stored: the prints go only when it is off.
        if (!on) (void)lan::sync_drop_peer_voice_blobs(*store);
    }
    return load_devices_pane(state.support, state.words, std::nullopt, wall_now(state));
}

}  // namespace vobi::window
