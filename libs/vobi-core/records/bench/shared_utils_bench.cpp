// The costs of the per-meeting helpers: the speech levels of a long track,
// the heard measure of a track file and one log line.

#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>

#include "vobi-core/records/call_tap.hpp"
#include "vobi-core/records/log.hpp"
#include "vobi-core/records/speech_levels.hpp"

namespace {

// A 180 Hz tone whose loudness swells and fades 0.7 times a second, so the detector meets both
// loud and quiet stretches.
std::vector<float> speech_like(std::size_t seconds) {
    // At 16,000 samples a second, 3600 seconds make 57.6 million floats, about 230 MB.
    std::vector<float> x(seconds * 16000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // Shifts the sine from -1..1 to 0..1, so the level drops to silence about every 1.43 s.
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 0.7 * t);
        x[i] = static_cast<float>(0.3 * envelope * std::sin(2 * std::numbers::pi * 180 * t));
    }
    return x;
}

void BM_DetectSpeechSpans(benchmark::State& state) {
    const auto x = speech_like(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vobi::detect_speech_spans(x));
    // Items are samples, which makes the one-minute and one-hour runs comparable.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(x.size()));
}
BENCHMARK(BM_DetectSpeechSpans)->Arg(60)->Arg(3600)->Unit(benchmark::kMillisecond);

void BM_MeasureHeardSeconds(benchmark::State& state) {
    testkit::TempDir dir;
    // 32,000 bytes a second make 19.2 million for 600 seconds. With all bytes equal, every 16-bit
    // sample is 0x1010 in either byte order.
    std::string bytes(static_cast<std::size_t>(state.range(0)) * 32000, '\x10');
    testkit::write_file(dir / "others.pcm", bytes);
    for (auto _ : state) benchmark::DoNotOptimize(vobi::measure_heard_seconds(dir / "others.pcm"));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_MeasureHeardSeconds)->Arg(600)->Unit(benchmark::kMillisecond);

void BM_AppendLogLine(benchmark::State& state) {
    testkit::TempDir dir;
    // Every pass logs to the same directory.
    for (auto _ : state) {
        vobi::append_log_line(dir.path(), "notes", {{"stopped", 1834}, {"output", "loopback"}});
    }
}
BENCHMARK(BM_AppendLogLine);

}  // namespace
