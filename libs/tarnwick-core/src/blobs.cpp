/*
 * Stores model files as blobs named by their SHA-256 and assembles per-revision view folders out
 * of hard links to them. put_blob prepares a file under a temporary name beside its final place,
 * then renames it, so a reader does not meet a half-written blob. build_view follows the same
 * pattern with a whole staging folder and needs every blob in place beforehand. Neither takes a
 * lock here; temporary names stay apart through unique_suffix.
 */
#include "tarnwick-core/blobs.hpp"

#include "tarnwick-core/locks.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace tarnwick {

namespace {

// Files are hashed in 1 MiB pieces, so memory use stays flat however large the model is.
constexpr std::size_t hash_block = 1 << 20;

// High nibble first: the byte 0xa7 becomes "a7", and a 32-byte digest becomes 64 lowercase
// characters.
std::string to_hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

// Uses lstat, so a symbolic link counts as not regular even when it points at a regular file.
// `size` is written only when the answer is true.
bool is_regular_no_follow(const fs::path& path, std::uint64_t* size = nullptr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Folders without the owner's write bit would block deletion of their entries, so that bit is
// restored first. Failures are dropped, since callers use this for cleanup while reporting another
// error or after success.
void remove_tree_quietly(const fs::path& path) {
    make_tree_writable(path);
    std::error_code ec;
    fs::remove_all(path, ec);
}

StoreResult<void> create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error(ec, fmt::format("cannot create {}", folder.string())));
    return {};
}

StoreResult<void> copy_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(io_error(ec, fmt::format("cannot copy {} to {}", from.string(), to.string())));
    return {};
}

// False also when the blob cannot be read, so callers need no separate error path.
bool blob_matches(const fs::path& blob, std::string_view digest, std::uint64_t bytes) {
    auto hashed = hash_file_sha256(blob);
    return hashed && hashed->sha256 == digest && hashed->bytes == bytes;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return to_hex(out, sizeof out);
}

// The first two digest characters pick a subfolder, which keeps single folders small: "ab12..."
// lands in blobs/sha256/ab/ab12.... A digest shorter than two characters goes to "00". Nothing is
// created or checked on disk.
fs::path blob_path(const fs::path& root, std::string_view digest) {
    const std::string shard = digest.size() < 2 ? std::string("00") : std::string(digest.substr(0, 2));
    return root / "blobs" / "sha256" / shard / std::string(digest);
}

StoreResult<FileDigest> hash_file_sha256(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno, fmt::format("cannot open {}", path.string())));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buffer(hash_block);
    std::uint64_t total = 0;
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // Saved before close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            return std::unexpected(io_error(err, fmt::format("cannot read {}", path.string())));
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, out);
    return FileDigest{to_hex(out, sizeof out), total};
}

// Returns the blob's path. With BlobSource::move the source is gone after success; otherwise it
// stays and may share its data with the blob through a hard link. The source itself is not hashed
// here, so `digest` and `bytes` must already be known to describe it.
StoreResult<fs::path> put_blob(const fs::path& root, const fs::path& source, std::string_view digest,
                               std::uint64_t bytes, BlobSource source_fate) {
    const bool move = source_fate == BlobSource::move;
    const fs::path blob = blob_path(root, digest);
    std::uint64_t size = 0;
    // The cheap size test comes first, so a blob of the wrong length is replaced without being
    // hashed. One with the right length but another hash also falls through and is replaced by the
    // rename below.
    if (is_regular_no_follow(blob, &size) && size == bytes) {
        auto hashed = hash_file_sha256(blob);
        if (!hashed) return std::unexpected(hashed.error());
        if (hashed->sha256 == digest) {
            if (move) remove_quietly(source);
            return blob;
        }
    }
    if (auto ok = create_folder(blob.parent_path()); !ok) return std::unexpected(ok.error());
    // Kept in the blob's own folder so that the final rename stays within one file system and is
    // atomic.
    const fs::path temp = blob.parent_path() / fmt::format("{}.tmp-{}", digest, unique_suffix());
    if (fs::symlink_status(temp).type() != fs::file_type::not_found) remove_quietly(temp);

    bool linked = false;
    if (move) {
        // A rename fails when the source is on another file system; copying and then deleting the
        // source gives the same outcome.
        if (::rename(source.c_str(), temp.c_str()) != 0) {
            if (auto ok = copy_into(source, temp); !ok) {
                remove_quietly(temp);
                return std::unexpected(ok.error());
            }
            remove_quietly(source);
        }
    } else if (::link(source.c_str(), temp.c_str()) == 0) {
        linked = true;
    } else if (auto ok = copy_into(source, temp); !ok) {
        remove_quietly(temp);
        return std::unexpected(ok.error());
    }
    // Write bits are cleared so the blob is not edited in place: 0644 becomes 0444. A hard link
    // shares its mode with the source, so doing this there would also make the caller's own file
    // read-only.
    if (!linked) {
        struct stat st {};
        if (::stat(temp.c_str(), &st) == 0) (void)::chmod(temp.c_str(), st.st_mode & 07777 & ~mode_t{0222});
    }
    if (::rename(temp.c_str(), blob.c_str()) != 0) {
        const int err = errno;
        remove_quietly(temp);
        // The rename failed, but if the right content already stands at the target, for example
        // put there by another process, the goal is met.
        if (blob_matches(blob, digest, bytes)) return blob;
        return std::unexpected(io_error(err, fmt::format("cannot put blob {}", blob.string())));
    }
    return blob;
}

fs::path view_dir(const fs::path& root, std::string_view slug, std::string_view revision) {
    return root / "views" / std::string(slug) / std::string(revision);
}

// Builds the complete view in a staging folder and swaps it in only when each file is placed, so a
// failure along the way leaves an existing view untouched.
StoreResult<fs::path> build_view(const fs::path& root, std::string_view slug, std::string_view revision,
                                 const std::vector<ModelFileRecord>& files) {
    const fs::path view = view_dir(root, slug, revision);
    // An empty revision leaves the path ending in a separator, so it has no file name and is
    // refused.
    if (!view.has_filename() || !view.has_parent_path()) return std::unexpected(invalid("invalid view path"));
    const fs::path parent = view.parent_path();
    if (auto ok = create_folder(parent); !ok) return std::unexpected(ok.error());

    // A sibling of the view, so that it can be renamed into place. The suffix holds a process id,
    // which the system may reuse, hence the check for a leftover of the same name.
    const fs::path stage = parent / fmt::format(".{}.staging-{}", revision, unique_suffix());
    if (fs::symlink_status(stage).type() != fs::file_type::not_found) {
        make_tree_writable(stage);
        std::error_code ec;
        fs::remove_all(stage, ec);
        if (ec) return std::unexpected(io_error(ec, fmt::format("cannot remove {}", stage.string())));
    }
    if (auto ok = create_folder(stage); !ok) return std::unexpected(ok.error());

    for (const auto& file : files) {
        const fs::path blob = blob_path(root, file.sha256);
        struct stat st {};
        if (::stat(blob.c_str(), &st) != 0) {
            remove_tree_quietly(stage);
            return std::unexpected(store_error::Missing{blob.string()});
        }
        const fs::path dest = stage / file.rel_path;
        if (auto ok = create_folder(dest.parent_path()); !ok) {
            remove_tree_quietly(stage);
            return std::unexpected(ok.error());
        }
        // If two records share a rel_path, the later one wins; link would otherwise fail on the
        // existing name.
        if (fs::symlink_status(dest).type() != fs::file_type::not_found) remove_quietly(dest);
        // A hard link costs no extra space and keeps the data alive even if the blob's own name is
        // removed. Where linking is not possible the file is copied.
        if (::link(blob.c_str(), dest.c_str()) != 0) {
            if (auto ok = copy_into(blob, dest); !ok) {
                remove_tree_quietly(stage);
                return std::unexpected(ok.error());
            }
        }
    }

    if (fs::symlink_status(view).type() == fs::file_type::not_found) {
        if (::rename(stage.c_str(), view.c_str()) != 0) {
            const int err = errno;
            remove_tree_quietly(stage);
            return std::unexpected(io_error(err, fmt::format("cannot move view into {}", view.string())));
        }
        return view;
    }
    // A rename cannot replace a folder that still has entries, so the old view is set aside first
    // and deleted only after the new one is in place.
    const fs::path backup = parent / fmt::format(".{}.old-{}", revision, unique_suffix());
    if (fs::symlink_status(backup).type() != fs::file_type::not_found) remove_tree_quietly(backup);
    if (::rename(view.c_str(), backup.c_str()) != 0) {
        const int err = errno;
        remove_tree_quietly(stage);
        return std::unexpected(io_error(err, fmt::format("cannot move old view {}", view.string())));
    }
    // If the new view cannot be moved in, the old one is renamed back before the error is
    // returned.
    if (::rename(stage.c_str(), view.c_str()) != 0) {
        const int err = errno;
        (void)::rename(backup.c_str(), view.c_str());
        remove_tree_quietly(stage);
        return std::unexpected(io_error(err, fmt::format("cannot move view into {}", view.string())));
    }
    remove_tree_quietly(backup);
    return view;
}

// Recurses through real folders only. Files are skipped because deleting them needs write access
// to their folder, not to them, and a chmod on a hard-linked view file would change the blob as
// well. Links are not followed, so nothing outside the tree is touched.
void make_tree_writable(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // The owner's write bit is all a removal needs; group and others never
    // get a say over the store's folders.
    (void)::chmod(folder.c_str(), (st.st_mode & 07777) | S_IWUSR);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        make_tree_writable(it->path());
    }
}

}  // namespace tarnwick
