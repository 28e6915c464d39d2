#include "kit-diar/reconstruction.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kit::diar {
namespace {

using Frames = std::vector<std::array<float, 3>>;

// Frames [from, to) of local speaker `l` set to 1.0.
void activate(Frames& frames, std::size_t l, std::size_t from, std::size_t to) {
    for (std::size_t f = from; f < to && f < frames.size(); ++f) frames[f][l] = 1.0F;
}

struct Fixture {
    std::vector<Frames> frames;
    std::vector<double> starts;
    std::vector<WindowAssignment> assignment;
    std::vector<std::vector<double>> centroids;
    double step = 0.05;
    std::size_t frames_per_window = 0;

    std::vector<RawSegment> run() {
        std::vector<SegmentationWindow> windows;
        for (std::size_t w = 0; w < frames.size(); ++w) windows.push_back({frames[w], starts[w]});
        return reconstruct_segments({.windows = windows,
                                     .frame_step = step,
                                     .frames_per_window = frames_per_window,
                                     .local_speakers = 3,
                                     .assignment = assignment,
                                     .centroids = centroids});
    }
};

Fixture one_window(std::size_t frame_count, std::size_t speakers) {
    Fixture fx;
    fx.frames.assign(1, Frames(frame_count, {0.0F, 0.0F, 0.0F}));
    fx.starts = {0.0};
    fx.frames_per_window = frame_count;
    fx.assignment = {WindowAssignment{0, 1, 2}};
    for (std::size_t k = 0; k < speakers; ++k) fx.centroids.push_back({static_cast<double>(k) + 0.5, 1.0});
    return fx;
}

TEST(RoundHalfEven, Table) {
    const std::vector<std::pair<double, double>> cases = {{0.5, 0.0},  {1.5, 2.0},    {2.5, 2.0},
                                                          {3.5, 4.0},  {2.4999, 2.0}, {2.5001, 3.0},
                                                          {-0.5, 0.0}, {-1.5, -2.0},  {7.0, 7.0}};
    for (const auto& [in, out] : cases) EXPECT_EQ(round_half_even(in), out) << in;
    EXPECT_TRUE(std::isnan(round_half_even(std::nan(""))));
}

TEST(Reconstruction, GuardsGiveNothing) {
    Fixture fx = one_window(40, 1);
    activate(fx.frames[0], 0, 0, 40);
    for (double step : {0.0, -0.05, std::nan(""), static_cast<double>(INFINITY)}) {
        fx.step = step;
        EXPECT_TRUE(fx.run().empty()) << step;
    }
    fx.step = 0.05;
    fx.frames_per_window = 0;
    EXPECT_TRUE(fx.run().empty());
    EXPECT_TRUE(reconstruct_segments({}).empty());
    Fixture bad = one_window(40, 1);
    bad.starts = {INFINITY};
    EXPECT_TRUE(bad.run().empty());
}

TEST(Reconstruction, OneSpeakerToTheLastFrameWithItsVoicePrint) {
    Fixture fx = one_window(40, 2);
    activate(fx.frames[0], 0, 0, 40);
    const auto segments = fx.run();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].speaker, 0u);
    EXPECT_EQ(segments[0].start, 0.0F);
    EXPECT_EQ(segments[0].end, static_cast<float>(39 * 0.05 + 0.05));
    EXPECT_EQ(segments[0].voice_print, (std::vector<float>{0.5F, 1.0F}));
}

TEST(Reconstruction, NoCentroidsStillGiveSpeakerZero) {
    Fixture fx = one_window(40, 0);
    activate(fx.frames[0], 1, 0, 40);
    fx.assignment = {WindowAssignment{std::nullopt, 0}};
    const auto segments = fx.run();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].speaker, 0u);
    EXPECT_TRUE(segments[0].voice_print.empty());
}

TEST(Reconstruction, ShortGapsAreBridgedBeforeShortPiecesAreDropped) {
    // Two 0.6 s pieces 0.05 s apart join into one 1.25 s segment; a lone
    // 0.9 s piece later is dropped.
    Fixture fx = one_window(100, 1);
    activate(fx.frames[0], 0, 0, 12);
    activate(fx.frames[0], 0, 13, 25);
    activate(fx.frames[0], 0, 50, 68);
    const auto segments = fx.run();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].start, 0.0F);
    EXPECT_EQ(segments[0].end, static_cast<float>(25 * 0.05));

    // A gap of 0.15 s keeps them apart, and both pieces are then too short.
    Fixture apart = one_window(100, 1);
    activate(apart.frames[0], 0, 0, 12);
    activate(apart.frames[0], 0, 15, 27);
    EXPECT_TRUE(apart.run().empty());
}

TEST(Reconstruction, OverlapsAreCutAway) {
    // Speakers 0 (0 to 3 s) and 1 (2 to 5 s) overlap for 1 s, where both are
    // active: the later one is moved to start at 3 s.
    Fixture fx = one_window(100, 2);
    activate(fx.frames[0], 0, 0, 60);
    activate(fx.frames[0], 1, 40, 100);
    const auto segments = fx.run();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].speaker, 0u);
    EXPECT_EQ(segments[0].end, 3.0F);
    EXPECT_EQ(segments[1].speaker, 1u);
    EXPECT_EQ(segments[1].start, 3.0F);
    EXPECT_EQ(segments[1].end, 5.0F);

    // When less than 1.0 s would remain, the later one disappears.
    Fixture short_tail = one_window(100, 2);
    activate(short_tail.frames[0], 0, 0, 60);
    activate(short_tail.frames[0], 1, 40, 75);
    const auto cut = short_tail.run();
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].speaker, 0u);
}

TEST(Reconstruction, CountUsesTheMeanOverCoveringFramesAndScoresChooseSpeakers) {
    // Two windows on the same grid: window 0 has local speakers 0 and 1 (both
    // active), window 1 has only its local speaker 0, which maps to global 2.
    // Mean activity per frame = (2 + 1) / 2 = 1.5, rounded to even: 2 speakers.
    Fixture fx;
    fx.step = 0.05;
    fx.frames_per_window = 40;
    fx.frames.assign(2, Frames(40, {0.0F, 0.0F, 0.0F}));
    fx.starts = {0.0, 0.0};
    activate(fx.frames[0], 0, 0, 40);
    activate(fx.frames[0], 1, 0, 40);
    activate(fx.frames[1], 0, 0, 40);
    fx.assignment = {WindowAssignment{0, 1}, WindowAssignment{2}};
    fx.centroids = {{1.0}, {2.0}, {3.0}};
    // All three have score 1: equal scores choose the lower indices 0 and 1;
    // speaker 1 is then cut away as it overlaps speaker 0 completely.
    auto segments = fx.run();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].speaker, 0u);

    // Speaker 2 also present in window 0 (local 2): now scores 2, 1, ... and
    // the mean is (3 + 1) / 2 = 2: speakers 2 and 0 (order by score), and the
    // time line keeps the lower speaker first on equal starts.
    activate(fx.frames[0], 2, 0, 40);
    fx.assignment = {WindowAssignment{0, 1, 2}, WindowAssignment{2}};
    segments = fx.run();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].speaker, 0u);

    // Mean 2.5 ((3 + 2) / 2) rounds to 2 as well: never three speakers.
    activate(fx.frames[1], 1, 0, 40);
    fx.assignment = {WindowAssignment{0, 1, 2}, WindowAssignment{2, 1}};
    segments = fx.run();
    ASSERT_EQ(segments.size(), 1u);
}

TEST(Reconstruction, SpeakerMapsToTheScoreLeaderOfEachFrame) {
    // Window 0 at 0 s and window 1 at 1 s, frames of 0.05 s. Both windows see
    // global speaker 0, which scores 2 where they overlap. Window 1's second
    // local speaker (global 1) talks from 3 s, after window 0 has ended: the
    // count there is 2 from window 1 alone, so both speakers are active, and
    // speaker 1's stretch, lying inside speaker 0's, is cut away.
    Fixture fx;
    fx.step = 0.05;
    fx.frames_per_window = 60;
    fx.frames.assign(2, Frames(60, {0.0F, 0.0F, 0.0F}));
    fx.starts = {0.0, 1.0};
    activate(fx.frames[0], 0, 0, 60);   // 0 .. 3 s
    activate(fx.frames[1], 0, 0, 60);   // 1 .. 4 s
    activate(fx.frames[1], 1, 40, 60);  // 3 .. 4 s, adds activity where window 0 ended
    fx.assignment = {WindowAssignment{0}, WindowAssignment{0, 1}};
    fx.centroids = {{1.0}, {2.0}};
    const auto segments = fx.run();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].speaker, 0u);
    EXPECT_EQ(segments[0].start, 0.0F);
    EXPECT_EQ(segments[0].end, 4.0F);
}

}  // namespace
}  // namespace kit::diar

#include <random>

#include "kit-diar/ahc.hpp"
#include "kit-diar/assignment.hpp"
#include "kit-diar/vbx.hpp"

namespace kit::diar {
namespace {

// The clustering steps one after the other on a 40 s track where one voice
// talks for the first 20 s and another for the rest: two speakers, split at
// 20 s.
TEST(ClusteringSteps, TwoVoicesGiveTwoSpeakersSplitInTime) {
    constexpr double kStep = 0.01697792869269949;
    constexpr std::size_t kFrames = 589;
    constexpr std::size_t kWindows = 20;  // every 2 s over 40 s
    std::mt19937_64 rng(1);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<std::vector<double>> voices(2, std::vector<double>(256));
    for (auto& v : voices) {
        for (double& x : v) x = normal(rng);
    }

    std::vector<Frames> frames(kWindows, Frames(kFrames, {0.0F, 0.0F, 0.0F}));
    std::vector<double> starts;
    struct Local {
        std::size_t window, speaker, voice;
        std::vector<float> embedding;
    };
    std::vector<Local> locals;
    for (std::size_t w = 0; w < kWindows; ++w) {
        const double start = 2.0 * static_cast<double>(w);
        starts.push_back(start);
        std::size_t active[2] = {0, 0};
        for (std::size_t f = 0; f < kFrames; ++f) {
            const double t = start + static_cast<double>(f) * kStep;
            if (t >= 40.0) continue;
            const std::size_t voice = t < 20.0 ? 0 : 1;
            // Local speaker numbers differ per window: voice 1 is local 0 in the
            // windows after 20 s, local 1 where both talk.
            const std::size_t local = (start >= 20.0 || voice == 0) ? 0 : 1;
            frames[w][f][local] = 1.0F;
            ++active[voice];
        }
        for (std::size_t voice = 0; voice < 2; ++voice) {
            if (active[voice] < 118) continue;
            std::vector<float> e(256);
            for (std::size_t d = 0; d < 256; ++d) e[d] = static_cast<float>(voices[voice][d] + 0.2 * normal(rng));
            const std::size_t local = (start >= 20.0 || voice == 0) ? 0 : 1;
            locals.push_back({w, local, voice, std::move(e)});
        }
    }

    std::vector<std::vector<double>> train;
    std::vector<std::vector<double>> features;
    for (const Local& l : locals) {
        train.emplace_back(l.embedding.begin(), l.embedding.end());
        features.emplace_back(l.embedding.begin(), l.embedding.begin() + 128);
    }
    const std::vector<std::size_t> labels = agglomerative_labels(train);
    const VbxResult vbx = vbx_resegment(features, vbx_phi({}, 128), labels);
    const SpeakerChoice choice = choose_speakers(train, labels, vbx, std::nullopt);
    ASSERT_EQ(choice.centroids.size(), 2u);

    std::vector<LocalSpeakerEmbedding> records;
    for (const Local& l : locals) records.push_back({.embedding = l.embedding, .rho = {}, .window = l.window});
    const auto assigned = assign_to_centroids(records, choice.centroids, true);
    std::vector<WindowAssignment> table(kWindows, WindowAssignment(3));
    for (std::size_t i = 0; i < locals.size(); ++i) {
        ASSERT_TRUE(assigned[i].has_value());
        EXPECT_EQ(*assigned[i], locals[i].voice);  // voice 0 appears first
        table[locals[i].window][locals[i].speaker] = assigned[i];
    }

    std::vector<SegmentationWindow> windows;
    for (std::size_t w = 0; w < kWindows; ++w) windows.push_back({frames[w], starts[w]});
    const auto segments = reconstruct_segments({.windows = windows,
                                                .frame_step = kStep,
                                                .frames_per_window = kFrames,
                                                .local_speakers = 3,
                                                .assignment = table,
                                                .centroids = choice.centroids});
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].speaker, 0u);
    EXPECT_EQ(segments[0].start, 0.0F);
    EXPECT_NEAR(segments[0].end, 20.0, 0.02);
    EXPECT_EQ(segments[1].speaker, 1u);
    EXPECT_NEAR(segments[1].start, 20.0, 0.02);
    EXPECT_NEAR(segments[1].end, 40.0, 0.02);
}

}  // namespace
}  // namespace kit::diar
