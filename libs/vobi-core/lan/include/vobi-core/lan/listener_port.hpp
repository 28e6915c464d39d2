#pragma once
// Meta "listener_port": the port the engine's sync listener last bound,
// which the next start asks for first and a pairing link names.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vobi-core/sync/sync_store.hpp"

namespace vobi::lan {

// An optional "+", then digits only, 1 to 65535.
std::optional<std::uint16_t> parse_listener_port(std::string_view text);
sync::StoreResult<std::optional<std::uint16_t>> sync_listener_port(sync::SyncStore& store);
// Port 0 writes nothing.
sync::StoreResult<void> sync_set_listener_port(sync::SyncStore& store, std::uint16_t port);

}  // namespace vobi::lan
