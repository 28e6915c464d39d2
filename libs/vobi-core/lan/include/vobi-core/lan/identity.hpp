#pragma once
// The device's long-lived sync identity and the pairing offer it shows.
//
// `sync/identity.key` holds 64 bytes: the Ed25519 seed (the device id is its
// public key), then the X25519 static secret of the Noise handshake, stored
// unclamped. Secrets live in `SecretBytes` and are wiped when released.
// Random draws go through a `RandomSource`, so a missing random source can
// be shown in tests.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "vobi-core/lan/secret_bytes.hpp"
#include "vobi-core/sync/sync_rows.hpp"

namespace vobi::lan {

using sync::DeviceId;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t identity_file_size = 64;

struct SyncIdentity {
    DeviceId device_id{};          // the Ed25519 public key
    SecretBytes<64> signing_key;   // seed followed by the public key
    SecretBytes<32> noise_secret;  // X25519 static secret, as stored

    std::span<const std::uint8_t, 32> seed() const { return signing_key.span().first<32>(); }
};

// None unless exactly 64 bytes; any 64 bytes are an identity.
std::optional<SyncIdentity> identity_from_bytes(std::span<const std::uint8_t> bytes);
// `<support>/sync/identity.key`; none when it cannot be read or is not 64 bytes.
std::optional<SyncIdentity> read_sync_identity(const std::filesystem::path& support);
// The 64 bytes of the file: seed, then the noise secret.
SecretBytes<64> identity_to_bytes(const SyncIdentity& identity);

// The X25519 public key of a secret (clamped as X25519 does).
Key32 x25519_public_key(std::span<const std::uint8_t, 32> secret);

// Fills the span; false when no random bytes could be had.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
// getrandom, retried on interruption and short reads; the random device when
// the call is missing or not permitted. No weaker fallback.
bool os_random(std::span<std::uint8_t> out);

// A fresh identity, or none without randomness.
std::optional<SyncIdentity> new_device_keypair(const RandomSource& random = os_random);

// The identity of `<support>/sync/identity.key`, made when the file is missing
// or of the wrong length (that one is kept aside as "identity.key.bad").
// The folder is created 0700 and the file appears whole with mode 0600 or
// not at all: a temporary file is published with a rename that never
// replaces, so of two creators the later one reads the earlier one's key.
// A file that exists but cannot be read is an error and is never replaced:
// a library founded under it would otherwise be lost.
std::expected<SyncIdentity, std::string> load_or_create_identity(const std::filesystem::path& support,
                                                                 const RandomSource& random);
std::expected<SyncIdentity, std::string> load_or_create_identity(const std::filesystem::path& support);

struct PairingCode {
    std::array<std::uint8_t, 16> id{};  // the code's only secret part
    std::string host;
    std::uint16_t port = 0;
    double made_at = 0;  // seconds since 1970
    bool used = false;
};

struct PairingOffer {
    std::string host;
    Key32 key{};  // X25519 public key of the noise secret
    std::array<std::uint8_t, 16> id{};
    std::uint32_t version = 1;
    std::uint16_t port = 0;
    bool operator==(const PairingOffer&) const = default;
};

std::optional<PairingCode> new_pairing_offer(std::string host, std::uint16_t port, double made_at,
                                             const RandomSource& random = os_random);
PairingOffer pairing_offer_from_keys(const PairingCode& code, const SyncIdentity& identity);

}  // namespace vobi::lan
