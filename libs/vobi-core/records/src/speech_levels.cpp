/*
 * Estimates from 16 kHz samples how many seconds hold speech, how loud it is and the highest peak.
 * It measures level and zero crossings per frame, derives a threshold from the quiet frames,
 * collects runs of voiced frames and discards them all when their levels hardly vary. Percentiles
 * need sorted values, so `rms` is sorted as a copy and keeps its time order for the run search.
 */
#include "vobi-core/records/speech_levels.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace vobi {
namespace {

constexpr std::size_t frame = 320;  // 20 ms at 16 kHz

// Index of a percentile in a sorted list of `count` (> 0) values.
std::size_t percentile_index(std::size_t count, double fraction) {
    return static_cast<std::size_t>(std::round(static_cast<double>(count - 1) * fraction));
}

// Ascending with NaN last: a total order, so damaged input cannot upset the
// sort.
bool ascending(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

}  // namespace

SpeechLevels detect_speech_spans(std::span<const float> x) {
    const std::size_t n = x.size();
    if (n < frame) return {};
    // Samples after the last whole frame count for the peak only.
    const std::size_t frames = n / frame;
    std::vector<float> rms(frames);
    std::vector<float> zcr(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::span<const float> s = x.subspan(f * frame, frame);
        float sum = 0.0f;
        for (const float v : s) sum += v;
        // Taking out the mean keeps a constant offset from raising the level and hiding zero
        // crossings.
        const float m = sum / 320.0f;
        float sq = 0.0f;
        for (const float v : s) {
            const float d = v - m;
            sq += d * d;
        }
        rms[f] = std::sqrt(sq / 320.0f);
        std::size_t crossings = 0;
        for (std::size_t i = 1; i < frame; ++i) {
            const bool a = (s[i - 1] - m) >= 0.0f;
            const bool b = (s[i] - m) >= 0.0f;
            if (a != b) ++crossings;
        }
        zcr[f] = static_cast<float>(crossings) / 320.0f;
    }

    std::vector<float> sorted = rms;
    std::sort(sorted.begin(), sorted.end(), ascending);
    const float floor_value = sorted[percentile_index(frames, 0.1)];
    // Speech must lie 15 dB above the 10th percentile: a floor of 0.001 is -60 dB and gives -45.
    // Zero has no logarithm and gets a fixed threshold.
    const float threshold = floor_value <= 0.0f ? -70.0f : std::max(20.0f * std::log10(floor_value), -85.0f) + 15.0f;

    auto voiced = [&](std::size_t f) {
        // Negated so that NaN fails as well as zero.
        if (!(rms[f] > 0.0f)) return false;
        const float d = 20.0f * std::log10(rms[f]);
        return d > -70.0f && zcr[f] < 0.3f && d >= threshold;
    };

    std::vector<float> v;
    std::size_t run_start = 0;
    std::size_t run = 0;
    auto close_run = [&] {
        // Six frames are 120 ms; shorter runs are dropped.
        if (run >= 6)
            v.insert(v.end(), rms.begin() + static_cast<std::ptrdiff_t>(run_start),
                     rms.begin() + static_cast<std::ptrdiff_t>(run_start + run));
        run = 0;
    };
    for (std::size_t f = 0; f < frames; ++f) {
        if (voiced(f)) {
            if (run == 0) run_start = f;
            ++run;
        } else {
            close_run();
        }
    }
    // Closes a run that reaches the last frame.
    close_run();

    std::sort(v.begin(), v.end(), ascending);
    std::size_t counted = 0;
    if (!v.empty()) {
        const std::size_t j = v.size();
        // Speech rises and falls, a steady hum does not: without a factor above 1.4, about 3 dB,
        // nothing counts.
        if (v[percentile_index(j, 0.9)] > v[percentile_index(j, 0.1)] * 1.4f) counted = j;
    }

    float peak = 0.0f;
    for (const float s : x) {
        if (std::isnan(s)) continue;
        peak = std::max(peak, std::fabs(s));
    }
    SpeechLevels out;
    out.voiced_seconds = static_cast<double>(counted * 320) / 16000.0;
    out.voiced_level = counted > 0 ? v[percentile_index(v.size(), 0.95)] : 0.0f;
    out.peak = peak;
    return out;
}

}  // namespace vobi
