/*
 * Shrinks a run of speaker frames to a cache of fixed size that keeps the most telling frames of
 * each speaker. Frames are first scored per speaker, unusable ones are ruled out with minus
 * infinity, and the best of each speaker are boosted so that none is crowded out easily. The
 * compression then ranks all speaker and frame pairs together, takes the top ones and writes them
 * grouped by speaker in frame order, with silence in the remaining slots.
 */
#include "kit-diar/speaker_cache.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace kit::diar {
namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kFloor = 0.25f;
constexpr float kSpeech = 0.5f;
constexpr std::size_t kPositiveLimit = 16;
constexpr float kRecentBonus = 0.05f;
constexpr std::size_t kStrongBoostFrames = 24;
constexpr std::size_t kWeakBoostFrames = 48;
// Stands for an empty slot and must exceed every real flat index, so that sorting puts such slots
// last.
constexpr std::size_t kPlaceholder = 99999;
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();
constexpr float kPlusInf = std::numeric_limits<float>::infinity();

// The floor keeps the logarithm finite: probabilities of 0.25 or less all give about -1.386.
float floored_log(float p) { return std::log(std::max(p, kFloor)); }

}  // namespace

// Scores are high when a speaker talks alone. With one speaker at 0.9 and the rest at 0, the score
// is -0.105 + 1.386 - 1.386 + 0.693 = 0.588; with a second speaker at 0.9 it falls to about
// -0.799. The result holds n rows of kSpeakers values.
std::vector<float> speaker_cache_scores(std::span<const float> probabilities, std::size_t n) {
    std::vector<float> scores(n * kSpeakers);
    for (std::size_t f = 0; f < n; ++f) {
        const float* p = probabilities.data() + f * kSpeakers;
        float others = 0.0f;
        for (std::size_t s = 0; s < kSpeakers; ++s) others += floored_log(1.0f - p[s]);
        for (std::size_t s = 0; s < kSpeakers; ++s)
            scores[f * kSpeakers + s] = floored_log(p[s]) - floored_log(1.0f - p[s]) + others + kLn2;
    }

    // Counted over all frames before any score is changed, since the masking below needs each
    // speaker's full count.
    std::array<std::size_t, kSpeakers> positive{};
    for (std::size_t f = 0; f < n; ++f)
        for (std::size_t s = 0; s < kSpeakers; ++s)
            if (probabilities[f * kSpeakers + s] > kSpeech && scores[f * kSpeakers + s] > 0.0f) ++positive[s];

    for (std::size_t f = 0; f < n; ++f) {
        for (std::size_t s = 0; s < kSpeakers; ++s) {
            float& score = scores[f * kSpeakers + s];
            const float p = probabilities[f * kSpeakers + s];
            // A probability that is not a number never counts as speech; a
            // score that is not a number (from an infinite probability) is
            // unusable too, so the selection below sees a total order.
            if (!(p > kSpeech) || std::isnan(score)) {
                score = kMinusInf;
            } else if (positive[s] >= kPositiveLimit && !(score > 0.0f)) {
                score = kMinusInf;
            }
            if (f >= kCacheCapacity && score != kMinusInf) score += kRecentBonus;
        }
    }

    // The second pass ranks the scores already raised by the first, so the strongest 24 frames are
    // raised again: they gain 3 * ln 2, about 2.079, and the next 24 gain about 0.693.
    boost_top_scores(scores, n, kStrongBoostFrames, 2.0f);
    boost_top_scores(scores, n, kWeakBoostFrames, 1.0f);
    return scores;
}

// Adds scale * ln 2 to the k best usable scores of each speaker, in place. A column is scanned
// completely before it is changed, so a boost cannot affect its own ranking. With fewer than k
// usable scores, all of them are raised.
void boost_top_scores(std::span<float> scores, std::size_t n, std::size_t k, float scale) {
    if (k == 0) return;
    const float amount = scale * kLn2;
    struct Entry {
        float score;
        std::size_t frame;
    };
    std::vector<Entry> best;
    best.reserve(k + 1);
    for (std::size_t s = 0; s < kSpeakers; ++s) {
        best.clear();
        for (std::size_t f = 0; f < n; ++f) {
            const float score = scores[f * kSpeakers + s];
            if (score == kMinusInf || std::isnan(score)) continue;
            // A full list admits only a strictly better score, so on a tie the earlier frame
            // stays.
            if (best.size() == k && !(score > best.back().score)) continue;
            // After every entry whose score is greater than or equal to it.
            const auto at = std::find_if(best.begin(), best.end(), [&](const Entry& e) { return e.score < score; });
            best.insert(at, {score, f});
            if (best.size() > k) best.pop_back();
        }
        for (const auto& entry : best) scores[entry.frame * kSpeakers + s] += amount;
    }
}

// The frame count comes from probabilities, so embeddings must hold kEmbeddingSize values for as
// many frames, and silence one such vector. With no frames at all the cache is pure silence.
CompressedCache compress_speaker_cache(std::span<const float> embeddings, std::span<const float> probabilities,
                                       std::span<const float> silence) {
    const std::size_t n = probabilities.size() / kSpeakers;
    const std::vector<float> scores = speaker_cache_scores(probabilities, n);

    // Flat scores speaker by speaker, each column followed by its silence slot.
    const std::size_t column = n + 1;
    std::vector<float> flat(column * kSpeakers);
    for (std::size_t s = 0; s < kSpeakers; ++s) {
        for (std::size_t f = 0; f < n; ++f) flat[s * column + f] = scores[f * kSpeakers + s];
        // Infinity ranks this slot ahead of finite scores, which reserves a silent entry after
        // each speaker's frames.
        flat[s * column + n] = kPlusInf;
    }

    std::vector<std::size_t> order(flat.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t keep = std::min(kCacheCapacity, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](std::size_t a, std::size_t b) {
                          // Equal scores are ordered by index, because partial_sort is not stable
                          // and the choice would otherwise be unspecified.
                          if (flat[a] != flat[b]) return flat[a] > flat[b];
                          return a < b;
                      });
    std::vector<std::size_t> chosen(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep));
    for (auto& index : chosen)
        if (flat[index] == kMinusInf) index = kPlaceholder;
    // Fewer candidates than slots (a tiny input) leaves silence slots at the end.
    chosen.resize(kCacheCapacity, kPlaceholder);
    // Going from rank order back to index order groups the slots by speaker and, within a speaker,
    // by time. A frame chosen for two speakers appears once in each group.
    std::sort(chosen.begin(), chosen.end());

    CompressedCache out;
    out.embeddings.assign(kCacheCapacity * kEmbeddingSize, 0.0f);
    out.probabilities.assign(kCacheCapacity * kSpeakers, 0.0f);
    for (std::size_t slot = 0; slot < kCacheCapacity; ++slot) {
        const std::size_t index = chosen[slot];
        float* emb = out.embeddings.data() + slot * kEmbeddingSize;
        // Silence slots get the silence embedding and keep the zero probabilities assigned above.
        if (index == kPlaceholder || index % column == n) {
            std::copy_n(silence.data(), kEmbeddingSize, emb);
            continue;
        }
        const std::size_t frame = index % column;
        std::copy_n(embeddings.data() + frame * kEmbeddingSize, kEmbeddingSize, emb);
        std::copy_n(probabilities.data() + frame * kSpeakers, kSpeakers, out.probabilities.data() + slot * kSpeakers);
    }
    return out;
}

}  // namespace kit::diar
