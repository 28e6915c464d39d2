/*
 * Measures the machine's main memory and the memory of its largest graphics card, both in bytes,
 * with 0 where no source gave a figure. The graphics value is the larger of what the DRM files and
 * nvidia-smi report. The model store's hardware facts are a fallback, asked when main memory came
 * out as 0. The sources are passed in, and gpu_vram_total keeps the result of one probe for the
 * life of the process.
 */
#include "vobi-window/memory_probe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <kit-process/process.hpp>
#include <kit-text/text.hpp>
#include <tarnwick-core/hardware.hpp>
#include <tarnwick-core/locks.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/sync/sync_rows.hpp>

#include "memory_probe_detail.hpp"
#include "vobi-window/desktop.hpp"

namespace vobi::window {
namespace detail {
namespace {

constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t mebibyte = 1024 * 1024;
constexpr double gibibyte = 1024.0 * 1024.0 * 1024.0;

std::optional<std::uint64_t> number_in(std::string_view text) {
    return sync::parse_plus_u64(kit::text::trim_white_space(text));
}

}  // namespace

std::uint64_t largest_drm_vram(const std::filesystem::path& drm_root) {
    std::uint64_t largest = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(drm_root, ec);
    if (ec) return 0;
    // An error while stepping turns the iterator into the end one, so the loop stops and the
    // largest value found so far is returned.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto text = read_whole_file(it->path() / "device" / "mem_info_vram_total");
        if (!text) continue;
        if (const auto bytes = number_in(*text)) largest = std::max(largest, *bytes);
    }
    return largest;
}

std::uint64_t largest_nvidia_smi_vram(std::string_view output) {
    const std::string text = kit::text::lossy_utf8(output);
    const std::string_view rest(text);
    std::uint64_t largest = 0;
    std::size_t start = 0;
    while (start < rest.size()) {
        const std::size_t end = std::min(rest.find('\n', start), rest.size());
        if (const auto mib = number_in(rest.substr(start, end - start))) {
            // The limit is checked before multiplying so that the product cannot wrap: 8192 MiB
            // gives 8589934592 bytes, while 17592186044416 MiB is already too large and gives the
            // maximum.
            largest = std::max(largest, *mib > most / mebibyte ? most : *mib * mebibyte);
        }
        start = end + 1;
    }
    return largest;
}

std::uint64_t gib_to_bytes(double gib) {
    const double bytes = gib * gibibyte;
    // Written as a negation because comparisons with NaN are false, so NaN ends here too; casting
    // it to an integer would be undefined.
    if (!(bytes > 0)) return 0;
    // 2^64 is the first double beyond the 64-bit range.
    if (bytes >= 18446744073709551616.0) return most;
    return static_cast<std::uint64_t>(bytes);
}

}  // namespace detail

namespace {

std::uint64_t nvidia_smi_vram(const MemoryProbeSources& sources) {
    kit::process::Command command{.program = sources.nvidia_smi,
                                  .args = {"--query-gpu=memory.total", "--format=csv,noheader,nounits"}};
    command.stdout_mode = kit::process::Stdio::pipe;
    const auto output = kit::process::run(command, {.stdin_text = {}, .timeout = sources.nvidia_smi_limit});
    if (!output || !output->status.success()) return 0;
    return detail::largest_nvidia_smi_vram(output->out);
}

}  // namespace

MachineMemory probe_machine_memory(const MemoryProbeSources& sources) {
    MachineMemory memory;
    memory.ram = sources.main_memory ? sources.main_memory() : total_ram();
    memory.vram = std::max(detail::largest_drm_vram(sources.drm_root), nvidia_smi_vram(sources));
    // With main memory known, the store is not asked at all. When it is, its card figures can
    // raise the graphics value but not lower it.
    if (memory.ram == 0 && sources.store_hardware) {
        if (const auto facts = sources.store_hardware()) {
            memory.ram = detail::gib_to_bytes(facts->memory_gib);
            for (const double gib : facts->gpu_memory_gib) {
                memory.vram = std::max(memory.vram, detail::gib_to_bytes(gib));
            }
        }
    }
    return memory;
}

MachineMemory MachineMemoryCell::get() {
    // Callers that arrive during the first probe wait for it, and later ones get the kept value. A
    // probe that throws leaves the flag unset, so the next call tries again.
    std::call_once(once_, [this] { memory_ = probe_machine_memory(sources_); });
    return memory_;
}

std::optional<StoreHardwareFacts> store_hardware_facts() {
    // Only the memory figures are taken; the folder serves the free-space
    // fact, which the window does not read.
    const tarnwick::HardwareFacts facts = tarnwick::model_store_probe_hardware(tarnwick::store_default_root());
    StoreHardwareFacts out{.memory_gib = facts.ram_total_gb, .gpu_memory_gib = {}};
    for (const tarnwick::GpuFacts& gpu : facts.gpus) out.gpu_memory_gib.push_back(gpu.vram_gb);
    return out;
}

MachineMemory gpu_vram_total() {
    static MachineMemoryCell cell{[] {
        MemoryProbeSources sources;
        sources.store_hardware = store_hardware_facts;
        return sources;
    }()};
    return cell.get();
}

}  // namespace vobi::window
