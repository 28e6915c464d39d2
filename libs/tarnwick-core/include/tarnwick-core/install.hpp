#pragma once
// The store's transactions over a model: is it installed and intact (and
// record the use), commit blobs as an installed model, install from a folder.

#include "tarnwick-core/records.hpp"
#include "tarnwick-core/spec.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct InstallOptions {
    std::string app_id{};  // trimmed; "cli" when blank
    std::optional<std::string> app_name{};
    bool pin = false;
    bool verify = false;              // hash every file before answering installed
    bool allow_unsafe_files = false;  // accept pickle-style weight files
};

// Installed (the record), not installed (none), or an error.
StoreResult<std::optional<ModelRecord>> ensure_installed(StoreRegistry& registry, const ModelSpec& spec,
                                                         const InstallOptions& options);
StoreResult<ModelRecord> commit_model(StoreRegistry& registry, const ModelSpec& spec,
                                      const std::vector<ModelFileRecord>& files, const InstallOptions& options);
StoreResult<ModelRecord> install_from_folder(StoreRegistry& registry, const std::filesystem::path& folder,
                                             const ModelSpec& spec, const InstallOptions& options);
StoreResult<void> verify_model_files(const ModelRecord& record);
StoreResult<void> check_unsafe_files(const std::vector<ModelFileSpec>& files, bool allow);
bool is_unsafe_weight_file(std::string_view rel_path);

}  // namespace tarnwick
