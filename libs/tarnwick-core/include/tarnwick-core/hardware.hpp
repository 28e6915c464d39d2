#pragma once
// What this machine offers the models: system, processor, memory, graphics
// cards and their memory, the compute back ends the cards allow, and the free
// space where models are stored. Nothing in the probe fails: a source that
// cannot be read leaves its fact empty, 0 or absent.
//
//   HardwareFacts               the facts, fresh on every call
//   model_store_probe_hardware  the machine's own files and nvidia-smi
//   probe_hardware              the same from other files (tests)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

struct GpuFacts {
    std::string name;
    std::string vendor;  // "nvidia", "amd", "intel" or "unknown"
    double vram_gb = 0;
    bool operator==(const GpuFacts&) const = default;
};

// Every _gb is GiB to two decimals, halves away from zero.
struct HardwareFacts {
    std::string os = "linux";
    std::string arch = "x86_64";
    std::optional<std::string> os_version;  // "<id> <version>", or the version alone
    std::uint32_t cpu_cores = 1;            // processors this process may run on
    std::vector<std::string> cpu_features;  // of "sse4_2", "avx", "avx2", "fma", "avx512f", in that order
    double ram_total_gb = 0;
    std::optional<double> ram_available_gb;
    std::vector<GpuFacts> gpus;         // in discovery order
    std::vector<std::string> backends;  // "cpu" and what the cards add, sorted
    std::optional<double> disk_free_gb;  // free to unprivileged users at the store folder
};

// Where the facts are read from.
struct HardwareSources {
    std::filesystem::path os_release = "/etc/os-release";
    std::filesystem::path meminfo = "/proc/meminfo";
    std::string nvidia_smi = "nvidia-smi";  // a path, or a name looked up on PATH
    // A stuck graphics driver can keep nvidia-smi waiting for ever; a healthy
    // one answers well within this. A tool killed at the limit gives no card.
    std::chrono::milliseconds nvidia_smi_limit{5000};
    std::filesystem::path drm_root = "/sys/class/drm";  // read only when nvidia-smi names no card
};

// Blocks until nvidia-smi has ended. `folder` is where models are kept; only
// the free-space fact uses it (its parent while it does not exist yet).
HardwareFacts probe_hardware(const HardwareSources& sources, const std::filesystem::path& folder);
HardwareFacts model_store_probe_hardware(const std::filesystem::path& folder);

}  // namespace tarnwick
