// Speaker cache compression on hand-made predictions.
#include "kit-diar/speaker_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace kit::diar;

namespace {

constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

// n frames whose embedding rows are filled with their frame number.
std::vector<float> numbered_embeddings(std::size_t n) {
    std::vector<float> e(n * kEmbeddingSize);
    for (std::size_t f = 0; f < n; ++f)
        for (std::size_t j = 0; j < kEmbeddingSize; ++j) e[f * kEmbeddingSize + j] = float(f);
    return e;
}

std::vector<float> silence() { return std::vector<float>(kEmbeddingSize, -7.0f); }

// The frame number of each slot, or -1 for a silence slot.
std::vector<int> slots(const CompressedCache& c) {
    std::vector<int> out;
    for (std::size_t s = 0; s < kCacheCapacity; ++s) {
        const float v = c.embeddings[s * kEmbeddingSize];
        out.push_back(v == -7.0f ? -1 : int(v));
    }
    return out;
}

}  // namespace

TEST(BoostTopScores, BestScoresWinAndEarlierFramesWinTies) {
    // One speaker column (0) with scores 1, 3, 3, -inf, 2; others -inf.
    const std::vector<float> column{1.0f, 3.0f, 3.0f, kMinusInf, 2.0f};
    std::vector<float> scores(column.size() * kSpeakers, kMinusInf);
    for (std::size_t f = 0; f < column.size(); ++f) scores[f * kSpeakers] = column[f];
    boost_top_scores(scores, column.size(), 2, 1.0f);
    EXPECT_EQ(scores[0 * kSpeakers], 1.0f);
    EXPECT_EQ(scores[1 * kSpeakers], 3.0f + 0.6931472f);
    EXPECT_EQ(scores[2 * kSpeakers], 3.0f + 0.6931472f);
    EXPECT_EQ(scores[3 * kSpeakers], kMinusInf);
    EXPECT_EQ(scores[4 * kSpeakers], 2.0f);

    // Ties at the cut: the earlier frame is kept.
    std::vector<float> ties(4 * kSpeakers, kMinusInf);
    for (std::size_t f = 0; f < 4; ++f) ties[f * kSpeakers + 3] = 5.0f;
    boost_top_scores(ties, 4, 3, 2.0f);
    for (std::size_t f = 0; f < 4; ++f) EXPECT_EQ(ties[f * kSpeakers + 3], f < 3 ? 5.0f + 2.0f * 0.6931472f : 5.0f);

    // Fewer usable frames than k: all of them are boosted, -inf stays.
    std::vector<float> few(2 * kSpeakers, kMinusInf);
    few[0] = 0.0f;
    boost_top_scores(few, 2, 48, 1.0f);
    EXPECT_EQ(few[0], 0.6931472f);
    EXPECT_EQ(few[kSpeakers], kMinusInf);
}

TEST(SpeakerCacheScores, OverlapScoresLowerAndOverlapDropsAfterSixteenPositives) {
    // 20 frames: speaker 0 alone (frames 0..17), then speakers 0 and 1 together.
    const std::size_t n = 20;
    std::vector<float> p(n * kSpeakers, 0.05f);
    for (std::size_t f = 0; f < n; ++f) p[f * kSpeakers] = 0.9f;
    for (std::size_t f = 18; f < n; ++f) p[f * kSpeakers + 1] = 0.9f;

    // Before disabling, an overlapped frame scores lower for speaker 0.
    std::vector<float> one(kSpeakers, 0.05f), two(kSpeakers, 0.05f);
    one[0] = 0.9f;
    two[0] = 0.9f;
    two[1] = 0.9f;
    std::vector<float> pair = one;
    pair.insert(pair.end(), two.begin(), two.end());
    const auto pair_scores = speaker_cache_scores(pair, 2);
    EXPECT_GT(pair_scores[0], pair_scores[kSpeakers]);

    const auto scores = speaker_cache_scores(p, n);
    // Speaker 0 has 18 positive frames, so its overlapped (non-positive) frames are disabled.
    EXPECT_EQ(scores[18 * kSpeakers], kMinusInf);
    EXPECT_EQ(scores[19 * kSpeakers], kMinusInf);
    // Speaker 1 has no positive frame at all, so its overlapped frames stay usable.
    EXPECT_NE(scores[18 * kSpeakers + 1], kMinusInf);
    // Speakers that never pass 0.5 are never usable.
    EXPECT_EQ(scores[0 * kSpeakers + 2], kMinusInf);
    // A probability of exactly 0.5 is not speech; one that is not a number is never chosen.
    std::vector<float> edge(kSpeakers, 0.5f);
    edge[1] = std::numeric_limits<float>::quiet_NaN();
    const auto edge_scores = speaker_cache_scores(edge, 1);
    EXPECT_EQ(edge_scores[0], kMinusInf);
    EXPECT_EQ(edge_scores[1], kMinusInf);
}

TEST(SpeakerCache, OneSpeakerKeepsItsBestFramesInTimeOrderThenSilence) {
    const std::size_t n = 300;
    std::vector<float> p(n * kSpeakers, 0.1f);
    for (std::size_t f = 0; f < n; ++f) p[f * kSpeakers] = 0.9f;
    const auto out = compress_speaker_cache(numbered_embeddings(n), p, silence());
    ASSERT_EQ(out.embeddings.size(), kCacheCapacity * kEmbeddingSize);
    ASSERT_EQ(out.probabilities.size(), kCacheCapacity * kSpeakers);

    // Equal scores: frames 264.. get the recency bonus and so both boosts;
    // then the earliest frames win. 256 frames: 0..219 and 264..299.
    std::vector<int> want;
    for (int f = 0; f < 220; ++f) want.push_back(f);
    for (int f = 264; f < 300; ++f) want.push_back(f);
    for (int s = 0; s < 8; ++s) want.push_back(-1);  // speaker 0's silence slot, then the other seven
    EXPECT_EQ(slots(out), want);
    EXPECT_EQ(out.probabilities[0], 0.9f);
    EXPECT_EQ(out.probabilities[256 * kSpeakers], 0.0f);
}

TEST(SpeakerCache, TooFewUsableFramesLeaveSilenceSlotsAtTheEnd) {
    const std::size_t n = 265;
    std::vector<float> p(n * kSpeakers, 0.1f);
    for (std::size_t f = 100; f < 130; ++f) p[f * kSpeakers + 2] = 0.8f;   // speaker 2: 30 frames
    for (std::size_t f = 200; f < 210; ++f) p[f * kSpeakers + 5] = 0.95f;  // speaker 5: 10 frames
    const auto out = compress_speaker_cache(numbered_embeddings(n), p, silence());
    std::vector<int> want;
    want.insert(want.end(), 2, -1);  // speakers 0 and 1: silence slots only
    for (int f = 100; f < 130; ++f) want.push_back(f);
    want.insert(want.end(), 3, -1);  // speaker 2's, 3's and 4's silence slots
    for (int f = 200; f < 210; ++f) want.push_back(f);
    while (want.size() < kCacheCapacity) want.push_back(-1);
    EXPECT_EQ(slots(out), want);
    for (std::size_t s = 0; s < kCacheCapacity; ++s) {
        if (want[s] < 0) {
            for (std::size_t k = 0; k < kSpeakers; ++k) EXPECT_EQ(out.probabilities[s * kSpeakers + k], 0.0f);
        }
    }
}

TEST(SpeakerCache, AFrameChosenByTwoSpeakersTakesTwoSlots) {
    const std::size_t n = 270;
    std::vector<float> p(n * kSpeakers, 0.1f);
    p[7 * kSpeakers + 0] = 0.9f;
    p[7 * kSpeakers + 1] = 0.9f;
    const auto out = compress_speaker_cache(numbered_embeddings(n), p, silence());
    const auto got = slots(out);
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(got[1], -1);
    EXPECT_EQ(got[2], 7);
    EXPECT_EQ(got[3], -1);
}
