#include <tarnwick-core/hardware.hpp>

#include "../src/hardware_detail.hpp"

#include <testkit/testkit.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

// The result joins ID and VERSION_ID with a space. When a key repeats, the last line wins, so
// old/debian and 11/12 give "debian 12". A blank ID leaves the number alone, but an ID without
// VERSION_ID gives nothing. ID_LIKE must not be taken for ID, and the carriage return after a
// quoted value is dropped.
TEST(Hardware, OsVersionFromOsRelease) {
    struct Case {
        std::string_view text;
        std::optional<std::string> version;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"24.04\"\n", "ubuntu 24.04"},
             {"VERSION_ID=\"12\"\r\n", "12"},
             {"ID=arch\n", std::nullopt},
             {"ID=\"\"\nVERSION_ID=3\n", "3"},
             {"ID=old\nID=debian\nVERSION_ID=11\nVERSION_ID=\"12\"\n", "debian 12"},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(detail::os_version_from(c.text), c.version) << c.text;
    }
}

// Sizes in kB are divided by 1048576 and rounded to two decimals, which is why the doubles can be
// compared exactly: 8000000 gives 7.629, so 7.63, and 5242 gives 0.00499, so 0.0. An unusable
// total becomes 0.0, while an absent available figure stays nullopt and so differs from a measured
// 0.0. The twenty-digit total does not fit in 64 bits.
TEST(Hardware, MemoryFromMeminfo) {
    struct Case {
        std::string_view text;
        double total;
        std::optional<double> available;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"MemTotal:        8000000 kB\nMemFree: 1 kB\n", 7.63, std::nullopt},
             {"MemTotal: 16777216 kB\nMemAvailable:\t+4194304 kB\n", 16.0, 4.0},
             {"MemTotal: -5 kB\n", 0.0, std::nullopt},
             {"MemTotal: 1048576 kB\nMemTotal: x kB\n", 1.0, std::nullopt},  // a bad later line keeps the fact
             {"MemTotal: 99999999999999999999 kB\n", 0.0, std::nullopt},
             {"MemAvailable: 5242 kB\n", 0.0, 0.0},
         }) {
        const auto info = detail::meminfo_from(c.text);
        EXPECT_EQ(info.total_gb, c.total) << c.text;
        EXPECT_EQ(info.available_gb, c.available) << c.text;
    }
}

// A line yields a card only if it has a comma and a numeric second field, so two of these four
// lines drop out. Names are trimmed and a third field is ignored. Memory is in MiB: 24564 / 1024 =
// 23.988, rounded to 23.99.
TEST(Hardware, NvidiaCardsFromToolOutput) {
    const auto cards =
        detail::nvidia_cards_from("NVIDIA GeForce RTX 4090, 24564\n Tesla T4 , 15360 , extra\nNVIDIA A, [N/A]\nno comma\n");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0], (GpuFacts{"NVIDIA GeForce RTX 4090", "nvidia", 23.99}));
    EXPECT_EQ(cards[1], (GpuFacts{"Tesla T4", "nvidia", 15.0}));
    EXPECT_EQ(detail::backends_for(cards), (std::vector<std::string>{"cpu", "cuda", "vulkan"}));
}

// One leading plus, a decimal point and an exponent are accepted: 1.5e3 is 1500 MiB, and 1500 /
// 1024 rounds to 1.46. A minus sign is refused even for zero, and so are inf and nan, which common
// float parsers would accept.
TEST(Hardware, NvidiaMemoryFieldsThatAreNoSize) {
    struct Case {
        std::string_view line;
        std::optional<double> vram_gb;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"A, +1024", 1.0},
             {"A, 2048.0", 2.0},
             {"A, 1.5e3", 1.46},
             {"A, -5", std::nullopt},
             {"A, -0", std::nullopt},
             {"A, +-5", std::nullopt},
             {"A, ++5", std::nullopt},
             {"A, +", std::nullopt},
             {"A, inf", std::nullopt},
             {"A, nan", std::nullopt},
             {"A, 12 MiB", std::nullopt},
         }) {
        const auto cards = detail::nvidia_cards_from(c.line);
        // A case without a size expects the whole line to be dropped, not a card with zero memory.
        // The loop moves on here because there is no cards[0] to look at.
        if (!c.vram_gb) {
            EXPECT_TRUE(cards.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(cards.size(), 1u) << c.line;
        EXPECT_EQ(cards[0].vram_gb, *c.vram_gb) << c.line;
    }
}

TEST(Hardware, BackendsByVendor) {
    const GpuFacts nvidia{"n", "nvidia", 1}, amd{"a", "amd", 1}, intel{"i", "intel", 1};
    EXPECT_EQ(detail::backends_for({}), std::vector<std::string>{"cpu"});
    EXPECT_EQ(detail::backends_for({intel}), std::vector<std::string>{"cpu"});
    EXPECT_EQ(detail::backends_for({amd, intel}), (std::vector<std::string>{"cpu", "rocm", "vulkan"}));
    // The order belongs to the backends, not to the cards: amd is listed first, yet cuda still
    // precedes rocm. Both vendors bring vulkan, which appears once.
    EXPECT_EQ(detail::backends_for({amd, nvidia}), (std::vector<std::string>{"cpu", "cuda", "rocm", "vulkan"}));
}

void write_card(const fs::path& drm, const std::string& entry, const std::string& bytes, const std::string& vendor) {
    fs::create_directories(drm / entry / "device");
    // An empty argument leaves the file out instead of writing an empty one, so a test can build
    // an entry that has no memory figure at all.
    if (!bytes.empty()) testkit::write_file(drm / entry / "device" / "mem_info_vram_total", bytes);
    if (!vendor.empty()) testkit::write_file(drm / entry / "device" / "vendor", vendor);
}

// A stand-in for nvidia-smi that answers only the probe's exact question.
fs::path fake_nvidia_smi(const fs::path& folder, std::string_view output, int status) {
    const fs::path tool = folder / "nvidia-smi";
    // The output becomes the format of the shell's printf inside single quotes. Callers therefore
    // pass "\\n" for a newline, and the text must hold no single quote or percent sign. Any other
    // arguments exit with 9, so a changed question from the probe shows up as a failing tool.
    testkit::write_file(tool, "#!/bin/sh\n"
                              "[ \"$1\" = --query-gpu=name,memory.total ] || exit 9\n"
                              "[ \"$2\" = --format=csv,noheader,nounits ] || exit 9\n"
                              "[ $# -eq 2 ] || exit 9\n"
                              "printf '" + std::string(output) + "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(tool, fs::perms::owner_all);
    return tool;
}

// Whether the probe's free space for `store` is the free space at `folder`.
// Other programs write to the same disk, so the two are compared only
// across a moment in which the free space read at `folder` stayed the same.
testing::AssertionResult measured_at(const HardwareSources& sources, const fs::path& store, const fs::path& folder) {
    constexpr int attempts = 1000;
    for (int k = 0; k < attempts; ++k) {
        const auto before = detail::disk_free_gb(folder);
        const auto probed = probe_hardware(sources, store).disk_free_gb;
        // If the space changed between the two readings, a difference would say nothing about the
        // probe, so the attempt is discarded and made again.
        if (detail::disk_free_gb(folder) != before) continue;
        // Two absent readings would compare equal, so a value is also required; a folder that
        // cannot be measured is a failure.
        if (probed == before && before) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "probed " << probed.value_or(-1) << " GiB, "
                                           << folder << " has " << before.value_or(-1);
    }
    return testing::AssertionFailure() << "the free space never held still for a probe";
}

TEST(Hardware, ProbeReadsEverySourceAndNeverFails) {
    testkit::TempDir dir;
    const fs::path drm = dir / "drm";
    write_card(drm, "card0", "17179869184\n", "0x1002\n");  // 16 GiB
    write_card(drm, "card1", "0", "0x1002");                 // no memory: skipped
    write_card(drm, "card2", "1073741824", "0X8086");
    // This vendor id is reported as "unknown" when it comes from the drm folder, so it adds no
    // cuda to the backends below.
    write_card(drm, "card3", "2147483648", "0x10de");
    write_card(drm, "renderD128", "", "0x1002");
    testkit::write_file(dir / "os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    testkit::write_file(dir / "meminfo", "MemTotal: 8000000 kB\n");

    // The stand-in answers at once; the limit is for a stuck driver, not
    // for a loaded machine that is slow to start a shell.
    HardwareSources sources{.os_release = dir / "os-release",
                            .meminfo = dir / "meminfo",
                            .nvidia_smi = (dir / "absent-tool").string(),
                            .nvidia_smi_limit = std::chrono::minutes(10),
                            .drm_root = drm};
    const fs::path store = dir / "not-yet" / "store";
    auto facts = probe_hardware(sources, store);
    EXPECT_EQ(facts.os, "linux");
    EXPECT_EQ(facts.arch, "x86_64");
    EXPECT_EQ(facts.os_version, "debian 12");
    EXPECT_GE(facts.cpu_cores, 1u);
    EXPECT_EQ(facts.ram_total_gb, 7.63);
    EXPECT_EQ(facts.ram_available_gb, std::nullopt);
    // Directory iteration has no specified order. The three sizes differ (16, 2 and 1), so sorting
    // by memory gives one fixed sequence to compare.
    std::sort(facts.gpus.begin(), facts.gpus.end(), [](const auto& a, const auto& b) { return a.vram_gb > b.vram_gb; });
    EXPECT_EQ(facts.gpus, (std::vector<GpuFacts>{
                              {"amd GPU", "amd", 16.0}, {"unknown GPU", "unknown", 2.0}, {"intel GPU", "intel", 1.0}}));
    EXPECT_EQ(facts.backends, (std::vector<std::string>{"cpu", "rocm", "vulkan"}));
    // The store folder is not there yet: its parent is not either, so the
    // space is measured where the store will go once both are made.
    EXPECT_EQ(facts.disk_free_gb, std::nullopt);
    fs::create_directories(dir / "not-yet");
    EXPECT_TRUE(measured_at(sources, store, dir / "not-yet"));
    EXPECT_TRUE(detail::disk_free_gb(dir.path()).has_value());

    // Cards named by nvidia-smi replace the drm folder's.
    sources.nvidia_smi = fake_nvidia_smi(dir.path(), "RTX, 24564\\n", 0).string();
    facts = probe_hardware(sources, store);
    EXPECT_EQ(facts.gpus, (std::vector<GpuFacts>{{"RTX", "nvidia", 23.99}}));
    EXPECT_EQ(facts.backends, (std::vector<std::string>{"cpu", "cuda", "vulkan"}));

    // A tool that fails gives nothing, and the drm folder is read instead.
    sources.nvidia_smi = fake_nvidia_smi(dir.path(), "RTX, 24564\\n", 3).string();
    // The tool prints the same valid line as before but exits with 3, so the exit status decides
    // and not the output. The three cards are the drm entries with a nonzero memory size.
    EXPECT_EQ(probe_hardware(sources, store).gpus.size(), 3u);

    // Nothing readable at all: the empty facts, still complete.
    facts = probe_hardware({.os_release = dir / "none", .meminfo = dir / "none", .nvidia_smi = "", .drm_root = dir / "none"},
                           store);
    EXPECT_EQ(facts.os_version, std::nullopt);
    EXPECT_EQ(facts.ram_total_gb, 0.0);
    EXPECT_TRUE(facts.gpus.empty());
    EXPECT_EQ(facts.backends, std::vector<std::string>{"cpu"});
}

TEST(Hardware, ProcessorFeaturesInTheirFixedOrder) {
    const auto facts = model_store_probe_hardware(fs::temp_directory_path());
    const std::vector<std::string> order = {"sse4_2", "avx", "avx2", "fma", "avx512f"};
    std::size_t next = 0;
    for (const std::string& feature : facts.cpu_features) {
        // Each search starts after the previous match, so a feature that is repeated or out of
        // order is not found. With "avx" then "fma", next goes from 0 to 2 and then 4; a second
        // "avx" would be sought from index 2 on and fail.
        const auto at = std::find(order.begin() + static_cast<std::ptrdiff_t>(next), order.end(), feature);
        ASSERT_NE(at, order.end()) << feature;
        next = static_cast<std::size_t>(at - order.begin()) + 1;
    }
    EXPECT_GE(facts.cpu_cores, 1u);
    EXPECT_GT(facts.ram_total_gb, 0.0);  // this machine's /proc/meminfo
}

}  // namespace
