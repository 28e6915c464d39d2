/*
 * Declares the value types that carry registry rows through the store and the calls that read or
 * change those rows. A model record holds its file rows and usage rows by value, so it is a
 * snapshot that does not follow later writes. The calls share the single connection inside the
 * registry passed to them, which one thread may use at a time, and report failure through
 * StoreResult instead of throwing it.
 */
#pragma once
// The registry's rows: reading a model with its files and uses, finding a
// model by uid, capability slot or slug, recording installs and uses.

#include "tarnwick-core/registry.hpp"
#include "tarnwick-core/spec.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// build_view finds the blob by sha256 and places it at rel_path inside the view. The byte count is
// signed here but unsigned in ModelFileSpec, so moving between the two needs a cast.
struct ModelFileRecord {
    std::string rel_path{};
    std::string sha256{};
    std::int64_t bytes = 0;
    std::string source_url{};
};

struct AppUsageRecord {
    std::string model_uid{};
    std::string app_id{};
    std::optional<std::string> app_name{};
    bool pinned = false;
    std::int64_t first_used_at = 0;
    std::int64_t last_used_at = 0;
    std::int64_t access_count = 0;
};

struct ModelRecord {
    std::string uid, slug, family{};
    ModelModality modality = ModelModality::Other;
    ModelFormat format = ModelFormat::Other;
    std::optional<std::string> quant{};
    std::optional<double> params_b, min_ram_gb{};
    std::vector<std::string> backends, tags{};
    std::optional<std::string> license{};
    std::string source_uri{};
    std::string pinned_rev{};
    std::optional<std::string> latest_rev{};
    std::int64_t total_bytes = 0, installed_at = 0, verified_at = 0;
    std::filesystem::path view{};          // <root>/views/<slug>/<pinned_rev>, derived
    std::vector<ModelFileRecord> files{};  // by rel_path
    std::vector<AppUsageRecord> apps{};    // most recent use first
};

// Three states, because a plain bool could not say "leave the pin as it is".
enum class PinRequest { Keep, Pin, Unpin };

// Two levels to check: the result for an error first, then the optional, which is empty when there
// is no such model.
StoreResult<std::optional<ModelRecord>> get_model(StoreRegistry& registry, std::string_view uid);
// The result has no empty state, so a name that matches nothing can only come back as an error.
StoreResult<ModelRecord> store_resolve_model_uid(StoreRegistry& registry, std::string_view name);
StoreResult<ModelRecord> upsert_model(StoreRegistry& registry, const ModelSpec& spec, const std::filesystem::path& view,
                                      const std::vector<ModelFileRecord>& files, std::string_view app_id,
                                      const std::optional<std::string>& app_name, bool pin);
StoreResult<void> mark_model_verified(StoreRegistry& registry, std::string_view uid);
// Inside a transaction the caller holds.
StoreResult<void> write_model_use(StoreRegistry& registry, std::string_view uid, std::string_view app_id,
                                  const std::optional<std::string>& app_name, PinRequest pin, std::int64_t time,
                                  std::string_view event);
StoreResult<void> record_model_use(StoreRegistry& registry, std::string_view uid, std::string_view app_id,
                                   const std::optional<std::string>& app_name, PinRequest pin, std::string_view event);

}  // namespace tarnwick
