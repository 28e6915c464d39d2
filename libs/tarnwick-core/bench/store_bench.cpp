// How fast the store hashes model files and checks large manifests.
#include <tarnwick-core/blobs.hpp>
#include <tarnwick-core/checks.hpp>

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

namespace {

void BM_HashFile(benchmark::State& state) {
    testkit::TempDir dir;
    // The argument is in MiB: 64 shifted left by 20 gives 67,108,864 bytes. The file is written
    // before the loop, so that work is not timed.
    const std::string body(static_cast<std::size_t>(state.range(0)) << 20, 'x');
    testkit::write_file(dir / "f", body);
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::hash_file_sha256(dir / "f"));
    // The total over all iterations, from which the library works out bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_HashFile)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_CheckManifest(benchmark::State& state) {
    tarnwick::ModelSpec spec;
    spec.slug = "org/model";
    spec.revision = "0123456789ab";
    for (int i = 1; i <= state.range(0); ++i) {
        // The entries only describe files: a zero-padded name such as
        // "model-00001-of-10000.safetensors", a digest of 64 hex characters and a size of 1 GiB.
        // None is created on disk.
        spec.files.push_back({fmt::format("model-{:05}-of-{:05}.safetensors", i, state.range(0)), std::string(64, 'a'),
                              std::nullopt, 1u << 30});
    }
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::check_manifest(spec));
}
BENCHMARK(BM_CheckManifest)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
