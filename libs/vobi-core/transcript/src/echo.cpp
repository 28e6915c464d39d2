/*
 * Decides which microphone words are really the other side's speech picked up again, and keeps the
 * rest. estimate_echo_lag compares the loudness contours of both tracks to find how far the
 * microphone runs behind, and filter_echo_words takes a lag in seconds to line up the two time
 * scales. Each word then gets a verdict from up to three tests: similar contour, louder others
 * track, and same word said nearby. keep_echo_word combines the verdict with the mode, after all
 * words are judged, because trust in the loudness test depends on the totals.
 */
#include "vobi-core/transcript/echo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kit-text/numbers.hpp"
#include "kit-text/text.hpp"
#include "vobi-core/records/small_utils.hpp"
#include "vobi-core/records/text_helpers.hpp"

namespace vobi {

namespace {

// With 160 samples to a frame this is 401 frames, so even the largest lag of 200 frames leaves the
// 201 pairs that min_lag_pairs asks for.
constexpr std::size_t min_lag_samples = 64160;
// Ten minutes at 16000 samples a second; later audio does not affect the estimate.
constexpr std::size_t max_lag_samples = 9'600'000;
// Lags are counted in frames of a hundredth of a second, so the search runs from -1 to +2 seconds.
constexpr int min_lag_frames = -100;
constexpr int max_lag_frames = 200;
constexpr std::size_t min_lag_pairs = 201;
constexpr float min_lag_likeness = 0.1f;
constexpr int shape_shifts = 36;
constexpr std::int64_t min_shape_frames = 10;
// A bound on one word's contour (an hour of frames): keeps a word with an
// absurd end from asking for unbounded memory.
constexpr std::int64_t max_shape_frames = 360'000;
constexpr double said_window_seconds = 1.0;
constexpr double sample_rate = 16000.0;

float frame_level(const float* frame) {
    float sum = 0.0f;
    for (std::int64_t k = 0; k < echo_frame_samples; ++k) sum += frame[k] * frame[k];
    // The small addend keeps the logarithm finite: an all-zero frame gives about -100 dB.
    return 10.0f * std::log10(sum / 160.0f + 1e-10f);
}

// Pearson correlation in float: 0 when either side does not vary.
float pearson(const float* a, const float* b, std::size_t count, float mean_a, float mean_b) {
    float sab = 0.0f;
    float saa = 0.0f;
    float sbb = 0.0f;
    for (std::size_t k = 0; k < count; ++k) {
        const float da = a[k] - mean_a;
        const float db = b[k] - mean_b;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    // Written as a negated comparison so that NaN also ends here and gives 0.
    if (!(saa > 0.0f) || !(sbb > 0.0f)) return 0.0f;
    return sab / std::sqrt(saa * sbb);
}

// The count must not be zero, or the division gives NaN; the callers here pass at least 10 values.
float mean_of(const float* values, std::size_t count) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < count; ++k) sum += values[k];
    return sum / static_cast<float>(count);
}

// Root mean square of samples [trunc(from * 16000), trunc(to * 16000)) clipped
// to the track; 0 for an empty range.
float rms(std::span<const float> track, double from, double to) {
    const std::int64_t begin = std::max<std::int64_t>(0, kit::text::saturating_i64(from * sample_rate));
    const std::int64_t end =
        std::min<std::int64_t>(kit::text::saturating_i64(to * sample_rate), static_cast<std::int64_t>(track.size()));
    if (begin >= end) return 0.0f;
    float sum = 0.0f;
    for (std::int64_t k = begin; k < end; ++k)
        sum += track[static_cast<std::size_t>(k)] * track[static_cast<std::size_t>(k)];
    return std::sqrt(sum / static_cast<float>(end - begin));
}

}  // namespace

// Returns exactly count levels whatever the position, so two contours of the same count can be
// compared pair by pair. Frames before the track, after it, or in its incomplete last frame get
// echo_outside_level_db.
std::vector<float> frame_levels_at(std::span<const float> track, std::int64_t first, std::size_t count) {
    std::vector<float> out;
    out.reserve(count);
    const auto size = static_cast<std::int64_t>(track.size());
    for (std::size_t i = 0; i < count; ++i) {
        std::int64_t frame = 0;
        // A frame number past the 64-bit range lies outside the track too.
        const bool overflow = __builtin_add_overflow(first, static_cast<std::int64_t>(i), &frame);
        const bool inside = !overflow && frame >= 0 && frame < size / echo_frame_samples;
        out.push_back(inside ? frame_level(track.data() + frame * echo_frame_samples) : echo_outside_level_db);
    }
    return out;
}

// Reads without a bounds check, so the track must hold all frames below end. estimate_echo_lag
// ensures this by dividing the shorter track's length by the frame size.
std::vector<float> frame_levels(std::span<const float> track, std::size_t first, std::size_t end) {
    std::vector<float> out;
    out.reserve(end > first ? end - first : 0);
    for (std::size_t frame = first; frame < end; ++frame) {
        out.push_back(frame_level(track.data() + frame * static_cast<std::size_t>(echo_frame_samples)));
    }
    return out;
}

EchoLag estimate_echo_lag(std::span<const float> microphone, std::span<const float> others) {
    const std::size_t n = std::min(microphone.size(), others.size());
    if (n < min_lag_samples) return {};
    const std::size_t frames = std::min(n, max_lag_samples) / static_cast<std::size_t>(echo_frame_samples);
    const std::vector<float> m = frame_levels(microphone, 0, frames);
    const std::vector<float> o = frame_levels(others, 0, frames);
    const auto f = static_cast<std::int64_t>(frames);

    float best = -1.0f;
    int best_lag = 0;
    for (int lag = min_lag_frames; lag <= max_lag_frames; ++lag) {
        // A positive lag means the microphone hears the sound later: at lag 30, microphone frame
        // 30 is paired with others frame 0. At lag -30, microphone frame 0 is paired with others
        // frame 30.
        const std::int64_t from = std::max<std::int64_t>(lag, 0);
        const std::int64_t to = std::min<std::int64_t>(f, f + lag);
        if (to - from < static_cast<std::int64_t>(min_lag_pairs)) continue;
        const auto count = static_cast<std::size_t>(to - from);
        const float* ms = m.data() + from;
        const float* os = o.data() + (from - lag);
        const float r = pearson(ms, os, count, mean_of(ms, count), mean_of(os, count));
        // The strict comparison keeps the smallest lag when several correlate equally well.
        if (r > best) {
            best = r;
            best_lag = lag;
        }
    }
    // Too weak a match reports no lag but still passes on its likeness, raised to 0 if negative.
    if (best < min_lag_likeness) return {0.0, std::max(best, 0.0f)};
    return {static_cast<double>(best_lag) / 100.0, best};
}

float shape_likeness(std::span<const float> microphone, std::span<const float> others, double start, double end) {
    // The window reaches 0.15 seconds past the word on both sides. A word from 2.0 to 2.5 seconds
    // starts near frame 185 and covers about 80 frames.
    const std::int64_t d = kit::text::saturating_i64((start - 0.15) * 100.0);
    std::int64_t e = kit::text::saturating_i64((end - start + 0.3) * 100.0);
    // The lower bound matters only for a word whose end lies more than 0.2 seconds before its
    // start; it keeps the count positive for the cast and for mean_of.
    e = std::clamp(e, min_shape_frames, max_shape_frames);
    const auto count = static_cast<std::size_t>(e);
    const std::vector<float> mic = frame_levels_at(microphone, d, count);
    const float mic_mean = mean_of(mic.data(), count);
    float best = 0.0f;
    // Each shift moves the others window one frame earlier, so an echo up to 0.35 seconds late can
    // match. The estimated lag is not used here.
    for (int i = 0; i < shape_shifts; ++i) {
        std::int64_t first = 0;
        if (__builtin_sub_overflow(d, static_cast<std::int64_t>(i), &first))
            first = std::numeric_limits<std::int64_t>::min();
        const std::vector<float> oth = frame_levels_at(others, first, count);
        const float r = pearson(mic.data(), oth.data(), count, mic_mean, mean_of(oth.data(), count));
        if (r > best) best = r;
    }
    return best;
}

// Makes spellings comparable: lower case, only clusters that begin with a letter or number, then
// NFD. "Don't," becomes "dont", and a word of punctuation alone gives an empty key.
std::string echo_word_key(std::string_view text) {
    const std::string lower = lowercase_chars(text);
    std::string kept;
    kept.reserve(lower.size());
    for (const std::string_view cluster : kit::text::graphemes(lower)) {
        const char32_t first = kit::text::decode_at(cluster, 0).code_point;
        if (kit::text::is_alphabetic(first) || kit::text::is_numeric(first)) kept.append(cluster);
    }
    return kit::text::nfd(kept);
}

bool keep_echo_word(const EchoVerdict& verdict, std::string_view base_mode, bool louder_trusted) {
    // A shape match drops the word whatever the base mode is.
    if (verdict.shape) return false;
    if (base_mode == "none" || base_mode == "shape") return true;
    if (base_mode == "text") return !verdict.said;
    if (base_mode == "energy") return !verdict.louder;
    // Reached by any mode not named above. Only here does loudness need louder_trusted; "energy"
    // acts on it directly.
    return !(verdict.said || (verdict.louder && louder_trusted));
}

EchoFilterResult filter_echo_words(const std::vector<kit::asr::Word>& microphone_words,
                                   std::span<const float> microphone, std::span<const float> others, double lag_seconds,
                                   const std::vector<kit::asr::Word>& others_words, const EchoOptions& options) {
    EchoFilterResult result;
    if (microphone_words.empty()) return result;
    const bool shape_on = options.mode.find("shape") != std::string::npos;
    // "text+shape" turns the shape test on and leaves "text" as the base mode, while plain "shape"
    // stays as it is and keeps whatever the shape test does not drop.
    const std::string base_mode = remove_all_occurrences(options.mode, "+shape");

    // The others words by start (those with a start that is not a number can
    // never be within the window), with their keys.
    struct OthersEntry {
        double start;
        std::string key;
    };
    std::vector<OthersEntry> table;
    table.reserve(others_words.size());
    for (const kit::asr::Word& w : others_words) {
        // Leaving out NaN also keeps the order valid for the sort and for the binary search below.
        if (!std::isnan(w.start)) table.push_back({w.start, echo_word_key(w.text)});
    }
    std::stable_sort(table.begin(), table.end(),
                     [](const OthersEntry& a, const OthersEntry& b) { return a.start < b.start; });

    std::vector<EchoVerdict> verdicts;
    verdicts.reserve(microphone_words.size());
    for (const kit::asr::Word& w : microphone_words) {
        EchoVerdict v;
        // Such a word is already decided, so it skips the other tests and stays out of the louder
        // counts. Its verdict is still stored, since verdicts are matched to words by index.
        if (shape_on && shape_likeness(microphone, others, w.start, w.end) >= options.shape_threshold) {
            v.shape = true;
            verdicts.push_back(v);
            continue;
        }
        // Subtracting the lag turns microphone time into others time.
        const float others_level = rms(others, w.start - lag_seconds, w.end - lag_seconds);
        const float mic_level = rms(microphone, w.start, w.end);
        v.louder = others_level > mic_level * options.louder_ratio;
        const std::string key = echo_word_key(w.text);
        if (!key.empty()) {
            const double shifted = w.start - lag_seconds;
            // A slightly wider window than the test itself, so rounding at
            // its edges cannot leave out a word the test would accept.
            auto it = std::partition_point(table.begin(), table.end(), [&](const OthersEntry& e) {
                return e.start < shifted - 2.0 * said_window_seconds;
            });
            for (; it != table.end() && it->start < shifted + 2.0 * said_window_seconds; ++it) {
                if (std::abs(it->start - shifted) < said_window_seconds && it->key == key) {
                    v.said = true;
                    break;
                }
            }
        }
        if (v.louder) ++result.louder;
        if (v.louder && v.said) ++result.louder_said;
        verdicts.push_back(v);
    }
    // Loudness is trusted when fewer than 10 words were louder, or when at least a quarter of
    // those were also said by the others. With 20 louder words, 5 said is enough and 4 is not.
    result.louder_trusted =
        result.louder < 10 || 0.25 * static_cast<double>(result.louder) <= static_cast<double>(result.louder_said);
    for (std::size_t i = 0; i < microphone_words.size(); ++i) {
        if (keep_echo_word(verdicts[i], base_mode, result.louder_trusted)) result.kept.push_back(microphone_words[i]);
    }
    return result;
}

}  // namespace vobi
