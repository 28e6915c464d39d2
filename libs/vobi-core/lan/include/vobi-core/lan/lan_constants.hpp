#pragma once
// The fixed texts of LAN sync that every device, the engine and the window
// program alike, must agree on byte for byte: a device that picks another
// label can open nothing the others seal.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vobi::lan {

// The connecting side's first byte; the host checks it before a session sees
// anything.
inline constexpr std::uint8_t connection_marker = 0x4B;

inline constexpr std::string_view noise_protocol_name = "Noise_KK_25519_ChaChaPoly_SHA256";

// HKDF info of the envelope key.
inline constexpr std::string_view envelope_label = "vobi-sync-envelope-v1";
// HKDF info of the seal key.
inline constexpr std::string_view seal_label = "vobi-sync-seal-v1";
// First bytes of the associated data of a sealed epoch key.
inline constexpr std::string_view epoch_seal_head = "vobi-sync-epoch1";
// Joins library, epoch and device in the epoch seal context.
inline constexpr std::string_view epoch_separator = "/";

static_assert(envelope_label.size() == 21);
static_assert(seal_label.size() == 17);
static_assert(epoch_seal_head.size() == 16);
static_assert(epoch_separator.size() == 1);

// The web form of a pairing link: the query follows the fragment mark, so it
// never reaches a server.
inline constexpr std::string_view pairing_address = "https://vobi.app/pair#";
// The host a pairing link names when the host name reduces to nothing.
inline constexpr std::string_view fallback_pairing_host = "vobi.local";
inline constexpr std::string_view local_domain_suffix = ".local";
inline constexpr std::uint16_t default_listener_port = 52421;

}  // namespace vobi::lan
