/*
 * Provides the store's locks and the paths they live at, built on flock over small lock files.
 * open_lock_file does the work for all of them and returns a LockFile that owns the descriptor, so
 * a lock lasts as long as that object. Maintenance and catalog locks cover the whole store;
 * staging locks and leases are per model, with names derived from its uid. acquire_lease ties them
 * together: it holds the maintenance lock while it resolves the model, checks its view and takes
 * the shared lease that the caller keeps.
 */
#include "tarnwick-core/locks.hpp"

#include "tarnwick-core/blobs.hpp"
#include "tarnwick-core/checks.hpp"
#include "tarnwick-core/records.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarnwick {

namespace {

// Atomic, so threads calling unique_suffix at the same time get different numbers.
std::atomic<std::uint64_t> model_store_sequence{1};

const char* env_value(const char* name) { return std::getenv(name); }

StoreResult<void> create_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error(ec, fmt::format("cannot create {}", folder.string())));
    return {};
}

}  // namespace

// TARNWICK_HOME is the root itself, while the other variables name a parent to which "tarnwick" is
// added. An empty TARNWICK_HOME or XDG_DATA_HOME counts as unset.
std::filesystem::path store_default_root() {
    if (const char* home = env_value("TARNWICK_HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home);
    }
    if (const char* xdg = env_value("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::filesystem::path(xdg) / "tarnwick";
    }
    if (const char* home = env_value("HOME"); home != nullptr) {
        return std::filesystem::path(home) / ".local" / "share" / "tarnwick";
    }
    const char* tmp = env_value("TMPDIR");
    return std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / "tarnwick";
}

// Hashing turns a uid with slashes or of great length into a plain name of fixed length. Processes
// that share a store must derive the same key, or they would lock different files.
std::string model_key(std::string_view uid) { return sha256_hex(uid).substr(0, 24); }

std::filesystem::path model_lock_path(const std::filesystem::path& folder, std::string_view uid) {
    return folder / (model_key(uid) + ".lock");
}

std::filesystem::path lease_file_path(const std::filesystem::path& leases_folder, std::string_view uid) {
    return model_lock_path(leases_folder, uid);
}

// The source is left with -1, which release takes as owning nothing, so the descriptor is closed
// once.
LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        // The lock held so far is given up before the new one is taken over; the self-assignment
        // test keeps it from being lost.
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LockFile::~LockFile() { release(); }

// The explicit unlock frees the lock even if a forked child still holds a copy of the descriptor.
// Setting -1 makes a second call do nothing.
void LockFile::release() {
    if (fd_ < 0) return;
    (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

StoreResult<LockFile> open_lock_file(const std::filesystem::path& path, LockKind kind, LockWait wait,
                                     std::string_view busy_uid) {
    // O_CLOEXEC keeps a program started while the lock is held from inheriting the descriptor and
    // with it the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(io_error(errno, fmt::format("cannot open {}", path.string())));
    // Takes ownership before flock, so the error returns below close the descriptor too.
    LockFile file(fd);
    const int op = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | (wait == LockWait::NoWait ? LOCK_NB : 0);
    int rc = 0;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR && wait == LockWait::Wait);
    if (rc != 0) {
        const int err = errno;
        // A lease file that cannot be locked at once is busy, whatever the reason.
        if (wait == LockWait::NoWait && (err == EWOULDBLOCK || !busy_uid.empty())) {
            return std::unexpected(store_error::Busy{std::string(busy_uid)});
        }
        return std::unexpected(io_error(err, fmt::format("cannot lock {}", path.string())));
    }
    return file;
}

// Several holders may share this lock. The root folder must already exist, as it is not created
// here.
StoreResult<LockFile> store_maintenance_shared_lock(const std::filesystem::path& root) {
    return open_lock_file(root / maintenance_lock_name, LockKind::Shared, LockWait::Wait);
}

StoreResult<LockFile> store_maintenance_exclusive_lock(const std::filesystem::path& root) {
    auto lock = open_lock_file(root / maintenance_lock_name, LockKind::Exclusive, LockWait::NoWait);
    // Busy names a model, but this lock belongs to the whole store, so the error is replaced by
    // one with the store's own message.
    if (!lock && lock.error().kind() == StoreErrorKind::Busy) {
        return std::unexpected(io_error(0, std::string(store_busy_message)));
    }
    return lock;
}

// Lives in the staging folder, so its file is distinct from the lease of the same name. A second
// caller for the same model waits instead of failing.
StoreResult<LockFile> store_staging_lock(const std::filesystem::path& root, std::string_view uid) {
    const auto folder = root / staging_folder_name;
    if (auto ok = create_folder(folder); !ok) return std::unexpected(ok.error());
    return open_lock_file(model_lock_path(folder, uid), LockKind::Exclusive, LockWait::Wait);
}

StoreResult<LockFile> store_catalog_lock(const std::filesystem::path& root) {
    return open_lock_file(root / catalog_lock_name, LockKind::Exclusive, LockWait::Wait);
}

StoreResult<LockFile> lock_lease_exclusive(const std::filesystem::path& leases_folder, std::string_view uid) {
    if (auto ok = create_folder(leases_folder); !ok) return std::unexpected(ok.error());
    return open_lock_file(lease_file_path(leases_folder, uid), LockKind::Exclusive, LockWait::NoWait, uid);
}

// Shared, so several users can hold a model at once, while lock_lease_exclusive fails as busy
// until the last of them lets go.
StoreResult<Lease> open_lease_lock(const std::filesystem::path& leases_folder, std::string_view uid,
                                   std::string_view app_id, const std::filesystem::path& view) {
    if (auto ok = create_folder(leases_folder); !ok) return std::unexpected(ok.error());
    auto file = open_lock_file(lease_file_path(leases_folder, uid), LockKind::Shared, LockWait::NoWait, uid);
    if (!file) return std::unexpected(file.error());
    return Lease{std::string(uid), std::string(app_id), view, std::move(*file)};
}

StoreResult<Lease> acquire_lease(StoreRegistry& registry, std::string_view name, std::string_view app_id) {
    // Taken before the lookup so that exclusive maintenance cannot start between finding the model
    // and leasing it. It ends on return; the lease then stands alone.
    auto maintenance = store_maintenance_shared_lock(registry.root);
    if (!maintenance) return std::unexpected(maintenance.error());
    auto record = store_resolve_model_uid(registry, name);
    if (!record) return std::unexpected(record.error());
    if (auto ok = check_model_view(*record); !ok) return std::unexpected(ok.error());
    std::string app(trim(app_id));
    if (app.empty()) app = "cli";
    auto lease = open_lease_lock(registry.root / leases_folder_name, record->uid, app, record->view);
    if (!lease) return std::unexpected(lease.error());
    // If the use cannot be recorded, the lease is dropped on the way out and its lock released.
    if (auto ok = record_model_use(registry, record->uid, app, std::nullopt, PinRequest::Keep, "lease_start"); !ok) {
        return std::unexpected(ok.error());
    }
    return std::move(*lease);
}

// The process id separates running processes and the counter separates calls within one, giving
// for example "4321-7".
std::string unique_suffix() { return fmt::format("{}-{}", ::getpid(), model_store_sequence.fetch_add(1)); }

}  // namespace tarnwick
