#include "vobi-core/lan/listener_port.hpp"

#include <charconv>
#include <string>

namespace vobi::lan {

std::optional<std::uint16_t> parse_listener_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

sync::StoreResult<std::optional<std::uint16_t>> sync_listener_port(sync::SyncStore& store) {
    auto value = sync::sync_meta_get(store, sync::meta_key::listener_port);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::optional<std::uint16_t>();
    return parse_listener_port(**value);
}

sync::StoreResult<void> sync_set_listener_port(sync::SyncStore& store, std::uint16_t port) {
    if (port == 0) return {};
    return sync::sync_meta_set(store, sync::meta_key::listener_port, std::to_string(port));
}

}  // namespace vobi::lan
