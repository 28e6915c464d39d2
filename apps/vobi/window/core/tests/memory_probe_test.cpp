// The memory probe against a fake drm folder and fake nvidia-smi programs
// first on PATH.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cmath>
#include <latch>
#include <limits>
#include <thread>

#include "../src/memory_probe_detail.hpp"
#include "vobi-window/desktop.hpp"
#include "vobi-window/memory_probe.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;

namespace {

// The probe's pure parsers are checked first on tables of text and numbers, then the whole probe
// runs on a fake machine. The largest card any source reports is the graphics memory, while main
// memory comes from a callback, with the store as its fallback. A fake machine is built anew for
// each case, since its folder and PATH would otherwise carry a script into the next one. The last
// tests cover the cell that keeps the first result for later readers, and the process-wide pair of
// the real machine.
constexpr std::uint64_t gib = 1024ull * 1024 * 1024;
// The expected result where a size in bytes would pass 64 bits: the conversions stop at this value
// rather than wrap round to a small one.
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// A drm folder whose entries hold these texts as their graphics memory; an
// entry without text has no device file at all.
void make_drm(const fs::path& root, const std::vector<std::pair<std::string, std::optional<std::string>>>& cards) {
    // Made even for an empty list, so that "no cards" tests an empty folder and not a missing one.
    fs::create_directories(root);
    for (const auto& [name, text] : cards) {
        // Entries are links into the device tree, as the kernel makes them.
        const fs::path real = root / ".devices" / name;
        // The device folder exists even for an entry without text, so such an entry lacks just the
        // memory file.
        fs::create_directories(real / "device");
        if (text) testkit::write_file(real / "device" / "mem_info_vram_total", *text);
        // The real folders sit in .devices under the same root, so the probe meets that entry too
        // and has to pass over it, as it has no memory file directly below it.
        fs::create_directory_symlink(real, root / name);
    }
}

// An executable script called nvidia-smi in `folder`.
fs::path fake_nvidia_smi(const fs::path& folder, std::string_view body) {
    fs::create_directories(folder);
    const fs::path path = folder / "nvidia-smi";
    // Any other argument list than the one the probe must use fails.
    testkit::write_file(path,
                        "#!/bin/sh\n"
                        "[ $# -eq 2 ] && [ \"$1\" = --query-gpu=memory.total ] && "
                        "[ \"$2\" = --format=csv,noheader,nounits ] || exit 3\n" +
                            std::string(body));
    // Without the execute bit a PATH search would not run the script.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(MemoryProbe, TheLargestCardOfTheDrmFolderCounts) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::optional<std::string>>> cards;
        std::uint64_t bytes;
    };
    // The skipped texts must not win by accident: "-5" wrapped to unsigned, or the 23-digit number
    // held at the 64-bit limit, would beat 1024. That 1024 comes from renderD128, so an entry
    // counts whether or not its name starts with card.
    const std::vector<Case> cases = {
        {"two cards: the larger, not the sum", {{"card0", "8589934592\n"}, {"card1", "17179869184\n"}}, 16 * gib},
        {"trimmed, one plus", {{"card0", "  +4096\t\n"}}, 4096},
        {"entries without the file or a number skipped",
         {{"card0-DP-1", std::nullopt},
          {"card1", "lots"},
          {"card2", "-5"},
          {"card3", ""},
          {"card4", "++7"},
          {"card5", "99999999999999999999999"},
          {"renderD128", "1024"}},
         1024},
        {"no cards", {}, 0},
    };
    for (const Case& c : cases) {
        testkit::TempDir dir;
        make_drm(dir / "drm", c.cards);
        EXPECT_EQ(detail::largest_drm_vram(dir / "drm"), c.bytes) << c.name;
    }
    testkit::TempDir dir;
    // A missing folder gives zero, the same answer as an empty one, and throws nothing.
    EXPECT_EQ(detail::largest_drm_vram(dir / "missing"), 0u);
}

TEST(MemoryProbe, NvidiaSmiLinesAreMebibytes) {
    struct Case {
        std::string output;
        std::uint64_t bytes;
    };
    // Lines without a number are skipped one by one and the largest of the rest counts, with or
    // without a final newline. 17592186044415 is 2^44 - 1, and times 2^20 it still fits in 64
    // bits; one more gives 2^64 and is held at the limit.
    const Case cases[] = {
        {"24576\n", 25769803776u},
        {"8192\n24576\n12288", 24 * gib},
        {" 100 \r\n", 100u * 1024 * 1024},
        {"[N/A]\n\n6144\n", 6 * gib},
        {"17592186044415\n", 17592186044415u * 1048576u},
        {"17592186044416\n", most},
        {"\xff\xfe\n2048\n", 2 * gib},
        {"", 0},
        {"memory.total [MiB]\n", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::largest_nvidia_smi_vram(c.output), c.bytes) << c.output;
}

TEST(MemoryProbe, StoreGibibytesBecomeBytes) {
    struct Case {
        double gib;
        std::uint64_t bytes;
    };
    // 17179869183 is 2^34 - 1, so its product with 2^30 still fits, while 2^34 reaches 2^64. The
    // limit has to be tested before the conversion, because turning a double that is out of range,
    // or NaN, into an integer is undefined in C++.
    const Case cases[] = {
        {16, 16 * gib},
        {1.5, 1610612736u},
        {0, 0},
        {-2, 0},
        {std::nan(""), 0},
        {17179869183.0, 17179869183u * gib},
        {17179869184.0, most},  // 2^64 bytes
        {std::numeric_limits<double>::infinity(), most},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::gib_to_bytes(c.gib), c.bytes) << c.gib;
}

// A machine with 32 GiB of main memory and one 16 GiB card, which each test then varies. The env
// member is declared after dir and so is destroyed before the folder PATH points into.
struct Machine {
    testkit::TempDir dir;
    testkit::ScopedEnv env;
    MemoryProbeSources sources;
    Machine() {
        // 17179869184 bytes are 16 GiB, the least graphics memory that the tests on this machine
        // expect, whatever the other sources say.
        make_drm(dir / "drm", {{"card0", "17179869184\n"}});
        sources.drm_root = dir / "drm";
        sources.main_memory = [] { return 32 * gib; };
        // The fake tools come first; the shell they need stays reachable.
        env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    }
};

TEST(MemoryProbe, GraphicsMemoryIsTheLargestOfDrmAndNvidiaSmi) {
    struct Case {
        std::string name;
        std::optional<std::string> script;  // none: no nvidia-smi at all
        std::uint64_t vram;
    };
    // The failing script prints 65536 MiB, which is 64 GiB and would win if it were read. The
    // expected 16 GiB shows that a non-zero exit discards the output.
    const Case cases[] = {
        {"nvidia-smi larger", "echo 24576\n", 24 * gib},
        {"nvidia-smi smaller", "echo 8192\n", 16 * gib},
        {"no nvidia-smi", std::nullopt, 16 * gib},
        {"nvidia-smi failing", "echo 65536; exit 9\n", 16 * gib},
    };
    for (const Case& c : cases) {
        Machine m;
        if (c.script) fake_nvidia_smi(m.dir / "bin", *c.script);
        EXPECT_EQ(probe_machine_memory(m.sources), (MachineMemory{32 * gib, c.vram})) << c.name;
    }
}

TEST(MemoryProbe, AHungNvidiaSmiIsCutOffAtItsLimit) {
    Machine m;
    // The size is printed before the hang, so the test also shows that output from a run cut off
    // is not used. With exec the sleep takes the shell's place, so ending that one process leaves
    // no child holding the output open.
    fake_nvidia_smi(m.dir / "bin", "echo 65536\nexec sleep 600\n");
    m.sources.nvidia_smi_limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_machine_memory(m.sources), (MachineMemory{32 * gib, 16 * gib}));
    // Thirty seconds leave a busy machine plenty of room beyond the 300 ms limit, yet stay far
    // below the 600 seconds of the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(MemoryProbe, TheStoreIsAskedOnlyWhenMainMemoryIsUnknown) {
    struct Case {
        std::uint64_t meminfo;
        StoreHardwareFacts facts;
        MachineMemory memory;
        int asked;
    };
    // In the first row 15.5 GiB becomes 15 GiB and a half, and the store's 20 GiB card beats the
    // 16 GiB one. In the second, -1 counts as unknown and the 2 GiB card loses. In the third, main
    // memory is known, so even the store's 48 GiB card is left out.
    const Case cases[] = {
        {0, {15.5, {4, 20}}, {15 * gib + gib / 2, 20 * gib}, 1},
        {0, {-1, {2}}, {0, 16 * gib}, 1},
        {8 * gib, {64, {48}}, {8 * gib, 16 * gib}, 0},
    };
    for (const Case& c : cases) {
        Machine m;
        int asked = 0;
        m.sources.main_memory = [&] { return c.meminfo; };
        m.sources.store_hardware = [&]() -> std::optional<StoreHardwareFacts> {
            ++asked;
            return c.facts;
        };
        EXPECT_EQ(probe_machine_memory(m.sources), c.memory) << c.meminfo;
        EXPECT_EQ(asked, c.asked);
    }
    // With no store callback set here, unknown main memory stays 0 and the drm card is still
    // reported.
    Machine m;
    m.sources.main_memory = [] { return std::uint64_t{0}; };
    EXPECT_EQ(probe_machine_memory(m.sources), (MachineMemory{0, 16 * gib}));
}

TEST(MemoryProbe, TheFirstReadersOnSeveralThreadsRunTheProbeOnce) {
    Machine m;
    const fs::path runs = m.dir / "runs";
    // Each run of the script appends one line to the file, which makes the file a count of the
    // probes.
    fake_nvidia_smi(m.dir / "bin", "echo run >> '" + runs.string() + "'\necho 24576\n");
    MachineMemoryCell cell(m.sources);
    constexpr int readers = 8;
    std::latch start(readers);
    // Sized before the threads start, so that each writes its own element and nothing moves under
    // them.
    std::vector<MachineMemory> seen(readers);
    {
        // The threads join when this block ends, so the results are read after the last write.
        std::vector<std::jthread> threads;
        for (int k = 0; k < readers; ++k) {
            threads.emplace_back([&, k] {
                // No reader goes on until all eight have arrived, which makes their first reads
                // overlap as far as possible.
                start.arrive_and_wait();
                seen[k] = cell.get();
            });
        }
    }
    for (const MachineMemory& memory : seen) EXPECT_EQ(memory, (MachineMemory{32 * gib, 24 * gib}));
    // Later reads are the kept pair, whatever the machine says now.
    fake_nvidia_smi(m.dir / "bin", "echo run >> '" + runs.string() + "'\necho 99999\n");
    // A second probe would give 99999 MiB and so a different pair.
    EXPECT_EQ(cell.get(), (MachineMemory{32 * gib, 24 * gib}));
    EXPECT_EQ(testkit::read_file(runs), "run\n");
}

TEST(MemoryProbe, TheProcessWidePairReadsThisMachine) {
    // These are the real values of the machine running the test, so they can be compared with each
    // other but not with fixed numbers.
    const MachineMemory first = gpu_vram_total();
    EXPECT_EQ(first.ram, total_ram());
    EXPECT_EQ(gpu_vram_total(), first);
}

}  // namespace
