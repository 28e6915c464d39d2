/*
 * Protects sync data in two forms. Envelopes carry batches of rows under a key derived from a
 * shared epoch key, signed by the sending device: rows are cut into batches, made into envelopes
 * and encoded, and the receiver decodes and then opens them. Seals carry a small secret to a
 * single X25519 key, using a throwaway key pair for each one. Both forms derive their keys with
 * the same HKDF and encrypt with XChaCha20-Poly1305, and both bind data that travels outside the
 * ciphertext, so sender and receiver must build those bytes identically.
 */
#include "vobi-core/lan/envelope.hpp"

#include <algorithm>
#include <array>

#include <sodium.h>

#include "kit-text/text.hpp"

#include "vobi-core/lan/lan_constants.hpp"
#include "vobi-core/sync/sync_readers.hpp"

namespace vobi::lan {

namespace {

constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// The code below uses offsets such as 32 and 56 as plain numbers; this stops the build if they no
// longer fit the cipher.
static_assert(nonce_size == 24 && tag_size == 16);
// Signer, nonce and signature follow the two texts.
constexpr std::size_t envelope_fixed_tail = 32 + 24 + 64;

// Writes the length in two bytes, high byte first, then the text: 300 bytes start with 0x01 0x2C.
// A longer text than 65535 bytes would lose the top of its length, so make_envelope refuses it
// beforehand.
void put_u16_text(Bytes& out, std::string_view text) {
    out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
    out.insert(out.end(), text.begin(), text.end());
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The seal key: HKDF over the shared secret, salted with both public keys.
bool seal_key(std::span<const std::uint8_t, 32> own_secret, std::span<const std::uint8_t, 32> other_public,
              std::span<const std::uint8_t, 32> ephemeral_public, std::span<const std::uint8_t, 32> recipient_public,
              SecretBytes<32>& key) {
    // Sealing passes the ephemeral secret with the recipient's public key, and unsealing passes
    // the recipient's secret with the ephemeral public key; Diffie-Hellman gives both the same
    // value.
    SecretBytes<32> shared;
    // An all-zero result (a low-order point) is refused by libsodium.
    if (crypto_scalarmult(shared.data(), own_secret.data(), other_public.data()) != 0) return false;
    // The order is ephemeral key, then recipient key, on both sides. Swapping them on one side
    // would give another key, and nothing would open.
    std::array<std::uint8_t, 64> salt{};
    std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
    std::copy(recipient_public.begin(), recipient_public.end(), salt.begin() + 32);
    hkdf_sha256(salt, shared.span(), seal_label, key.span());
    return true;
}

}  // namespace

// Condenses the input into one pseudorandom key, then stretches that into as many 32-byte blocks
// as the output needs. The block counter is a single byte, so the output must not exceed 255
// blocks, or 8160 bytes.
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view info,
                 std::span<std::uint8_t> out) {
    static constexpr std::array<std::uint8_t, 32> zero_salt{};
    if (salt.empty()) salt = zero_salt;
    SecretBytes<32> prk;
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, salt.data(), salt.size());
    crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
    crypto_auth_hmacsha256_final(&state, prk.data());
    SecretBytes<32> block;
    std::size_t done = 0;
    // For 40 bytes of output the first round supplies 32 and the second only its first 8.
    for (std::uint8_t counter = 1; done < out.size(); ++counter) {
        crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
        // Each block feeds the next one; the first has no predecessor.
        if (counter > 1) crypto_auth_hmacsha256_update(&state, block.data(), block.size());
        crypto_auth_hmacsha256_update(&state, reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
        crypto_auth_hmacsha256_update(&state, &counter, 1);
        crypto_auth_hmacsha256_final(&state, block.data());
        const std::size_t take = std::min<std::size_t>(32, out.size() - done);
        std::copy_n(block.data(), take, out.data() + done);
        done += take;
    }
    // The hash state was keyed with the pseudorandom key, and unlike the SecretBytes above it has
    // no destructor to clear it.
    sodium_memzero(&state, sizeof state);
}

// Fills batches greedily and keeps the rows in order. Each row counts as its JSON text plus one
// byte for a separator. With a budget of 100, three rows of 40 bytes add up to 41, 82 and 123, so
// the third opens a new batch. No rows give no batches.
std::vector<std::vector<Row>> cut_row_batches(std::span<const Row> rows) {
    std::vector<std::vector<Row>> batches;
    std::size_t running = 0;
    std::string text;
    for (const Row& row : rows) {
        text.clear();
        std::size_t size = 1;
        try {
            sync::write_sync_row(text, row);
            size += text.size();
        } catch (const std::exception&) {
            // Counted as its separator alone; making the envelope reports it.
        }
        // A row larger than the whole budget still gets a batch, of its own, rather than being
        // dropped or split.
        if (batches.empty() || running + size > batch_budget) {
            batches.emplace_back();
            running = size;
        } else {
            running += size;
        }
        batches.back().push_back(row);
    }
    return batches;
}

// These bytes are used three times: as associated data of the encryption, as the start of what is
// signed, and as the start of the encoded envelope. A change to their layout or order makes
// existing envelopes unreadable.
Bytes envelope_header_bytes(const Envelope& envelope) {
    Bytes out;
    out.reserve(1 + 4 + envelope.library.size() + envelope.epoch.size() + 56);
    out.push_back(envelope.version);
    put_u16_text(out, envelope.library);
    put_u16_text(out, envelope.epoch);
    out.insert(out.end(), envelope.signer.begin(), envelope.signer.end());
    out.insert(out.end(), envelope.nonce.begin(), envelope.nonce.end());
    return out;
}

// Signs header and ciphertext but not the signature itself, which sits between the two in the
// encoded form; the encoded bytes therefore cannot be passed to the verifier directly.
Bytes envelope_signed_bytes(const Envelope& envelope) {
    Bytes out = envelope_header_bytes(envelope);
    out.insert(out.end(), envelope.ciphertext.begin(), envelope.ciphertext.end());
    return out;
}

// The epoch key is never used for encryption directly; the label ties the derived key to
// envelopes.
SecretBytes<32> envelope_key(std::span<const std::uint8_t, 32> epoch_key) {
    SecretBytes<32> key;
    hkdf_sha256({}, epoch_key, envelope_label, key.span());
    return key;
}

// Encrypts first and signs last, so a receiver can check the signer before it needs the epoch key.
// Failures come back as text: an id that is too long, no randomness, or a row that cannot be
// written.
std::expected<Envelope, std::string> make_envelope(const SyncIdentity& identity, std::string_view library,
                                                   std::string_view epoch, std::span<const std::uint8_t, 32> epoch_key,
                                                   std::span<const Row> rows, const RandomSource& random) {
    if (library.size() > 0xFFFF || epoch.size() > 0xFFFF) return std::unexpected("vobi-core-lan: envelope id too long");
    Envelope envelope;
    envelope.library = std::string(library);
    envelope.epoch = std::string(epoch);
    if (!random(envelope.nonce)) return std::unexpected("vobi-core-lan: no randomness from the OS");
    envelope.version = 1;
    envelope.signer = identity.device_id;

    // An empty list still makes a valid envelope: the text is "[]", and the ciphertext is 18 bytes
    // with its tag.
    std::string plaintext = "[";
    try {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i > 0) plaintext += ',';
            sync::write_sync_row(plaintext, rows[i]);
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string("vobi-core-lan: row cannot be written: ") + e.what());
    }
    plaintext += ']';

    const SecretBytes<32> key = envelope_key(epoch_key);
    // Version, ids, signer and nonce must all be set by now, because the receiver rebuilds this
    // header from the decoded fields to decrypt.
    const Bytes header = envelope_header_bytes(envelope);
    envelope.ciphertext.resize(plaintext.size() + tag_size);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        envelope.ciphertext.data(), &written, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(),
        header.data(), header.size(), nullptr, envelope.nonce.data(), key.data());
    envelope.ciphertext.resize(written);
    // The rows stand here in the clear, so the buffer is wiped before it is freed.
    sodium_memzero(plaintext.data(), plaintext.size());

    const Bytes signed_bytes = envelope_signed_bytes(envelope);
    crypto_sign_detached(envelope.signature.data(), nullptr, signed_bytes.data(), signed_bytes.size(),
                         identity.signing_key.data());
    return envelope;
}

// The ciphertext goes last and so needs no length of its own: it is whatever follows the
// signature.
Bytes encode_envelope(const Envelope& envelope) {
    Bytes out = envelope_header_bytes(envelope);
    out.insert(out.end(), envelope.signature.begin(), envelope.signature.end());
    out.insert(out.end(), envelope.ciphertext.begin(), envelope.ciphertext.end());
    return out;
}

// Reads what put_u16_text wrote and moves the cursor past it. The bytes 00 02 61 62 63 give "ab"
// and leave 63. On a short input or invalid UTF-8 the cursor stays where it was.
std::optional<std::string> read_u16_text(std::span<const std::uint8_t>& cursor) {
    if (cursor.size() < 2) return std::nullopt;
    const std::size_t length = (std::size_t{cursor[0]} << 8) | cursor[1];
    if (cursor.size() - 2 < length) return std::nullopt;
    const auto text = cursor.subspan(2, length);
    if (!kit::text::valid_utf8({reinterpret_cast<const char*>(text.data()), text.size()})) return std::nullopt;
    cursor = cursor.subspan(2 + length);
    return std::string(text.begin(), text.end());
}

// Checks the shape alone. The version, signer and signature are taken as they come, and
// open_envelope must judge them before the content is used.
std::optional<Envelope> decode_envelope(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    Envelope envelope;
    envelope.version = bytes[0];
    auto cursor = bytes.subspan(1);
    auto library = read_u16_text(cursor);
    if (!library) return std::nullopt;
    auto epoch = read_u16_text(cursor);
    if (!epoch) return std::nullopt;
    // Covers the three fixed-size copies below. The ciphertext may still be empty here;
    // open_envelope catches that.
    if (cursor.size() < envelope_fixed_tail) return std::nullopt;
    envelope.library = std::move(*library);
    envelope.epoch = std::move(*epoch);
    std::copy_n(cursor.begin(), 32, envelope.signer.begin());
    std::copy_n(cursor.begin() + 32, 24, envelope.nonce.begin());
    std::copy_n(cursor.begin() + 56, 64, envelope.signature.begin());
    envelope.ciphertext.assign(cursor.begin() + envelope_fixed_tail, cursor.end());
    return envelope;
}

// The device id is itself the Ed25519 public key, so no key lookup is needed.
bool verify_device_signature(const DeviceId& device, std::span<const std::uint8_t> message,
                             std::span<const std::uint8_t> signature) {
    // The libsodium call takes only a pointer and reads 64 bytes from it, so the length has to be
    // settled here.
    if (signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), device.data()) == 0;
}

// The first check that fails decides the code, so an envelope from another library that is also
// badly signed reports the library. Rows are returned only after the signature and the tag have
// both passed.
std::expected<std::vector<Row>, SessionCode> open_envelope(const Envelope& envelope, const PairedDevices& paired) {
    if (envelope.version != 1) return std::unexpected(SessionCode::envelope_shape);
    if (!paired.library || *paired.library != envelope.library) return std::unexpected(SessionCode::envelope_library);
    if (!is_active_device(paired, envelope.signer)) return std::unexpected(SessionCode::envelope_signer);
    if (!verify_device_signature(envelope.signer, envelope_signed_bytes(envelope), envelope.signature)) {
        return std::unexpected(SessionCode::envelope_signature);
    }
    // Looks up the epoch the envelope names, not the current one, so rows sealed under an older
    // epoch open as long as its key is held.
    const auto epoch_key = paired.epoch_keys.find(envelope.epoch);
    if (epoch_key == paired.epoch_keys.end()) return std::unexpected(SessionCode::envelope_epoch);
    // Without this the subtraction below would wrap around to a huge size.
    if (envelope.ciphertext.size() < tag_size) return std::unexpected(SessionCode::envelope_decrypt);

    const SecretBytes<32> key = envelope_key(epoch_key->second.span());
    const Bytes header = envelope_header_bytes(envelope);
    std::string plaintext(envelope.ciphertext.size() - tag_size, '\0');
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<std::uint8_t*>(plaintext.data()), &length, nullptr, envelope.ciphertext.data(),
            envelope.ciphertext.size(), header.data(), header.size(), envelope.nonce.data(), key.data()) != 0) {
        return std::unexpected(SessionCode::envelope_decrypt);
    }
    plaintext.resize(length);
    auto rows = parse_sync_rows(plaintext);
    // Wiped before the result is examined, so the text is cleared whether or not it parsed.
    sodium_memzero(plaintext.data(), plaintext.size());
    if (!rows) return std::unexpected(SessionCode::envelope_shape);
    return std::move(*rows);
}

// Returns the ephemeral public key, the nonce, then the ciphertext with its tag: 104 bytes for a
// 32-byte epoch key. The context is authenticated but not included, so the reader must supply the
// same text. None means that randomness failed or the recipient's key is a low-order point.
std::optional<Bytes> sync_seal(std::span<const std::uint8_t, 32> recipient, std::span<const std::uint8_t> plaintext,
                               std::string_view context, const RandomSource& random) {
    SecretBytes<32> ephemeral;
    std::array<std::uint8_t, nonce_size> nonce{};
    if (!random(ephemeral.span()) || !random(nonce)) return std::nullopt;
    const Key32 ephemeral_public = x25519_public_key(ephemeral.span());
    SecretBytes<32> key;
    if (!seal_key(ephemeral.span(), recipient, ephemeral_public, recipient, key)) return std::nullopt;

    Bytes out(32 + nonce_size + plaintext.size() + tag_size);
    std::copy(ephemeral_public.begin(), ephemeral_public.end(), out.begin());
    std::copy(nonce.begin(), nonce.end(), out.begin() + 32);
    const auto ad = as_bytes(context);
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 56, nullptr, plaintext.data(), plaintext.size(), ad.data(),
                                               ad.size(), nullptr, nonce.data(), key.data());
    return out;
}

std::optional<Bytes> sync_unseal(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t> sealed,
                                 std::string_view context) {
    // The fixed offsets and the tag subtraction below rely on this check.
    if (sealed.size() < seal_overhead) return std::nullopt;
    const auto ephemeral_public = sealed.first<32>();
    // Recomputed because the recipient's public key is part of the salt and is not carried in the
    // sealed bytes.
    const Key32 own_public = x25519_public_key(secret);
    SecretBytes<32> key;
    if (!seal_key(secret, ephemeral_public, ephemeral_public, own_public, key)) return std::nullopt;
    const auto ciphertext = sealed.subspan(56);
    Bytes plaintext(ciphertext.size() - tag_size);
    const auto ad = as_bytes(context);
    unsigned long long length = 0;
    // Fails alike for a wrong secret, a changed byte or a different context; the caller cannot
    // tell which.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &length, nullptr, ciphertext.data(),
                                                   ciphertext.size(), ad.data(), ad.size(), sealed.data() + 32,
                                                   key.data()) != 0) {
        return std::nullopt;
    }
    plaintext.resize(length);
    return plaintext;
}

}  // namespace vobi::lan
