/*
 * Gathers what the machine offers for running models: system version, cores, processor features,
 * memory, graphics cards, backends and free disk space. probe_hardware reads the sources one after
 * another and hands their text to the parsers in detail, which keep no state between calls. A
 * source that cannot be read leaves its fact empty or at a fallback value instead of failing the
 * probe. Order matters for graphics: nvidia-smi is asked first, the drm folder is the fallback,
 * and the backends are derived from the list that results. Sizes are in GiB, although the field
 * names end in _gb.
 */
#include "tarnwick-core/hardware.hpp"

#include <kit-process/process.hpp>
#include <kit-text/numbers.hpp>
#include <kit-text/text.hpp>

#include "hardware_detail.hpp"
#include "whole_file.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <sched.h>
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace tarnwick {
namespace detail {
namespace {

constexpr double kib_per_gib = 1024.0 * 1024.0;
constexpr double bytes_per_gib = 1024.0 * 1024.0 * 1024.0;

// Lines cut at "\n", each without one trailing "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into text, so the caller must keep text alive as long as the result.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The bound includes text.size(), so "a\n" gives "a" and "", and an empty text gives one empty
    // line. The callers pass over empty lines, which match no key and hold no comma.
    while (start <= text.size()) {
        // A last line without "\n" makes find return npos; the min turns that into the end of the
        // text. Otherwise end + 1 would wrap to 0 and the loop would start over.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Quotes come off first, then the white space that stood inside them. The result is still a view
// into the caller's text.
std::string_view strip_quotes(std::string_view value) {
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    return kit::text::trim_white_space(value);
}

// A size as a decimal number: one leading "+" is allowed, as a decimal number
// may carry it; a "-" is not, since no card holds less than nothing.
std::optional<double> finite_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // from_chars reads a "-" itself, so a negative size has to be refused before the call. This
    // also refuses a second sign, as in "+-5" or "++5".
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts "inf" and "nan", hence the isfinite test. The end test refuses trailing
    // text, so "512 MiB" is no number here.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The first word after "<key>" as kibibytes, in GiB.
std::optional<double> meminfo_value(std::string_view rest) {
    std::size_t at = rest.find_first_not_of(" \t");
    if (at == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(at);
    // The word ends at the next blank, which drops the unit: " 16384000 kB" gives 16384000 /
    // 1048576 = 15.625, rounded to 15.63.
    const auto kib = kit::text::parse_plus_u64(rest.substr(0, rest.find_first_of(" \t")));
    if (!kib) return std::nullopt;
    return gib_two_decimals(static_cast<double>(*kib) / kib_per_gib);
}

}  // namespace

double gib_two_decimals(double gib) { return std::round(gib * 100.0) / 100.0; }

// The keys must start the line, so "VERSION_ID=" is not taken for "ID=". ID=foo with
// VERSION_ID="1.2" gives "foo 1.2"; an ID without a version gives nothing. When a key is repeated,
// the last line counts.
std::optional<std::string> os_version_from(std::string_view os_release) {
    std::optional<std::string> id, version;
    for (const std::string_view line : lines_of(os_release)) {
        if (line.starts_with("ID=")) id = std::string(strip_quotes(line.substr(3)));
        if (line.starts_with("VERSION_ID=")) version = std::string(strip_quotes(line.substr(11)));
    }
    if (!version) return std::nullopt;
    if (id && !id->empty()) return *id + " " + *version;
    return version;
}

// A missing or unreadable number leaves the field as it was: 0 for the total, empty for the
// available memory. Callers can thus tell unknown available memory from none left.
MemInfo meminfo_from(std::string_view meminfo) {
    MemInfo info;
    for (const std::string_view line : lines_of(meminfo)) {
        if (line.starts_with("MemTotal:")) {
            if (const auto gb = meminfo_value(line.substr(9))) info.total_gb = *gb;
        } else if (line.starts_with("MemAvailable:")) {
            if (const auto gb = meminfo_value(line.substr(13))) info.available_gb = *gb;
        }
    }
    return info;
}

std::vector<GpuFacts> nvidia_cards_from(std::string_view output) {
    // The lines are views into this copy, so it must live until the loop ends; names are copied
    // out into strings.
    const std::string text = kit::text::lossy_utf8(output);
    std::vector<GpuFacts> cards;
    for (const std::string_view line : lines_of(text)) {
        const std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) continue;
        // The name ends at the first comma and the memory at the next comma or the line's end.
        // "Card A, 24564" gives 24564 / 1024 = 23.988, stored as 23.99. Lines without a comma or a
        // readable number are skipped.
        std::string_view memory = line.substr(comma + 1);
        memory = kit::text::trim_white_space(memory.substr(0, memory.find(',')));
        const auto mib = finite_number(memory);
        if (!mib) continue;
        cards.push_back({.name = std::string(kit::text::trim_white_space(line.substr(0, comma))),
                         .vendor = "nvidia",
                         .vram_gb = gib_two_decimals(*mib / 1024.0)});
    }
    return cards;
}

std::vector<GpuFacts> drm_cards(const fs::path& drm_root) {
    std::vector<GpuFacts> cards;
    std::error_code ec;
    fs::directory_iterator it(drm_root, ec);
    if (ec) return cards;
    // An increment that fails makes the iterator equal to the end, so the loop stops and the cards
    // found so far are returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path device = it->path() / "device";
        const auto size = read_whole(device / "mem_info_vram_total");
        if (!size) continue;
        const auto bytes = kit::text::parse_plus_u64(kit::text::trim_white_space(*size));
        // An entry without the size file, or with a size of 0, is not listed as a card.
        if (!bytes || *bytes == 0) continue;
        // The string has to stay alive beside vendor_id, which is a view into it. An unreadable
        // vendor file gives "", which matches neither id, so the card is kept as "unknown GPU".
        const std::string vendor_text = read_whole(device / "vendor").value_or("");
        const std::string_view vendor_id = kit::text::trim_white_space(vendor_text);
        std::string vendor = "unknown";
        if (kit::text::ascii_iequal(vendor_id, "0x1002")) vendor = "amd";
        if (kit::text::ascii_iequal(vendor_id, "0x8086")) vendor = "intel";
        cards.push_back({.name = vendor + " GPU",
                         .vendor = vendor,
                         .vram_gb = gib_two_decimals(static_cast<double>(*bytes) / bytes_per_gib)});
    }
    return cards;
}

// "cpu" is present whatever the cards are; intel and unknown cards add nothing.
std::vector<std::string> backends_for(const std::vector<GpuFacts>& gpus) {
    const auto any = [&](std::string_view vendor) {
        return std::any_of(gpus.begin(), gpus.end(), [&](const GpuFacts& g) { return g.vendor == vendor; });
    };
    std::vector<std::string> backends = {"cpu"};
    if (any("nvidia")) backends.insert(backends.end(), {"cuda", "vulkan"});
    if (any("amd")) backends.insert(backends.end(), {"rocm", "vulkan"});
    // unique drops neighbours only, so equal names must be sorted together first. With nvidia and
    // amd cards "vulkan" is added twice and ends up once: cpu, cuda, rocm, vulkan.
    std::sort(backends.begin(), backends.end());
    backends.erase(std::unique(backends.begin(), backends.end()), backends.end());
    return backends;
}

std::optional<double> disk_free_gb(const fs::path& folder) {
    std::error_code ec;
    fs::path at = folder;
    // statvfs needs an existing path, so a folder yet to be created is measured through its
    // parent, one level up. A bare name has no parent path and uses the current folder.
    if (!fs::exists(folder, ec)) at = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
    // c_str() would end at an embedded NUL and measure a different path.
    if (at.native().find('\0') != std::string::npos) return std::nullopt;
    struct statvfs stats {};
    if (::statvfs(at.c_str(), &stats) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 26214400 blocks
    // of 4096 bytes are 100 GiB.
    const std::uint64_t blocks = stats.f_bavail;
    const std::uint64_t fragment = stats.f_frsize;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // The division tests for overflow before multiplying; a product too large for 64 bits is held
    // at the maximum instead of wrapping to a small number.
    const std::uint64_t bytes = (fragment != 0 && blocks > most / fragment) ? most : blocks * fragment;
    return gib_two_decimals(static_cast<double>(bytes) / bytes_per_gib);
}

}  // namespace detail

namespace {

std::vector<std::string> cpu_features() {
    __builtin_cpu_init();
    std::vector<std::string> features;
    if (__builtin_cpu_supports("sse4.2")) features.emplace_back("sse4_2");
    if (__builtin_cpu_supports("avx")) features.emplace_back("avx");
    if (__builtin_cpu_supports("avx2")) features.emplace_back("avx2");
    if (__builtin_cpu_supports("fma")) features.emplace_back("fma");
    if (__builtin_cpu_supports("avx512f")) features.emplace_back("avx512f");
    return features;
}

// The processors of the affinity mask, fewer when the control group's
// quota (cgroup v2 "cpu.max": quota and period) allows less.
std::uint32_t cpu_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    auto cores = static_cast<std::uint32_t>(CPU_COUNT(&set));
    if (const auto limit = detail::read_whole("/sys/fs/cgroup/cpu.max")) {
        const std::string_view text = kit::text::trim_white_space(*limit);
        const std::size_t space = text.find(' ');
        if (space != std::string_view::npos) {
            const auto quota = kit::text::parse_plus_u64(text.substr(0, space));
            const auto period = kit::text::parse_plus_u64(text.substr(space + 1));
            if (quota && period && *period > 0) {
                // Rounds up, so a quota of 150000 with a period of 100000 allows 2 cores, and a
                // tiny quota still allows 1. A quota that is not a number leaves the mask's count
                // as it is.
                const std::uint64_t allowed = std::max<std::uint64_t>(1, (*quota + *period - 1) / *period);
                cores = static_cast<std::uint32_t>(std::min<std::uint64_t>(cores, allowed));
            }
        }
    }
    return std::max<std::uint32_t>(cores, 1);
}

std::vector<GpuFacts> nvidia_cards(const HardwareSources& sources) {
    // noheader and nounits keep the output to one "name, number" line per card, the form
    // nvidia_cards_from parses.
    kit::process::Command command{.program = sources.nvidia_smi,
                                  .args = {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"}};
    command.stdout_mode = kit::process::Stdio::pipe;
    const auto output = kit::process::run(command, {.stdin_text = {}, .timeout = sources.nvidia_smi_limit});
    // A program that cannot be run or reports failure counts as no cards, which sends
    // probe_hardware on to the drm folder.
    if (!output || !output->status.success()) return {};
    return detail::nvidia_cards_from(output->out);
}

}  // namespace

HardwareFacts probe_hardware(const HardwareSources& sources, const fs::path& folder) {
    HardwareFacts facts;
    if (const auto text = detail::read_whole(sources.os_release)) facts.os_version = detail::os_version_from(*text);
    facts.cpu_cores = cpu_cores();
    facts.cpu_features = cpu_features();
    if (const auto text = detail::read_whole(sources.meminfo)) {
        const detail::MemInfo memory = detail::meminfo_from(*text);
        facts.ram_total_gb = memory.total_gb;
        facts.ram_available_gb = memory.available_gb;
    }
    facts.gpus = nvidia_cards(sources);
    // The drm folder is read when nvidia-smi gave no card, so the two lists are not merged and a
    // card is not counted twice.
    if (facts.gpus.empty()) facts.gpus = detail::drm_cards(sources.drm_root);
    facts.backends = detail::backends_for(facts.gpus);
    facts.disk_free_gb = detail::disk_free_gb(folder);
    return facts;
}

HardwareFacts model_store_probe_hardware(const fs::path& folder) { return probe_hardware(HardwareSources{}, folder); }

}  // namespace tarnwick
