// Window speaker embeddings and the front end over real sessions.
#include "kit-diar/embedding.hpp"

#include "clustering_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace kit::diar;
using namespace kit::diar::testing;

namespace {

SegmentationWindow window_with(double start,
                               const std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>& runs) {
    SegmentationWindow w{.activity = std::vector<std::array<float, 3>>(589, {0.0f, 0.0f, 0.0f}), .start = start};
    for (const auto& [speaker, from, to] : runs) {
        for (std::size_t f = from; f < to; ++f) w.activity[f][speaker] = 1.0f;
    }
    return w;
}

TEST(SpeakerMasks, CleanFramesDecide) {
    // Speaker 0 in 200 frames, 90 of them overlapped by speaker 1: 110 clean
    // frames, fewer than 117.8. Speaker 1 is active only in the overlap.
    EXPECT_TRUE(speaker_masks(window_with(0.0, {{0, 0, 200}, {1, 110, 200}}), 0).empty());
    // 118 clean frames are enough.
    const auto masks = speaker_masks(window_with(0.0, {{0, 0, 208}, {1, 118, 208}}), 4);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(masks[0].window, 4u);
    EXPECT_EQ(masks[0].speaker, 0u);
    EXPECT_EQ(masks[0].first, 0u);
    EXPECT_EQ(masks[0].last, 117u);
    EXPECT_EQ(std::accumulate(masks[0].weights.begin(), masks[0].weights.end(), 0.0f), 118.0f);
    // No active speaker: no mask.
    EXPECT_TRUE(speaker_masks(window_with(0.0, {}), 0).empty());
    // Frames 10 to 300 of speaker 2 and 400 to 589 of speaker 0, in speaker order.
    const auto two = speaker_masks(window_with(4.0, {{2, 10, 301}, {0, 400, 589}}), 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].speaker, 0u);
    EXPECT_EQ(two[1].speaker, 2u);
    EXPECT_EQ(two[1].first, 10u);
    EXPECT_EQ(two[1].last, 300u);
}

TEST(Recentring, OnlyPartlySilentWindowsAreRecentred) {
    std::vector<float> features(80 * 998);
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i % 7) + 1.0f;
    const std::vector<float> original = features;

    std::vector<float> block(160000, 0.0f);
    recentre_features(features, block);  // digital silence: unchanged
    EXPECT_EQ(features, original);

    std::fill(block.begin(), block.end(), 0.25f);
    recentre_features(features, block);  // all sound: unchanged
    EXPECT_EQ(features, original);

    // Sound in the first 79000 samples only (the last window of a track,
    // mostly padding) and a NaN at 79999, which counts as sound: frames 0 to
    // 493 and 498, 499 touch a sounding sample, the others are silent.
    std::fill(block.begin() + 79000, block.end(), 0.0f);
    block[79999] = std::numeric_limits<float>::quiet_NaN();
    recentre_features(features, block);
    for (std::size_t c = 0; c < 80; ++c) {
        float sum = 0.0f;
        for (std::size_t f = 0; f < 500; ++f) {
            if (f < 494 || f >= 498) sum += original[c * 998 + f];
        }
        const float mean = sum / 496.0f;
        EXPECT_EQ(features[c * 998 + 0], original[c * 998 + 0] - mean) << c;
        EXPECT_EQ(features[c * 998 + 997], original[c * 998 + 997] - mean) << c;
    }
}

// Low tone 0-10 s, high tone 10-20 s, a little silence.
TEST(FrontEnd, TwoTonesGiveEmbeddingsOfTwoDirections) {
    ToneModelFolder folder;
    auto models = folder.load();
    const auto track = tone_track({{10.0, kLowHz}, {10.0, kHighHz}, {1.0, 0.0}});
    auto out = segment_and_embed(models, track);
    ASSERT_TRUE(out) << diarization_error_text(out.error());
    ASSERT_TRUE(out->has_value());
    const FrontEndOutput& fe = **out;
    EXPECT_EQ(fe.windows.size(), 11u);
    EXPECT_EQ(fe.frame_step, 0.01697792869269949);
    EXPECT_EQ(fe.frames_per_window, 589u);
    EXPECT_EQ(fe.local_speakers, 3u);
    ASSERT_FALSE(fe.embeddings.empty());
    std::size_t previous_window = 0;
    for (const auto& e : fe.embeddings) {
        ASSERT_EQ(e.embedding.size(), 256u);
        ASSERT_EQ(e.rho.size(), 128u);
        EXPECT_GE(e.window, previous_window);
        previous_window = e.window;
        const double start = fe.windows[e.window].start;
        EXPECT_GE(e.start, start);
        EXPECT_LE(e.end, start + 10.0 + 1e-9);
        // Local speaker 0 is the low tone, 1 the high one; the embedding
        // points at the second half for low, the first for high.
        const bool high = e.speaker == 1;
        EXPECT_EQ(e.embedding[0] > 0.9f, high) << e.window << "/" << e.speaker;
        EXPECT_EQ(e.embedding[255] > 0.9f, !high) << e.window << "/" << e.speaker;
        EXPECT_EQ(e.rho[0], static_cast<double>(2.0f * (e.embedding[0] - e.embedding[128])));
    }
    // Window 3 (6-16 s) holds both tones: frames up to 10 s are speaker 0,
    // the rest speaker 1. Window 4 (8-18 s) has 2 s of the low tone, short
    // of 117.8 clean frames: only its high tone has an embedding.
    const auto of = [&](std::size_t window) {
        std::vector<const LocalSpeakerEmbedding*> found;
        for (const auto& e : fe.embeddings) {
            if (e.window == window) found.push_back(&e);
        }
        return found;
    };
    const auto w3 = of(3);
    ASSERT_EQ(w3.size(), 2u);
    EXPECT_EQ(w3[0]->speaker, 0u);
    EXPECT_EQ(w3[0]->start, 6.0);
    EXPECT_NEAR(w3[0]->end, 10.0, 0.03);
    EXPECT_EQ(w3[1]->speaker, 1u);
    EXPECT_NEAR(w3[1]->start, 10.0, 0.03);
    EXPECT_EQ(w3[1]->end, 6.0 + 589 * 0.01697792869269949);
    const auto w4 = of(4);
    ASSERT_EQ(w4.size(), 1u);
    EXPECT_EQ(w4[0]->speaker, 1u);
    // The last window (20 s) holds only silence: no embedding of it.
    EXPECT_LT(fe.embeddings.back().window, 10u);
}

TEST(FrontEnd, SilenceAndNoSamples) {
    ToneModelFolder folder;
    auto models = folder.load();
    auto none = segment_and_embed(models, {});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto silent = segment_and_embed(models, std::vector<float>(5 * 16000, 0.0f));
    ASSERT_TRUE(silent);
    ASSERT_TRUE(silent->has_value());
    EXPECT_EQ((*silent)->windows.size(), 3u);
    EXPECT_TRUE((*silent)->embeddings.empty());
}

// 40 windows with speech: filter bank in batches of 32 and 8. The second
// batch, embedded on its own, gives the same records.
TEST(FrontEnd, BatchesDoNotChangeTheResult) {
    ToneModelFolder folder;
    auto models = folder.load();
    const auto track = tone_track({{40.0, kLowHz}, {40.0, kHighHz}});
    auto windows = segment_windows(models, track);
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->size(), 40u);
    auto all = embed_window_speakers(models, track, *windows);
    ASSERT_TRUE(all) << diarization_error_text(all.error());
    auto tail = embed_window_speakers(models, track, std::span<const SegmentationWindow>(*windows).subspan(32));
    ASSERT_TRUE(tail);
    std::vector<LocalSpeakerEmbedding> expected;
    for (const auto& e : *all) {
        if (e.window >= 32) expected.push_back(e);
    }
    ASSERT_EQ(tail->size(), expected.size());
    ASSERT_FALSE(expected.empty());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*tail)[i].window + 32, expected[i].window);
        EXPECT_EQ((*tail)[i].speaker, expected[i].speaker);
        EXPECT_EQ((*tail)[i].embedding, expected[i].embedding);
        EXPECT_EQ((*tail)[i].rho, expected[i].rho);
        EXPECT_EQ((*tail)[i].start, expected[i].start);
        EXPECT_EQ((*tail)[i].end, expected[i].end);
    }
}

TEST(FrontEnd, AFailingModelRunFailsTheWholeCall) {
    ToneModelFolder folder;
    auto models = folder.load();
    models.rho.mark_broken();
    auto out = segment_and_embed(models, tone_track({{10.0, kLowHz}}));
    ASSERT_FALSE(out);
    EXPECT_EQ(diarization_error_text(out.error()), "a model session panicked");
}

}  // namespace
