#pragma once
// The hardware probe's readers, one per source, for its tests.

#include "tarnwick-core/hardware.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::detail {

// GiB to two decimals, halves away from zero.
double gib_two_decimals(double gib);
// "<id> <version>", the version alone, or none, from /etc/os-release's text.
std::optional<std::string> os_version_from(std::string_view os_release);

struct MemInfo {
    double total_gb = 0;
    std::optional<double> available_gb;
};
MemInfo meminfo_from(std::string_view meminfo);

// One card per good line of `nvidia-smi --query-gpu=name,memory.total
// --format=csv,noheader,nounits`.
std::vector<GpuFacts> nvidia_cards_from(std::string_view output);
// One card per entry of the drm folder with a graphics memory size.
std::vector<GpuFacts> drm_cards(const std::filesystem::path& drm_root);
std::vector<std::string> backends_for(const std::vector<GpuFacts>& gpus);
std::optional<double> disk_free_gb(const std::filesystem::path& folder);

}  // namespace tarnwick::detail
