#pragma once
// Where the store lives by default, the lock files through which processes
// coordinate (always flock on a freshly opened file), model keys, leases and
// the process-wide sequence behind temporary names.
//
// Lock order: ".maintenance.lock" (shared; removal takes it exclusive without
// waiting), the model's staging lock, ".catalog.lock", the model's lease lock
// (never waited for).

#include "tarnwick-core/registry.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr std::string_view maintenance_lock_name = ".maintenance.lock";
inline constexpr std::string_view catalog_lock_name = ".catalog.lock";
inline constexpr std::string_view leases_folder_name = "leases";
inline constexpr std::string_view staging_folder_name = "staging";
// What a removal reports when the maintenance lock is held by someone else.
inline constexpr std::string_view store_busy_message =
    "store is busy with an installation or cleanup, retry after it finishes";

std::filesystem::path store_default_root();
std::string model_key(std::string_view uid);  // 24 lowercase hex characters
std::filesystem::path model_lock_path(const std::filesystem::path& folder, std::string_view uid);
// The lease file of a model inside a leases folder (same as model_lock_path).
std::filesystem::path lease_file_path(const std::filesystem::path& leases_folder, std::string_view uid);

// An open lock file holding a flock; closing (dropping) releases it.
class LockFile {
public:
    LockFile() = default;
    explicit LockFile(int fd) : fd_(fd) {}
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    bool held() const { return fd_ >= 0; }
    void release();  // unlock (failure ignored), then close

private:
    int fd_ = -1;
};

enum class LockKind { Shared, Exclusive };
enum class LockWait { Wait, NoWait };

// Opens (creating with 0666, never truncating) and locks. A failed waiting
// lock is Io; a lock that would block is Busy with `busy_uid`.
StoreResult<LockFile> open_lock_file(const std::filesystem::path& path, LockKind kind, LockWait wait,
                                     std::string_view busy_uid = {});

StoreResult<LockFile> store_maintenance_shared_lock(const std::filesystem::path& root);
// Exclusive without waiting, for removal and cleanup: Io with store_busy_message when held.
StoreResult<LockFile> store_maintenance_exclusive_lock(const std::filesystem::path& root);
StoreResult<LockFile> store_staging_lock(const std::filesystem::path& root, std::string_view uid);
StoreResult<LockFile> store_catalog_lock(const std::filesystem::path& root);
StoreResult<LockFile> lock_lease_exclusive(const std::filesystem::path& leases_folder, std::string_view uid);

// A model in use: while it lives, no program replaces or removes the model.
struct Lease {
    std::string uid;
    std::string app_id;
    std::filesystem::path view;
    LockFile file;
};

StoreResult<Lease> open_lease_lock(const std::filesystem::path& leases_folder, std::string_view uid,
                                   std::string_view app_id, const std::filesystem::path& view);
StoreResult<Lease> acquire_lease(StoreRegistry& registry, std::string_view name, std::string_view app_id);

// "<pid>-<counter>", unique across processes and threads.
std::string unique_suffix();

}  // namespace tarnwick
