/*
 * Keeps a device's long-term secrets in sync/identity.key: a 32-byte signing seed followed by a
 * 32-byte X25519 secret. Loading reads that file first and draws new keys when it is absent or has
 * the wrong length; the new file is completed under a temporary name, then renamed into place
 * without replacing another. Losing that race leads to a second round, which reads the winner's
 * key. Bytes from disk and from the random source both pass through identity_from_bytes, so the
 * device id is recomputed, not stored. The rest derives X25519 public keys and pairing offers.
 */
#include "vobi-core/lan/identity.hpp"
#include <kit-process/unique_fd.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <sodium.h>

#include "vobi-core/records/atomic_file.hpp"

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

std::string identity_error(std::string_view what, int err) {
    return std::string("vobi-core-lan: ") + std::string(what) + ": " + std::strerror(err);
}

using Fd = kit::process::UniqueFd;

enum class KeyRead : std::uint8_t { valid, missing, wrong_size };

// `identity` is set exactly when `state` is valid; a read error is no state here but the
// unexpected branch of read_key_file.
struct KeyFile {
    KeyRead state = KeyRead::missing;
    std::optional<SyncIdentity> identity;
};

// Tells a missing file from one that exists but cannot be read, which a
// plain stream cannot.
std::expected<KeyFile, std::string> read_key_file(const std::filesystem::path& path) {
    // With O_NOFOLLOW a symbolic link at `path` fails with ELOOP, so it is reported as an error
    // and not taken for a missing file.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.get() < 0) {
        if (errno == ENOENT) return KeyFile{};
        return std::unexpected(identity_error("read identity", errno));
    }
    std::array<std::uint8_t, identity_read_limit> buffer{};
    std::size_t got = 0;
    // A read may return less than asked, so it repeats until end of file or a full buffer. A
    // 64-byte file stops with got = 64; a 100-byte one fills the buffer at 65 and fails the length
    // check.
    while (got < buffer.size()) {
        const ssize_t n = ::read(file.get(), buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            wipe_bytes(buffer);
            return std::unexpected(identity_error("read identity", err));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    KeyFile out;
    out.identity = identity_from_bytes(std::span<const std::uint8_t>(buffer.data(), got));
    out.state = out.identity ? KeyRead::valid : KeyRead::wrong_size;
    wipe_bytes(buffer);
    return out;
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write sets no errno, so it is reported as EIO; retrying it could loop
        // forever.
        if (n <= 0) return std::unexpected(identity_error("write identity", n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes the identity to a fresh private temporary file and publishes it
// under `path` unless a file appeared there meanwhile. True when published.
std::expected<bool, std::string> publish_identity(const std::filesystem::path& path, const SyncIdentity& identity) {
    // The temporary file sits in the same folder because a rename cannot cross file systems.
    const std::filesystem::path temp = path.parent_path() / (".identity.key." + vobi::unique_temp_part());
    {
        Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (file.get() < 0) return std::unexpected(identity_error("write identity", errno));
        const auto bytes = identity_to_bytes(identity);
        auto written = write_all(file.get(), bytes.span());
        // The umask may only take bits away, but the mode is the point of
        // the file: not reaching 0600 is a failure, not a warning.
        if (written && ::fchmod(file.get(), 0600) != 0)
            written = std::unexpected(identity_error("write identity", errno));
        // Flushed before the rename, so that a crash does not leave the final name pointing at
        // contents that never reached the disk.
        if (written && ::fsync(file.get()) != 0) written = std::unexpected(identity_error("write identity", errno));
        if (!written) {
            ::unlink(temp.c_str());
            return std::unexpected(written.error());
        }
    }
    // The existence test and the rename are one atomic step. A plain rename would overwrite a key
    // that another process has just published and may already be using.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        if (err == EEXIST) return false;
        return std::unexpected(identity_error("write identity", err));
    }
    // Syncing the folder makes the new name itself durable. This is best effort: the key is
    // already in place, so a failure here does not change the result.
    Fd dir{::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
}

}  // namespace

std::expected<SyncIdentity, std::string> load_or_create_identity(const std::filesystem::path& support) {
    return load_or_create_identity(support, os_random);
}

std::expected<SyncIdentity, std::string> load_or_create_identity(const std::filesystem::path& support,
                                                                 const RandomSource& random) {
    const std::filesystem::path folder = support / "sync";
    if (auto made = vobi::ensure_private_dir(folder); !made) {
        return std::unexpected(identity_error("create sync dir", made.error().code.value()));
    }
    // A plain file of that name is "made" too as far as mkdir can tell.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(identity_error("create sync dir", errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(identity_error("create sync dir", ENOTDIR));
    const std::filesystem::path path = folder / "identity.key";
    // Two rounds at most: a creator that loses the race reads the winner's.
    for (int round = 0; round < 2; ++round) {
        auto current = read_key_file(path);
        if (!current) return std::unexpected(current.error());
        if (current->state == KeyRead::valid) return std::move(*current->identity);
        if (current->state == KeyRead::wrong_size) {
            const std::filesystem::path aside = folder / "identity.key.bad";
            // The bad file is kept under another name, replacing an earlier one there. ENOENT
            // means someone else moved it first, which leaves the path free just the same.
            if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
                return std::unexpected(identity_error("write identity", errno));
            }
        }
        auto fresh = new_device_keypair(random);
        if (!fresh) return std::unexpected(std::string("vobi-core-lan: no OS randomness"));
        auto published = publish_identity(path, *fresh);
        if (!published) return std::unexpected(published.error());
        // False means another creator got in between: `fresh` is dropped and the next round reads
        // that creator's file, so both end up with one identity.
        if (*published) return std::move(*fresh);
    }
    return std::unexpected(std::string("vobi-core-lan: write identity: the file keeps changing"));
}

// Fills `out` completely or returns false; after false its contents may be partly written and must
// not be used.
bool os_random(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The call is absent from the kernel or blocked by a sandbox filter. The device then
            // supplies the remaining bytes: with 10 of 32 already drawn, subspan(10) asks for 22.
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
    // A valid file is one byte shorter than the buffer, so reading it ends with eofbit and failbit
    // set. Testing bad() lets that normal case through and stops at real I/O errors.
    if (!in.bad()) identity = identity_from_bytes(std::span<const std::uint8_t>(buffer.data(), got));
    wipe_bytes(buffer);
    return identity;
}

SecretBytes<64> identity_to_bytes(const SyncIdentity& identity) {
    SecretBytes<64> out;
    // libsodium's 64-byte Ed25519 secret key begins with its seed, so these 32 bytes are what
    // identity_from_bytes needs to rebuild the pair.
    std::copy_n(identity.signing_key.data(), 32, out.data());
    std::copy_n(identity.noise_secret.data(), 32, out.data() + 32);
    return out;
}

Key32 x25519_public_key(std::span<const std::uint8_t, 32> secret) {
    Key32 out{};
    crypto_scalarmult_base(out.data(), secret.data());  // clamps a copy itself
    return out;
}

// Draws the signing seed first and the X25519 secret second, so a source replaying fixed bytes
// yields the same identity each time.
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

// The key offered is the public half of the X25519 secret, not the device id, which is the Ed25519
// public key.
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
