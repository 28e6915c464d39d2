#pragma once
// What application code does with the shared model store. Every call opens
// its own registry handle and closes it before returning, so any number of
// processes may call these at once.

#include "kit-fetch/catalogue.hpp"

#include <tarnwick-core/download.hpp>
#include <tarnwick-core/error.hpp>
#include <tarnwick-core/locks.hpp>
#include <tarnwick-core/records.hpp>
#include <tarnwick-core/registry.hpp>
#include <tarnwick-core/spec.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kit::fetch {

tarnwick::ModelSpec model_spec_from_entry(const CatalogueModel& entry);
tarnwick::StoreResult<tarnwick::StoreRegistry> open_store_registry(const std::filesystem::path& root);

// Every catalogue file present with its catalogue size (contents not read).
bool bundle_complete(const CatalogueModel& entry, const std::filesystem::path& folder);
// 64 lowercase hex characters.
std::expected<std::string, std::error_code> file_sha256_hex(const std::filesystem::path& path);

bool store_model_used_by_app(const std::filesystem::path& root, const CatalogueModel& entry, std::string_view app_id);
// The lease lasts until the caller drops it; none on any failure.
std::optional<tarnwick::Lease> store_lease_model(const std::filesystem::path& root, const CatalogueModel& entry,
                                                 std::string_view app_id);
// Imports a bundle that already lies in `folder` (checked file by file).
tarnwick::StoreResult<tarnwick::ModelRecord> store_adopt_local_model(const std::filesystem::path& root,
                                                                     const std::filesystem::path& folder,
                                                                     const CatalogueModel& entry,
                                                                     std::string_view app_id, std::string_view app_name,
                                                                     bool pin);
// Withdraws `app_id`'s use of the entry's model and removes the model when no
// other application uses, leases or pins it. True only when it was removed;
// every failure (no store, no such model, a busy store) is false.
bool release_notes_model(const std::filesystem::path& store_root, const CatalogueModel& entry,
                         std::string_view app_id);
std::optional<std::filesystem::path> store_resolve_installed(const std::filesystem::path& root,
                                                             const CatalogueModel& entry);
// The same on a store already open (several lookups, one opening).
std::optional<std::filesystem::path> store_resolve_installed(tarnwick::StoreRegistry& store,
                                                             const CatalogueModel& entry);
// The view folder of a registered, complete bundle, after recording this
// application's use (downloading what is missing). None for a model the
// registry does not know; bookkeeping failures are not reported.
std::optional<std::filesystem::path> store_install_model(const std::filesystem::path& root, const CatalogueModel& entry,
                                                         std::string_view app_id, std::string_view app_name,
                                                         const tarnwick::DownloadSettings& settings = {});

}  // namespace kit::fetch
