// Log-mel features and the streaming chunk loop over one hour of audio (on
// the generated band-following model), with time per hour of audio and the
// process's peak memory.
#include "kit-diar/mel_features.hpp"
#include "kit-diar/streaming.hpp"

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>

#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

namespace {

// 57,600,000 samples, one hour at 16 kHz.
constexpr std::size_t kHour = 16000 * 3600;

// Built on the first call and shared by both benchmarks, so it occupies about 230 MB of floats
// until the process ends and counts towards the peak memory they report. The fixed seed repeats
// the same noise on every run.
const std::vector<float>& hour_of_audio() {
    static const std::vector<float> audio = [] {
        std::vector<float> x(kHour);
        std::mt19937 gen(1);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = double(i) / 16000.0;
            // Integer division holds the pitch within each block of 48000 samples: sample 96000 (6
            // s) gives 2, so 400 Hz. The pitch climbs to 2100 Hz and starts again at 200 Hz after
            // a minute.
            const double hz = 200.0 + 100.0 * double((i / 48000) % 20);  // a new tone every 3 s
            x[i] = float(0.2 * std::sin(2.0 * std::numbers::pi * hz * t)) + noise(gen);
        }
        return x;
    }();
    return audio;
}

// The high-water mark of the whole process, which never falls: a benchmark that runs later also
// reports peaks left by earlier ones. Linux counts ru_maxrss in KiB, hence the division.
double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// The input lasts exactly one hour, so the seconds of a run need no scaling. Each call overwrites
// the counters.
void report(benchmark::State& state, double seconds_per_run) {
    state.counters["s_per_hour"] = seconds_per_run;
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

// Features chunk by chunk, as the loop computes them (no whole-track matrix).
void BM_FeaturesPerChunkOneHour(benchmark::State& state) {
    const auto& audio = hour_of_audio();
    const kit::diar::MelFrontEnd front;
    // One buffer serves every chunk, so no plan may be longer than kChunkFrames.
    std::vector<float> chunk(kit::diar::kChunkFrames * kit::diar::kMelBands);
    // (57,600,000 + 112) / 160 + 1 gives 360,001 frames.
    const std::size_t frames = kit::diar::streaming_frame_count(audio.size());
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& plan : kit::diar::plan_streaming_chunks(frames))
            front.frames(audio, plan.start, plan.length,
                         std::span<float>(chunk).first(plan.length * kit::diar::kMelBands));
        benchmark::DoNotOptimize(chunk.data());
        report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_FeaturesPerChunkOneHour)->Unit(benchmark::kSecond)->Iterations(1);

void BM_StreamingLoopOneHour(benchmark::State& state) {
    // Audio and model are prepared before the loop, which keeps their cost out of s_per_hour.
    const auto& audio = hour_of_audio();
    testkit::TempDir dir;
    std::filesystem::copy_file(testkit::test_models_dir() / "diar-streaming.onnx",
                               dir / kit::diar::kStreamingModelFloat);
    testkit::write_file(dir / kit::diar::kSilenceEmbeddingFile, std::string(kit::diar::kSilenceEmbeddingBytes, '\0'));
    auto model = kit::diar::load_streaming_model(dir.path(), std::nullopt);
    if (!model) {
        state.SkipWithError(kit::diar::diarization_error_text(model.error()).c_str());
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto segments = kit::diar::run_streaming_diarizer(*model, audio);
        if (!segments) {
            state.SkipWithError(kit::diar::diarization_error_text(segments.error()).c_str());
            return;
        }
        state.counters["segments"] = double(segments->size());
        report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_StreamingLoopOneHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
