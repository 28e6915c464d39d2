#pragma once
// Noise_KK_25519_ChaChaPoly_SHA256 on libsodium: both static keys known in
// advance, no prologue, no pre-shared key. Pre-messages "-> s" and "<- s";
// message 1 "e, es, ss"; message 2 "e, ee, se"; then two cipher states.
//
// HKDF is HMAC-SHA256 as the Noise framework defines it; a ChaChaPoly nonce
// is 4 zero bytes and the 64-bit counter little-endian. An all-zero DH
// result makes the handshake fail. Ephemeral keys come from a
// `RandomSource`, so tests can fix them for a golden transcript.

#include <cstdint>
#include <optional>
#include <span>

#include "vobi-core/lan/envelope.hpp"
#include "vobi-core/lan/identity.hpp"

namespace vobi::lan {

inline constexpr std::size_t noise_tag_size = 16;

struct NoiseCipher {
    SecretBytes<32> key;
    bool has_key = false;
    std::uint64_t nonce = 0;

    // Appends the ciphertext (or the plaintext when no key is set yet).
    bool encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext, Bytes& out);
    // Appends the plaintext; false when the tag does not verify.
    bool decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext, Bytes& out);
};

struct NoiseHandshake {
    bool initiator = false;
    int next_message = 0;  // 0: message 1 is next, 1: message 2, 2: done
    SecretBytes<32> ck;
    std::array<std::uint8_t, 32> h{};
    NoiseCipher cipher;
    SecretBytes<32> s;  // local static secret
    Key32 s_public{};
    Key32 rs{};  // remote static public key
    SecretBytes<32> e;
    Key32 e_public{};
    Key32 re{};
};

struct NoiseTransport {
    NoiseCipher send;
    NoiseCipher receive;
};

NoiseHandshake noise_kk_start(bool initiator, std::span<const std::uint8_t, 32> local_static,
                              const Key32& remote_static);
// Writes this side's next handshake message with `payload`; false on a
// failed draw or DH.
bool noise_write_message(NoiseHandshake& hs, std::span<const std::uint8_t> payload, Bytes& out,
                         const RandomSource& ephemeral = os_random);
// Reads the peer's next handshake message; false when it does not open.
bool noise_read_message(NoiseHandshake& hs, std::span<const std::uint8_t> message, Bytes& payload);
// After both messages: the transport ciphers for this side.
std::optional<NoiseTransport> noise_split(NoiseHandshake& hs);

}  // namespace vobi::lan
