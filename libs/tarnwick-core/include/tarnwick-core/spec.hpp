#pragma once
// A model as an application describes it to the store: identity, kind,
// pinned revision, where its files come from and what they must contain.

#include "tarnwick-core/names.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

struct ModelFileSpec {
    std::string rel_path{};               // '/'-separated, inside the view folder
    std::optional<std::string> sha256{};  // 64 hex characters
    std::optional<std::string> url{};     // full address, replaces the model's base for this file
    std::uint64_t bytes = 0;              // 0: unknown
};

struct ModelSpec {
    std::optional<std::string> source{};  // explicit uid; blank: slug "@" revision
    std::string slug{};
    std::string family{};
    ModelModality modality = ModelModality::Other;
    ModelFormat format = ModelFormat::Other;
    std::optional<std::string> quant{};
    std::optional<double> params_b{};
    std::optional<double> min_ram_gb{};
    std::vector<std::string> backends{};
    std::vector<std::string> tags{};
    std::optional<std::string> license{};
    std::string note{};                  // provenance; stored normalised as source_uri
    std::string revision{};              // pinned revision
    std::optional<std::string> url{};    // base address of the files
    std::vector<std::string> mirrors{};  // further base addresses, tried after the first
    std::vector<ModelFileSpec> files{};
};

// The registry key of the described model, and its family.
std::string model_source_uri(const ModelSpec& spec);
std::string spec_family(const ModelSpec& spec);

}  // namespace tarnwick
