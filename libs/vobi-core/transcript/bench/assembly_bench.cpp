// Turn assembly of a two-hour call: 20,000 words (16,000 on the others track
// from 6 voices, 4,000 on the microphone of which half are echo), both
// diarizers' segments, 192-value embeddings every 2 s, and echo analysis over
// two 2-hour tracks. Reports the peak resident memory of the process so far.
#include <sys/resource.h>

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "vobi-core/transcript/assembly.hpp"

namespace {

using namespace vobi;

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark that never
// falls, so a later benchmark's figure includes the peaks of earlier ones and of building the
// input.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Call {
    std::vector<float> others;
    std::vector<float> mic;
    AssemblyInput input;
};

// Deterministic pseudo-random numbers in [0, 1).
struct Lcg {
    // The fixed seed makes every generated call identical, so runs can be compared.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    double next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits divided by 2^53 fit a double exactly, so the result stays below 1.
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

Call two_hour_call() {
    constexpr double seconds = 7200.0;
    // 7200 s at 16 kHz is 115,200,000 samples, about 439 MiB of floats per track.
    constexpr std::size_t samples = static_cast<std::size_t>(seconds * 16000);
    constexpr int voices = 6;
    Call call;
    call.others.assign(samples, 0.0f);
    call.mic.assign(samples, 0.0f);
    // All draws come from this one generator, so adding or moving a draw changes everything
    // generated after it.
    Lcg rng;

    // Others: alternating stretches of the six voices, about 0.45 s words.
    double t = 0.5;
    int voice = 0;
    std::vector<kit::diar::SpeakerSegment> streaming;
    std::vector<kit::diar::SpeakerSegment> clustering;
    std::vector<kit::asr::Word> mic_words;
    // The word count is checked only between stretches, so it can pass 16,000 slightly. The 20 s
    // margin keeps sample indexes inside the tracks: a stretch has at most 27 words of under 0.48
    // s with their gaps, about 13 s, and an answer with its pauses adds about 3 s.
    while (call.input.others_words.size() < 16000 && t < seconds - 20) {
        const double stretch_start = t;
        const int words = 8 + static_cast<int>(rng.next() * 20);
        const float gain = 0.05f + 0.05f * static_cast<float>(voice);
        for (int k = 0; k < words; ++k) {
            const double start = t;
            const double end = t + 0.2 + 0.2 * rng.next();
            for (auto s = static_cast<std::size_t>(start * 16000); s < static_cast<std::size_t>(end * 16000); ++s) {
                call.others[s] = gain * static_cast<float>(rng.next() * 2.0 - 1.0);
            }
            call.input.others_words.push_back({"word" + std::to_string(k % 50), start, end});
            // The microphone hears half the stretches again, 0.2 s later and quieter.
            if (voice % 2 == 0 && mic_words.size() < 2000)
                mic_words.push_back({"word" + std::to_string(k % 50), start + 0.2, end + 0.2});
            t = end + 0.03 + 0.05 * rng.next();
        }
        // Both diarizers get the same boundaries and differ only in naming: voice 0 is "n0" here
        // and "vS1" below.
        streaming.push_back({"n" + std::to_string(voice), stretch_start, t});
        clustering.push_back({"vS" + std::to_string(voice + 1), stretch_start, t});
        t += 0.5;
        // The user answers every third stretch.
        if (rng.next() < 0.34) {
            for (int k = 0; k < 6; ++k) {
                const double start = t;
                const double end = t + 0.3;
                for (auto s = static_cast<std::size_t>(start * 16000); s < static_cast<std::size_t>(end * 16000); ++s) {
                    call.mic[s] = 0.3f * static_cast<float>(rng.next() * 2.0 - 1.0);
                }
                mic_words.push_back({"mine", start, end});
                t = end + 0.1;
            }
            t += 0.5;
        }
        // The step is 1 to 3 modulo 6, so the same voice never gets two stretches in a row.
        voice = (voice + 1 + static_cast<int>(rng.next() * 3)) % voices;
    }
    // 3200 samples are 0.2 s, the same delay as the echoed words. This runs after the user's
    // speech is written, because that step assigns samples while this one adds to them. Starting
    // at 3200 keeps the index from going below zero.
    for (std::size_t s = 3200; s < samples; ++s) call.mic[s] += 0.2f * call.others[s - 3200];
    while (mic_words.size() < 4000)
        mic_words.push_back({"mine", seconds - 10 + 0.001 * static_cast<double>(mic_words.size()), seconds - 9});
    // Stable sorting puts the appended words in time order and keeps insertion order for equal
    // starts.
    std::stable_sort(mic_words.begin(), mic_words.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });

    ClusteringSegments c;
    c.segments = clustering;
    for (int v = 0; v < voices; ++v)
        c.voice_prints["vS" + std::to_string(v + 1)] = std::vector<float>(192, 0.1f * static_cast<float>(v));
    // The embeddings are random and unrelated to the voices; they give the averaging a realistic
    // amount of work, not meaningful prints.
    for (double s = 0; s + 2.0 < t; s += 2.0) {
        std::vector<float> e(192);
        for (float& x : e) x = static_cast<float>(rng.next());
        c.spans.push_back({std::move(e), s, s + 2.0});
    }
    // context_bound stays unset, so the assembly needs no service for merging surplus voices.
    call.input.streaming_segments = std::move(streaming);
    call.input.microphone_words = std::move(mic_words);
    call.input.clustering = std::move(c);
    return call;
}

// The call is built once, outside the timed loop. The null call context leaves the naming stage
// out of the measurement.
void BM_AssembleTwoHourCall(benchmark::State& state) {
    const Call call = two_hour_call();
    std::size_t turns = 0;
    for (auto _ : state) {
        const AssemblyOutput out = assemble_turns(call.input, call.others, std::span<const float>(call.mic), nullptr);
        // The count is copied out because the output is destroyed at the end of each iteration.
        turns = out.turns.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["turns"] = static_cast<double>(turns);
    state.counters["words"] = static_cast<double>(call.input.others_words.size() + call.input.microphone_words->size());
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
// The iteration count is fixed, so the library does not repeat this long run until its timing
// settles.
BENCHMARK(BM_AssembleTwoHourCall)->Unit(benchmark::kMillisecond)->Iterations(2);

// Uses only the two tracks; the words and segments are built but not read.
void BM_EchoLagTwoHourTracks(benchmark::State& state) {
    const Call call = two_hour_call();
    for (auto _ : state) benchmark::DoNotOptimize(estimate_echo_lag(call.mic, call.others));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_EchoLagTwoHourTracks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
