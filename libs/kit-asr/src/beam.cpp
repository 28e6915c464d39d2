/*
 * Searches one chunk's encoder frames for the best-scoring token sequence whose words stay within
 * a lexicon. Each round takes the hypotheses at the earliest frame, runs the decoder-joint on them
 * and turns each into a few token children and one blank successor. Equal results are merged,
 * those past the last frame move to the finished list, and both lists are sorted and cut. The
 * rounds end when no active hypothesis is left or all of them have fallen too far behind the best
 * finished one. The best finished hypothesis that does not end inside an incomplete word is the
 * result.
 */
#include "kit-asr/beam.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace kit::asr {

namespace {

// Maps a double onto a signed integer whose order is the IEEE total order.
int64_t total_order_key(double v) {
    auto bits = std::bit_cast<int64_t>(v);
    // The bits of negative doubles grow with their magnitude, so the lower 63 are flipped: -2.0
    // then sorts below -1.0. NaN gets a fixed place too, which keeps the ordering strict as the
    // sorts require.
    if (bits < 0) bits ^= std::numeric_limits<int64_t>::max();
    return bits;
}

// Token ids at 4 bytes each, then the 8-byte frame: three tokens give 20 bytes. Scores, durations
// and token frames stay out, so paths that differ only in timing share a key.
std::string merge_key(const BeamHypothesis& h) {
    std::string key;
    key.resize(h.tokens.size() * sizeof(uint32_t) + sizeof(uint64_t));
    char* p = key.data();
    for (const auto& t : h.tokens) {
        std::memcpy(p, &t.token, sizeof(uint32_t));
        p += sizeof(uint32_t);
    }
    std::memcpy(p, &h.frame, sizeof(uint64_t));
    return key;
}

// Less means better: sorting with it puts the highest score at the front.
bool hypothesis_less(const BeamHypothesis& a, const BeamHypothesis& b) { return compare_hypotheses(a, b) < 0; }

}  // namespace

std::vector<size_t> top_k_indices(std::span<const double> values, size_t k) {
    std::vector<size_t> idx(values.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    const auto better = [&](size_t a, size_t b) {
        const int64_t ka = total_order_key(values[a]);
        const int64_t kb = total_order_key(values[b]);
        return ka != kb ? ka > kb : a < b;
    };
    // Ties go to the lower index: {-1, -0.5, -1} with k = 2 gives {1, 0}.
    if (k < idx.size()) {
        std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(), better);
        idx.resize(k);
    } else {
        std::sort(idx.begin(), idx.end(), better);
    }
    return idx;
}

// Ranks by higher score, then smaller token ids, then the shorter sequence, then the earlier
// frame. After merging no two active hypotheses share tokens and frame, so the cut to the beam
// width is deterministic.
std::weak_ordering compare_hypotheses(const BeamHypothesis& a, const BeamHypothesis& b) {
    const int64_t ka = total_order_key(a.score);
    const int64_t kb = total_order_key(b.score);
    if (ka != kb) return ka > kb ? std::weak_ordering::less : std::weak_ordering::greater;
    const size_t n = std::min(a.tokens.size(), b.tokens.size());
    for (size_t i = 0; i < n; ++i) {
        if (a.tokens[i].token != b.tokens[i].token) {
            return a.tokens[i].token < b.tokens[i].token ? std::weak_ordering::less : std::weak_ordering::greater;
        }
    }
    if (a.tokens.size() != b.tokens.size()) {
        return a.tokens.size() < b.tokens.size() ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    if (a.frame != b.frame) return a.frame < b.frame ? std::weak_ordering::less : std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

bool beam_should_stop(std::span<const BeamHypothesis> finished, std::span<const BeamHypothesis> active) {
    if (active.empty()) return true;
    if (finished.empty()) return false;
    // The finished list must be sorted best first. Every step adds a log probability, which does
    // not raise a score, so an active hypothesis below the threshold stays below it.
    const double threshold = finished.front().score - kBeamStopMargin;
    return std::all_of(active.begin(), active.end(), [&](const BeamHypothesis& h) { return h.score < threshold; });
}

std::expected<std::optional<BeamResult>, std::string> beam_search(
    size_t frame_count, uint32_t blank_id, const DecoderState& initial_state, std::string_view initial_pending,
    const BeamConstraints& constraints, JointNetwork& joint, std::span<const float> encoder_frames) {
    if (constraints.lexicon == nullptr) return std::unexpected(std::string("beam search without a lexicon"));
    // Dividing the held values avoids the overflow that multiplying frame_count could cause.
    if (frame_count > encoder_frames.size() / kEncoderWidth) {
        return std::unexpected(
            fmt::format("{} encoder frames expected, {} values held", frame_count, encoder_frames.size()));
    }
    const Lexicon& lexicon = *constraints.lexicon;
    const size_t v = static_cast<size_t>(blank_id) + 1;

    std::vector<BeamHypothesis> active;
    std::vector<BeamHypothesis> finished;
    {
        BeamHypothesis start;
        start.state = initial_state;
        start.pending_word = std::string(initial_pending);
        start.last_token = blank_id;
        // Without frames the loop never runs; the start hypothesis only has to pass the final word
        // test.
        if (frame_count == 0) {
            finished.push_back(std::move(start));
        } else {
            active.push_back(std::move(start));
        }
    }

    JointOutput out;
    std::vector<double> logp(v);
    while (!active.empty()) {
        // Only the hypotheses furthest behind are expanded. With frames 4, 4 and 6, the two at 4
        // are stepped and the one at 6 passes through as a candidate unchanged.
        uint64_t t = active.front().frame;
        for (const auto& h : active) t = std::min(t, h.frame);

        std::vector<BeamHypothesis> candidates;
        std::vector<BeamHypothesis> frontier;
        for (auto& h : active) {
            if (h.frame == t) {
                frontier.push_back(std::move(h));
            } else {
                candidates.push_back(std::move(h));
            }
        }

        for (auto& h : frontier) {
            auto r = joint.step(encoder_frames.subspan(t * kEncoderWidth, kEncoderWidth), h.last_token, h.state, out);
            if (!r) return std::unexpected(r.error());
            if (out.logits.size() < v + kDurations) {
                return std::unexpected(
                    fmt::format("decoder-joint gave {} logits, expected {}", out.logits.size(), v + kDurations));
            }
            // Log softmax over the token values only; the duration values behind them are left
            // out. Subtracting the maximum keeps exp from overflowing: two logits of 1000 give a
            // sum of 2 and about -0.693 each.
            double m = -std::numeric_limits<double>::infinity();
            for (size_t i = 0; i < v; ++i) {
                const double x = out.logits[i];
                if (!std::isnan(x) && x > m) m = x;
            }
            double sum = 0.0;
            for (size_t i = 0; i < v; ++i) sum += std::exp(static_cast<double>(out.logits[i]) - m);
            const double z = m + std::log(sum);
            for (size_t i = 0; i < v; ++i) logp[i] = static_cast<double>(out.logits[i]) - z;

            // The duration is chosen greedily, the shortest on ties, and shared by all successors
            // of this step. It adds nothing to the score.
            size_t d = 0;
            for (size_t i = 1; i < kDurations; ++i) {
                if (out.logits[v + i] > out.logits[v + d]) d = i;
            }

            // Tokens of duration 0 stay on the frame, so their number is capped; at the cap only
            // the blank successor remains, and the search moves on.
            if (h.symbols_at_frame < kMaxSymbolsPerFrame) {
                size_t children = 0;
                // The mask and the lexicon filter only these top candidates, so a hypothesis may
                // get no child at all; its blank successor is still added.
                for (const size_t id : top_k_indices(logp, kBeamCandidates)) {
                    if (id == blank_id || id >= constraints.token_mask.size() || constraints.token_mask[id] != 1)
                        continue;
                    if (id >= constraints.lowercase_vocabulary.size()) continue;
                    auto pending = extend_pending_word(lexicon, h.pending_word, constraints.lowercase_vocabulary[id]);
                    if (!pending) continue;
                    BeamHypothesis child;
                    child.tokens = h.tokens;
                    child.tokens.push_back(
                        {static_cast<int64_t>(t), static_cast<int64_t>(d), static_cast<uint32_t>(id)});
                    child.score = h.score + logp[id];
                    child.state = out.state;
                    child.frame = t + d;
                    child.symbols_at_frame = d == 0 ? h.symbols_at_frame + 1 : 0;
                    child.last_token = static_cast<uint32_t>(id);
                    child.pending_word = std::move(*pending);
                    candidates.push_back(std::move(child));
                    if (++children == kBeamChildren) break;
                }
            }
            // A blank emits nothing, so the hypothesis keeps its old state, last token and pending
            // word; only the children take the new state. The move has to come after the children
            // have copied from h.
            BeamHypothesis blank = std::move(h);
            blank.score += logp[blank_id];
            // A blank advances by at least one frame, or the loop might not end: at frame 7,
            // duration 0 leads to 8 and duration 3 to 10.
            blank.frame = t + (d == 0 ? 1 : d);
            blank.symbols_at_frame = 0;
            candidates.push_back(std::move(blank));
        }

        // Merge equal token sequences at equal frames; the first of equal
        // scores stays.
        std::vector<BeamHypothesis> merged;
        // Maps a key to its index in merged. A better duplicate replaces the entry in place, so
        // indices stay valid; the scores are not summed.
        std::unordered_map<std::string, size_t> seen;
        merged.reserve(candidates.size());
        for (auto& c : candidates) {
            auto [it, fresh] = seen.try_emplace(merge_key(c), merged.size());
            if (fresh) {
                merged.push_back(std::move(c));
            } else if (c.score > merged[it->second].score) {
                merged[it->second] = std::move(c);
            }
        }

        active.clear();
        for (auto& h : merged) {
            // A duration can carry a hypothesis beyond the last frame, which counts as finished
            // too. Active ones stay below frame_count, so the frame lookup above stays in range.
            if (h.frame < frame_count) {
                active.push_back(std::move(h));
            } else {
                finished.push_back(std::move(h));
            }
        }
        std::stable_sort(active.begin(), active.end(), hypothesis_less);
        if (active.size() > kBeamWidth) active.resize(kBeamWidth);
        std::stable_sort(finished.begin(), finished.end(), hypothesis_less);
        if (finished.size() > kBeamFinishedKept) finished.resize(kBeamFinishedKept);

        if (beam_should_stop(finished, active)) break;
    }

    // The list is sorted best first, so the first hit is the best one with a complete last word.
    // If there is none, the result is an empty optional, not an error.
    for (auto& f : finished) {
        if (f.pending_word.empty() || lexicon_contains(lexicon, f.pending_word)) {
            return std::optional<BeamResult>(BeamResult{std::move(f.tokens), f.score});
        }
    }
    return std::optional<BeamResult>();
}

std::expected<std::optional<BeamResult>, std::string> beam_decode_chunk(
    uint32_t blank_id, JointNetwork& joint, const EncodedChunk& chunk, const Lexicon& lexicon,
    std::span<const std::string> lowercase_vocabulary, std::span<const uint8_t> token_mask) {
    // Holds only views and a pointer, which is enough because the search finishes within this
    // call. Token frames in the result count from the chunk's start.
    const BeamConstraints constraints{token_mask, &lexicon, lowercase_vocabulary};
    return beam_search(chunk.frame_count, blank_id, DecoderState{}, "", constraints, joint, chunk.frames);
}

}  // namespace kit::asr
