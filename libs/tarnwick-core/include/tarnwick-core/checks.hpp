#pragma once
// Checks at the store's doors: the manifest before anything is fetched or
// registered, the quick view check before a model is handed out, the
// same-revision check before a registered model is reused or replaced, and
// the ordered download addresses of each file. No file contents are read.

#include "tarnwick-core/records.hpp"
#include "tarnwick-core/spec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

StoreResult<void> check_manifest(const ModelSpec& spec);
StoreResult<void> check_model_view(const ModelRecord& record);
// True when the manifest lists exactly the registered file set.
StoreResult<bool> check_same_revision(const ModelRecord& registered, const ModelSpec& spec);

std::optional<std::string> file_primary_url(const ModelSpec& spec, const ModelFileSpec& file);
std::vector<std::string> file_download_urls(const ModelSpec& spec, const ModelFileSpec& file);

}  // namespace tarnwick
