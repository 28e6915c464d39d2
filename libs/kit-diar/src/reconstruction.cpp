/*
 * Merges the overlapping per-window activity of local speakers into one timeline of segments with
 * global speaker numbers. Every window frame is added to a cell of a common time grid, which
 * gathers a score per speaker, the summed activity and the number of frames that landed there.
 * Each cell's average activity then decides how many speakers talk, and the scores decide which
 * ones. Runs of active cells become raw segments, and a last pass joins, drops and trims them so
 * that the result is ordered by start.
 */
#include "kit-diar/reconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include <kit-text/numbers.hpp>

namespace kit::diar {
namespace {

// Float to unsigned as a saturating cast: NaN and negatives give 0.
std::size_t to_index(double value) { return kit::text::saturating_u64(value); }

// The larger of two ends, ignoring a NaN one.
float larger_end(float a, float b) {
    // std::max would let a NaN through depending on argument order, so it is filtered first; two
    // NaN ends still give NaN.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

// The stable sort keeps segments with equal starts in the order they were emitted, which makes the
// later trimming repeatable.
void sort_by_start(std::vector<RawSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const RawSegment& x, const RawSegment& y) { return x.start < y.start; });
}

}  // namespace

// Rounds to the nearest whole number and sends exact halves to the even neighbour: 0.5 gives 0,
// 1.5 gives 2 and 2.5 gives 2. Unlike std::nearbyint it does not depend on the current rounding
// mode. NaN and infinities are returned unchanged.
double round_half_even(double value) {
    if (!std::isfinite(value)) return value;
    const double floor_value = std::floor(value);
    const double fraction = value - floor_value;
    if (fraction < 0.5) return floor_value;
    if (fraction > 0.5) return floor_value + 1.0;
    return std::fmod(floor_value, 2.0) == 0.0 ? floor_value : floor_value + 1.0;
}

// Returns no segments for input without windows or frames, or with a step that is not positive and
// finite, since the step is a divisor below.
std::vector<RawSegment> reconstruct_segments(const ReconstructionInput& input) {
    std::vector<RawSegment> segments;
    const double step = input.frame_step;
    const std::size_t frames = input.frames_per_window;
    if (input.windows.empty() || frames == 0 || !(step > 0.0) || !std::isfinite(step)) return segments;

    // One score column exists even without centroids, so the arrays are never empty. Local
    // speakers are capped at three, the width of an activity entry.
    const std::size_t k_count = std::max<std::size_t>(input.centroids.size(), 1);
    const std::size_t locals = std::min<std::size_t>(input.local_speakers, 3);

    // Grid.
    double duration = 0.0;
    for (const SegmentationWindow& w : input.windows) {
        const double end = w.start + static_cast<double>(frames) * step;
        if (end > duration) duration = end;
    }
    // A non-finite duration cannot come from real windows; it would ask for an
    // unbounded grid.
    if (!std::isfinite(duration)) return segments;
    // The grid covers the latest window end, rounded up. With a step of 0.5, four frames and a
    // start of 1.2, the end is 3.2 and 3.2 / 0.5 = 6.4 gives 7 cells.
    const std::size_t t_count = std::max<std::size_t>(to_index(std::ceil(duration / step)), 1);

    std::vector<double> score(t_count * k_count, 0.0);
    std::vector<double> total(t_count, 0.0);
    std::vector<double> coverage(t_count, 0.0);
    std::vector<float> act(k_count);
    for (std::size_t w = 0; w < input.windows.size(); ++w) {
        const SegmentationWindow& window = input.windows[w];
        // A window without an assignment row still counts towards total and coverage, but gives no
        // speaker a score.
        const WindowAssignment* row = w < input.assignment.size() ? &input.assignment[w] : nullptr;
        for (std::size_t f = 0; f < window.activity.size(); ++f) {
            const std::array<float, 3>& a = window.activity[f];
            // Finds the grid cell nearest to the frame's time. With a step of 0.5 and a window
            // start of 1.2, frame 3 lies at 2.7, and 2.7 / 0.5 = 5.4 rounds to cell 5. The clamp
            // on the next line keeps late frames inside the grid.
            const double position = std::round((static_cast<double>(f) * step + window.start) / step);
            const std::size_t g = std::min(to_index(position), t_count - 1);
            std::fill(act.begin(), act.end(), 0.0F);
            for (std::size_t l = 0; row != nullptr && l < locals && l < row->size(); ++l) {
                const std::optional<std::size_t>& k = (*row)[l];
                // When two local speakers map to the same global one, the larger activity counts
                // rather than the sum, so a split voice is not scored twice.
                if (k && *k < k_count && a[l] > act[*k]) act[*k] = a[l];
            }
            total[g] += static_cast<double>(a[0]) + static_cast<double>(a[1]) + static_cast<double>(a[2]);
            coverage[g] += 1.0;
            for (std::size_t k = 0; k < k_count; ++k) {
                if (act[k] > 0.0F) score[g * k_count + k] += static_cast<double>(act[k]);
            }
        }
    }

    // Frame decisions and raw segments.
    const std::size_t most = std::min(k_count, locals);
    // Maps a speaker to the start and end of the segment still running. The ordered map makes
    // segments closing in the same cell come out by speaker number.
    std::map<std::size_t, std::pair<double, double>> open;
    std::vector<std::size_t> order(k_count);
    std::vector<bool> active(k_count);
    auto narrowed_voice_print = [&](std::size_t speaker) {
        if (speaker < input.centroids.size()) {
            const std::vector<double>& c = input.centroids[speaker];
            return std::vector<float>(c.begin(), c.end());
        }
        // A speaker number beyond the centroids gets zeros of the usual length, or an empty print
        // when there are no centroids.
        return std::vector<float>(input.centroids.empty() ? 0 : input.centroids.front().size(), 0.0F);
    };
    auto emit = [&](std::size_t speaker, double start, double end) {
        segments.push_back(
            {speaker, static_cast<float>(start), static_cast<float>(end), narrowed_voice_print(speaker)});
    };
    for (std::size_t g = 0; g < t_count; ++g) {
        const double t = static_cast<double>(g) * step;
        std::size_t n = 0;
        // The average counts all local speakers, assigned or not. Two frames with sums of 1 and 2
        // average 1.5, which rounds to 2 speakers; sums of 0 and 1 average 0.5, which rounds to
        // none.
        if (coverage[g] > 0.0) n = std::min(to_index(round_half_even(total[g] / coverage[g])), most);
        std::fill(active.begin(), active.end(), false);
        if (n > 0) {
            std::iota(order.begin(), order.end(), std::size_t{0});
            const double* frame_score = score.data() + g * k_count;
            // Highest score first; the stable sort gives ties to the lower speaker number.
            std::stable_sort(order.begin(), order.end(),
                             [frame_score](std::size_t x, std::size_t y) { return frame_score[x] > frame_score[y]; });
            for (std::size_t i = 0; i < n; ++i) active[order[i]] = true;
        }
        // Segments whose speaker fell silent are closed before new ones open, ending at the start
        // of this cell. The iterator moves on through erase, since the erased one is no longer
        // valid.
        for (auto it = open.begin(); it != open.end();) {
            if (active[it->first]) {
                ++it;
                continue;
            }
            if (it->second.first < t) emit(it->first, it->second.first, t);
            it = open.erase(it);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t speaker = order[i];
            auto it = open.find(speaker);
            if (it != open.end()) {
                it->second.second = t + step;
            } else {
                open.emplace(speaker, std::pair{t, t + step});
            }
        }
    }
    // Speakers still talking in the last cell were never closed by the loop, so they are emitted
    // here.
    for (const auto& [speaker, span] : open) {
        if (span.first < span.second) emit(speaker, span.first, span.second);
    }

    // Clean-up: bridge short gaps, drop short pieces, cut overlaps.
    sort_by_start(segments);
    std::vector<RawSegment> bridged;
    bridged.reserve(segments.size());
    for (RawSegment& next : segments) {
        if (!bridged.empty()) {
            RawSegment& current = bridged.back();
            // Only neighbours in start order are joined, so a segment of another speaker between
            // two pieces keeps them apart. A negative gap, from overlapping pieces, also passes
            // the test.
            if (next.speaker == current.speaker &&
                static_cast<double>(next.start) - static_cast<double>(current.end) <= kBridgedGapSeconds) {
                current.end = larger_end(current.end, next.end);
                continue;
            }
        }
        bridged.push_back(std::move(next));
    }
    sort_by_start(bridged);

    std::vector<RawSegment> result;
    result.reserve(bridged.size());
    for (RawSegment& segment : bridged) {
        if (segment.end - segment.start < kShortestSegmentSeconds) continue;
        // In an overlap the earlier segment keeps the shared time: 0 to 5 followed by 4 to 9
        // leaves 5 to 9 for the second. The length is tested again because trimming may leave too
        // little.
        if (!result.empty() && segment.start < result.back().end) {
            segment.start = result.back().end;
            if (!(segment.end > segment.start) || segment.end - segment.start < kShortestSegmentSeconds) continue;
        }
        result.push_back(std::move(segment));
    }
    return result;
}

}  // namespace kit::diar
