/*
 * Runs a two-message handshake between peers that already hold each other's static key, then
 * yields one cipher per direction. After noise_kk_start on both sides, the initiator writes and
 * the responder reads, then the roles swap, and noise_split follows. `h` hashes the transcript and
 * `ck` gathers the Diffie-Hellman results; both sides must mix the same bytes in the same order,
 * or the next tag does not verify. A step that fails midway does not roll back what it mixed, so
 * the handshake then has to start anew.
 */
#include "noise_kk.hpp"

#include <algorithm>

#include <sodium.h>

#include "vobi-core/lan/lan_constants.hpp"

namespace vobi::lan {

namespace {

constexpr std::size_t dh_size = 32;
static_assert(noise_protocol_name.size() == 32, "a 32-byte name is the initial hash as it is");
// A counter value the framework reserves; reaching it ends the channel.
constexpr std::uint64_t nonce_limit = ~std::uint64_t{0};

void hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
          std::uint8_t* out) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, a.data(), a.size());
    crypto_auth_hmacsha256_update(&state, b.data(), b.size());
    crypto_auth_hmacsha256_final(&state, out);
    sodium_memzero(&state, sizeof state);
}

// The framework's HKDF with two outputs.
void noise_hkdf(std::span<const std::uint8_t> ck, std::span<const std::uint8_t> ikm, SecretBytes<32>& out1,
                SecretBytes<32>& out2) {
    SecretBytes<32> temp;
    hmac(ck, ikm, {}, temp.data());
    static constexpr std::uint8_t one = 1, two = 2;
    hmac(temp.span(), std::span(&one, 1), {}, out1.data());
    // The second output takes the first as input, so this order matters.
    hmac(temp.span(), out1.span(), std::span(&two, 1), out2.data());
}

void mix_hash(NoiseHandshake& hs, std::span<const std::uint8_t> data) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, hs.h.data(), hs.h.size());
    crypto_hash_sha256_update(&state, data.data(), data.size());
    crypto_hash_sha256_final(&state, hs.h.data());
}

void mix_key(NoiseHandshake& hs, std::span<const std::uint8_t> ikm) {
    SecretBytes<32> ck, k;
    noise_hkdf(hs.ck.span(), ikm, ck, k);
    hs.ck = ck;
    hs.cipher.key = k;
    hs.cipher.has_key = true;
    // A new key restarts the counter. Each message mixes two DH results, so its payload is
    // encrypted under the second key at nonce 0.
    hs.cipher.nonce = 0;
}

// DH into the chaining key; false for an all-zero result.
bool mix_dh(NoiseHandshake& hs, const SecretBytes<32>& secret, const Key32& public_key) {
    SecretBytes<32> shared;
    if (crypto_scalarmult(shared.data(), secret.data(), public_key.data()) != 0) return false;
    mix_key(hs, shared.span());
    return true;
}

void chacha_nonce(std::uint64_t n, std::uint8_t out[12]) {
    std::fill_n(out, 4, 0);
    // Lowest byte first: n = 258 gives out[4] = 2, out[5] = 1 and zeros after them.
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

bool encrypt_and_hash(NoiseHandshake& hs, std::span<const std::uint8_t> plaintext, Bytes& out) {
    const std::size_t start = out.size();
    if (!hs.cipher.encrypt(hs.h, plaintext, out)) return false;
    // `out` may already hold the public key, so hashing begins at `start` and covers just the new
    // ciphertext.
    mix_hash(hs, std::span(out).subspan(start));
    return true;
}

bool decrypt_and_hash(NoiseHandshake& hs, std::span<const std::uint8_t> ciphertext, Bytes& out) {
    // Decrypts before mixing, because the sender used `h` as associated data before this
    // ciphertext entered it.
    if (!hs.cipher.decrypt(hs.h, ciphertext, out)) return false;
    mix_hash(hs, ciphertext);
    return true;
}

// The DH tokens after "e": message 1 "es, ss", message 2 "ee, se".
bool message_dhs(NoiseHandshake& hs, int message) {
    if (message == 0) {
        // es: initiator e with responder s; ss.
        if (hs.initiator) return mix_dh(hs, hs.e, hs.rs) && mix_dh(hs, hs.s, hs.rs);
        // Each side computes the same secret from its own private half: here s with re equals the
        // initiator's e with rs.
        return mix_dh(hs, hs.s, hs.re) && mix_dh(hs, hs.s, hs.rs);
    }
    // ee; se: initiator s with responder e.
    if (hs.initiator) return mix_dh(hs, hs.e, hs.re) && mix_dh(hs, hs.s, hs.re);
    return mix_dh(hs, hs.e, hs.re) && mix_dh(hs, hs.e, hs.rs);
}

// The initiator writes at 0 and the responder at 1; the other two combinations are the reading
// side. Callers rule out 2 first.
bool writes_next(const NoiseHandshake& hs) { return (hs.next_message == 0) == hs.initiator; }

}  // namespace

// Neither `ad` nor `plaintext` may point into `out`, whose resize can move the storage.
bool NoiseCipher::encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext, Bytes& out) {
    if (!has_key) {
        out.insert(out.end(), plaintext.begin(), plaintext.end());
        return true;
    }
    // Refusing here keeps the counter from wrapping and reusing a nonce under the same key.
    if (nonce == nonce_limit) return false;
    std::uint8_t n[12];
    chacha_nonce(nonce, n);
    const std::size_t start = out.size();
    out.resize(start + plaintext.size() + noise_tag_size);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + start, &written, plaintext.data(), plaintext.size(),
                                              ad.data(), ad.size(), nullptr, n, key.data());
    out.resize(start + written);
    ++nonce;
    return true;
}

bool NoiseCipher::decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext, Bytes& out) {
    if (!has_key) {
        out.insert(out.end(), ciphertext.begin(), ciphertext.end());
        return true;
    }
    // The length test also keeps the subtraction below from wrapping.
    if (nonce == nonce_limit || ciphertext.size() < noise_tag_size) return false;
    std::uint8_t n[12];
    chacha_nonce(nonce, n);
    const std::size_t start = out.size();
    out.resize(start + ciphertext.size() - noise_tag_size);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data() + start, &written, nullptr, ciphertext.data(),
                                                  ciphertext.size(), ad.data(), ad.size(), n, key.data()) != 0) {
        // A message that does not verify leaves `out` and the counter as they were, so the next
        // genuine one still opens.
        out.resize(start);
        return false;
    }
    out.resize(start + written);
    ++nonce;
    return true;
}

NoiseHandshake noise_kk_start(bool initiator, std::span<const std::uint8_t, 32> local_static,
                              const Key32& remote_static) {
    NoiseHandshake hs;
    hs.initiator = initiator;
    std::copy(noise_protocol_name.begin(), noise_protocol_name.end(), hs.h.begin());
    // `ck` takes the protocol name before the prologue is mixed into `h`; from here on the two
    // diverge.
    hs.ck = SecretBytes<32>(std::span<const std::uint8_t, 32>(hs.h));
    mix_hash(hs, {});  // the empty prologue
    hs.s = SecretBytes<32>(local_static);
    hs.s_public = x25519_public_key(local_static);
    hs.rs = remote_static;
    // Pre-messages: the initiator's static key, then the responder's.
    mix_hash(hs, initiator ? hs.s_public : hs.rs);
    mix_hash(hs, initiator ? hs.rs : hs.s_public);
    return hs;
}

bool noise_write_message(NoiseHandshake& hs, std::span<const std::uint8_t> payload, Bytes& out,
                         const RandomSource& ephemeral) {
    if (hs.next_message > 1 || !writes_next(hs)) return false;
    if (!ephemeral(hs.e.span())) return false;
    hs.e_public = x25519_public_key(hs.e.span());
    const std::size_t start = out.size();
    // A 10-byte payload makes a message of 58 bytes: 32 for this key, 10 for the payload and 16
    // for the tag.
    out.insert(out.end(), hs.e_public.begin(), hs.e_public.end());
    mix_hash(hs, hs.e_public);
    if (!message_dhs(hs, hs.next_message) || !encrypt_and_hash(hs, payload, out)) {
        out.resize(start);
        return false;
    }
    ++hs.next_message;
    return true;
}

bool noise_read_message(NoiseHandshake& hs, std::span<const std::uint8_t> message, Bytes& payload) {
    if (hs.next_message > 1 || writes_next(hs)) return false;
    // Both DHs set a key before the payload, so even an empty one carries a tag: the shortest
    // message is 48 bytes.
    if (message.size() < dh_size + noise_tag_size) return false;
    std::copy_n(message.begin(), dh_size, hs.re.begin());
    mix_hash(hs, hs.re);
    if (!message_dhs(hs, hs.next_message)) return false;
    if (!decrypt_and_hash(hs, message.subspan(dh_size), payload)) return false;
    ++hs.next_message;
    return true;
}

std::optional<NoiseTransport> noise_split(NoiseHandshake& hs) {
    if (hs.next_message != 2) return std::nullopt;
    SecretBytes<32> k1, k2;
    noise_hkdf(hs.ck.span(), {}, k1, k2);
    NoiseTransport t;
    // k1 carries initiator to responder and k2 the other way, so one side's send key is the
    // other's receive key.
    t.send.key = hs.initiator ? k1 : k2;
    t.receive.key = hs.initiator ? k2 : k1;
    t.send.has_key = t.receive.has_key = true;
    return t;
}

}  // namespace vobi::lan
