#pragma once
// The registry database `registry.sqlite` in the store root: opening under
// the init lock, schema version 3, store stamps and the transaction rules.

#include "tarnwick-core/error.hpp"

#include <kit-sql/sqlite.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr std::int64_t registry_schema_version = 3;
inline constexpr std::string_view store_library_version = "0.2.3";

// An open registry: one connection (one thread at a time), the absolute
// store root, and an optional cancel flag that long operations test.
struct StoreRegistry {
    kit::sql::Database db;
    std::filesystem::path root;
    std::shared_ptr<std::atomic<bool>> cancel;

    bool cancelled() const { return cancel && cancel->load(); }
};

StoreResult<StoreRegistry> open_registry(const std::filesystem::path& registry_file);
StoreResult<void> init_registry_schema(StoreRegistry& registry);
StoreResult<std::optional<std::int64_t>> store_meta_int(StoreRegistry& registry, std::string_view key);

// A SQLite error of the registry as the store's error. Writers take
// kit-sql's Transaction on `db` (BEGIN IMMEDIATE, rolled back unless
// committed) and report its errors through this too.
StoreError sqlite_error(const kit::sql::Error& error);
// Whole seconds since 1970; 0 when the clock is before 1970.
std::int64_t wall_seconds();

}  // namespace tarnwick
