#include "vobi-core/lan/listener_port.hpp"

#include <charconv>
#include <string>

namespace vobi::lan {

std::optional<std::uint16_t> parse_listener_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Digits only, any number of them: "008080" is port 8080. from_chars
    // reports a value too large for its type, so no length cap is needed.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    unsigned long long value = 0;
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
