#pragma once
// Rows never cross the network in the clear: a batch of rows travels in an
// `Envelope`, encrypted under an epoch key (XChaCha20-Poly1305 with an HKDF
// key, the header as associated data) and signed by the sender's Ed25519
// key. Epoch keys travel as seals: a payload encrypted for one device's
// X25519 key with a fresh ephemeral key.
//
// Envelope bytes: version (1), library (u16 length + UTF-8), epoch (u16
// length + UTF-8), signer (32), nonce (24) -- the header -- then the
// signature (64) over header + ciphertext, then the ciphertext with its tag.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vobi-core/lan/identity.hpp"
#include "vobi-core/lan/paired_devices.hpp"
#include "vobi-core/lan/session_code.hpp"
#include "vobi-core/sync/sync_rows.hpp"

namespace vobi::lan {

using Bytes = std::vector<std::uint8_t>;
using sync::Row;

// Row JSON per envelope, so no message grows with the store.
inline constexpr std::size_t batch_budget = 1048576;
inline constexpr std::size_t envelope_min_size = 125;
inline constexpr std::size_t seal_overhead = 72;

struct Envelope {
    std::uint8_t version = 1;
    std::string library;
    std::string epoch;
    DeviceId signer{};
    std::array<std::uint8_t, 24> nonce{};
    std::array<std::uint8_t, 64> signature{};
    Bytes ciphertext;
    bool operator==(const Envelope&) const = default;
};

// Batches of whole rows in row order, each at most `batch_budget` bytes of
// row JSON (one comma or bracket per row counted); a larger row stands alone.
std::vector<std::vector<Row>> cut_row_batches(std::span<const Row> rows);

// "vobi-core-lan: ..." when no random bytes could be had or a row cannot be
// written.
std::expected<Envelope, std::string> make_envelope(const SyncIdentity& identity, std::string_view library,
                                                   std::string_view epoch, std::span<const std::uint8_t, 32> epoch_key,
                                                   std::span<const Row> rows, const RandomSource& random = os_random);
Bytes encode_envelope(const Envelope& envelope);
std::optional<Envelope> decode_envelope(std::span<const std::uint8_t> bytes);
Bytes envelope_header_bytes(const Envelope& envelope);
Bytes envelope_signed_bytes(const Envelope& envelope);
// The rows, or the first failing check as code 0 to 5.
std::expected<std::vector<Row>, SessionCode> open_envelope(const Envelope& envelope, const PairedDevices& paired);

SecretBytes<32> envelope_key(std::span<const std::uint8_t, 32> epoch_key);
bool verify_device_signature(const DeviceId& device, std::span<const std::uint8_t> message,
                             std::span<const std::uint8_t> signature);

// A u16 big-endian length and that many bytes of valid UTF-8; moves `cursor`
// past them.
std::optional<std::string> read_u16_text(std::span<const std::uint8_t>& cursor);

// None when no random bytes could be had, or the recipient key is of low
// order (the shared secret would be all zeros).
std::optional<Bytes> sync_seal(std::span<const std::uint8_t, 32> recipient, std::span<const std::uint8_t> plaintext,
                               std::string_view context, const RandomSource& random = os_random);
std::optional<Bytes> sync_unseal(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t> sealed,
                                 std::string_view context);

// HKDF-SHA256 (RFC 5869) with one or more 32-byte output blocks; an empty
// salt is 32 zero bytes.
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view info,
                 std::span<std::uint8_t> out);

}  // namespace vobi::lan
