#include "vobi-core/lan/identity.hpp"

#include <sys/random.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <sodium.h>

namespace vobi::lan {

void wipe_bytes(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

namespace {

// Any read of more bytes than a valid file holds shows the wrong length.
constexpr std::size_t identity_read_limit = identity_file_size + 1;

bool read_random_device(std::span<std::uint8_t> out) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (!in) return false;
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<std::size_t>(in.gcount()) == out.size();
}

}  // namespace

bool os_random(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSYS || errno == EPERM) return read_random_device(out.subspan(got));
            return false;
        }
        if (static_cast<std::size_t>(n) > out.size() - got) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<SyncIdentity> identity_from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != identity_file_size) return std::nullopt;
    SyncIdentity identity;
    // libsodium wipes the expanded scalar as soon as the public key is known.
    if (crypto_sign_seed_keypair(identity.device_id.data(), identity.signing_key.data(), bytes.data()) != 0) {
        return std::nullopt;
    }
    std::copy(bytes.begin() + 32, bytes.end(), identity.noise_secret.data());
    return identity;
}

std::optional<SyncIdentity> read_sync_identity(const std::filesystem::path& support) {
    std::ifstream in(support / "sync" / "identity.key", std::ios::binary);
    if (!in) return std::nullopt;
    std::array<std::uint8_t, identity_read_limit> buffer{};
    in.read(reinterpret_cast<char*>(buffer.data()), buffer.size());
    const auto got = static_cast<std::size_t>(in.gcount());
    std::optional<SyncIdentity> identity;
    if (!in.bad()) identity = identity_from_bytes(std::span<const std::uint8_t>(buffer.data(), got));
    wipe_bytes(buffer);
    return identity;
}

SecretBytes<64> identity_to_bytes(const SyncIdentity& identity) {
    SecretBytes<64> out;
    std::copy_n(identity.signing_key.data(), 32, out.data());
    std::copy_n(identity.noise_secret.data(), 32, out.data() + 32);
    return out;
}

Key32 x25519_public_key(std::span<const std::uint8_t, 32> secret) {
    Key32 out{};
    crypto_scalarmult_base(out.data(), secret.data());  // clamps a copy itself
    return out;
}

std::optional<SyncIdentity> new_device_keypair(const RandomSource& random) {
    SecretBytes<64> drawn;
    if (!random(drawn.span().first<32>())) return std::nullopt;
    if (!random(drawn.span().last<32>())) return std::nullopt;
    return identity_from_bytes(drawn.span());
}

std::optional<PairingCode> new_pairing_offer(std::string host, std::uint16_t port, double made_at,
                                             const RandomSource& random) {
    PairingCode code;
    if (!random(code.id)) return std::nullopt;
    code.host = std::move(host);
    code.port = port;
    code.made_at = made_at;
    return code;
}

PairingOffer pairing_offer_from_keys(const PairingCode& code, const SyncIdentity& identity) {
    return PairingOffer{
        .host = code.host,
        .key = x25519_public_key(identity.noise_secret.span()),
        .id = code.id,
        .version = 1,
        .port = code.port,
    };
}

}  // namespace vobi::lan
