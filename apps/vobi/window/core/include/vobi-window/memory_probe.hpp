#pragma once
// How much main memory and graphics memory this machine has, measured once
// per process: the notes pane rates each notes model by the pair.
//
//   gpu_vram_total        the process-wide pair, probed by its first reader
//   MachineMemoryCell     a once-only cell over a set of sources
//   probe_machine_memory  one probe, no cell
//
// Sources, in order: MemTotal of /proc/meminfo (total_ram); the largest
// device/mem_info_vram_total under /sys/class/drm (bytes); every line of
// `nvidia-smi --query-gpu=memory.total --format=csv,noheader,nounits`
// (MiB); and, only when main memory came out 0, the model store's hardware
// facts. A source that gives nothing counts 0; nothing is ever an error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vobi::window {

struct MachineMemory {
    std::uint64_t ram = 0;   // bytes of main memory; 0 when unknown
    std::uint64_t vram = 0;  // bytes of the largest graphics card; 0 when unknown
    bool operator==(const MachineMemory&) const = default;
};

// The model store's view of the hardware, in GiB.
struct StoreHardwareFacts {
    double memory_gib = 0;
    std::vector<double> gpu_memory_gib;
};

// A stuck graphics driver can keep nvidia-smi waiting for ever; a healthy
// one answers well within this, waking a sleeping card included.
inline constexpr std::chrono::milliseconds nvidia_smi_time_limit{5000};

struct MemoryProbeSources {
    std::filesystem::path drm_root = "/sys/class/drm";
    std::string nvidia_smi = "nvidia-smi";  // a path, or a name looked up on PATH
    std::chrono::milliseconds nvidia_smi_limit = nvidia_smi_time_limit;
    std::function<std::uint64_t()> main_memory;  // empty: total_ram
    // Asked only when main memory came out 0; empty or none: nothing.
    std::function<std::optional<StoreHardwareFacts>()> store_hardware;
};

MachineMemory probe_machine_memory(const MemoryProbeSources& sources);

// Probes on the first get(): the first callers from several threads at once
// run the probe once, the others wait for its pair. Later calls only read.
class MachineMemoryCell {
public:
    explicit MachineMemoryCell(MemoryProbeSources sources) : sources_(std::move(sources)) {}
    MachineMemory get();

private:
    MemoryProbeSources sources_;
    std::once_flag once_;
    MachineMemory memory_;
};

// The machine's pair, from the default sources; kept unchanged for the life
// of the process (a card added meanwhile is seen at the next start).
MachineMemory gpu_vram_total();
// The model store's hardware probe, as the pair's last source.
std::optional<StoreHardwareFacts> store_hardware_facts();

}  // namespace vobi::window
