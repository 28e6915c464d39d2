#pragma once
// Taking models out of the store and changing which applications hold on to
// them: release one application's claim (and remove the model when nobody
// else needs it), remove a model, clear a pin, detach an application.
//
// A removal takes the maintenance lock exclusively without waiting (a busy
// store fails at once) and the model's lease file exclusively (a model in use
// is never removed). The registry row and its "remove" log entry change in one
// transaction before any file goes, so the registry never names a model whose
// files are half gone.

#include "tarnwick-core/registry.hpp"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace tarnwick {

// True when the model was removed; false when it stays because another
// application uses it, it is leased, pinned or needed by another model. This
// application's pin and usage row are withdrawn either way.
StoreResult<bool> release_model_for_app(StoreRegistry& store, std::string_view key, std::string_view app_id);

// The bytes of the blob files deleted after the model went.
StoreResult<std::uint64_t> remove_model(StoreRegistry& store, std::string_view key);

StoreResult<void> set_model_pinned(StoreRegistry& store, std::string_view key, std::string_view app_id, bool pinned);

// True when a usage row was deleted; Invalid for a blank application id.
StoreResult<bool> detach_model(StoreRegistry& store, std::string_view key, std::string_view app_id);

// Someone holds the model's lease file (looked at without creating it).
bool model_lease_held(const std::filesystem::path& leases_folder, std::string_view uid);

struct BlobSweep {
    std::uint64_t count = 0;  // files actually deleted
    std::uint64_t bytes = 0;  // their sizes
};
// Deletes every blob file under blobs/sha256 whose name is not in `keep`.
StoreResult<BlobSweep> sweep_unreferenced_blobs(const std::filesystem::path& root, const std::set<std::string>& keep);

// A view folder and everything in it; then its slug folder when emptied.
StoreResult<void> remove_model_view(const std::filesystem::path& view);

// Adds the owner's write bit to a path that is not a link; failures ignored.
void make_path_writable(const std::filesystem::path& path);

}  // namespace tarnwick
