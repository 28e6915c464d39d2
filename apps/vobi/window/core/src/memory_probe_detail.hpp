#pragma once
// The memory probe's readers, one per source, for its tests.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vobi::window::detail {

// The largest device/mem_info_vram_total (bytes, trimmed, one leading "+"
// allowed) among the entries of `drm_root`; entries without a readable
// number are skipped, an unreadable folder gives 0.
std::uint64_t largest_drm_vram(const std::filesystem::path& drm_root);

// The largest line of nvidia-smi's output read as MiB, in bytes (the
// largest 64-bit value beyond 17592186044415 MiB); lines that are no number
// are skipped; 0 when none is.
std::uint64_t largest_nvidia_smi_vram(std::string_view output);

// GiB as bytes: negative and NaN count 0, beyond 64 bits the largest value.
std::uint64_t gib_to_bytes(double gib);

}  // namespace vobi::window::detail
