// The clustering pipeline: synthetic front-end results, and two tones
// through the real front end.
#include "kit-diar/clustering.hpp"

#include "clustering_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using namespace kit::diar;
using namespace kit::diar::testing;

namespace {

// Voices speak one after another for `turn` seconds each. Windows every 2 s
// over the whole track; in each window a voice is local speaker
// (voice + window) % 3 and has an embedding when it talks at least 2.5 s
// there. Voice v's embedding is a block of 32 ones at dimensions 32 v, with
// a small wobble; rho is four times its first 128 values.
FrontEndOutput voices_in_turns(std::size_t voices, double turn) {
    FrontEndOutput fe;
    const double length = turn * static_cast<double>(voices);
    const auto count = static_cast<std::size_t>(std::ceil(length / 2.0));
    for (std::size_t w = 0; w < count; ++w) {
        SegmentationWindow window{.activity = std::vector<std::array<float, 3>>(589, {0.0f, 0.0f, 0.0f}),
                                  .start = 2.0 * static_cast<double>(w)};
        std::vector<std::size_t> frames_of(voices, 0), first(voices, 0), last(voices, 0);
        for (std::size_t f = 0; f < 589; ++f) {
            const double t = window.start + static_cast<double>(f) * fe.frame_step;
            if (t >= length) break;
            const auto voice = static_cast<std::size_t>(t / turn);
            window.activity[f][(voice + w) % 3] = 1.0f;
            if (frames_of[voice]++ == 0) first[voice] = f;
            last[voice] = f;
        }
        for (std::size_t v = 0; v < voices; ++v) {
            if (static_cast<double>(frames_of[v]) * fe.frame_step < 2.5) continue;
            LocalSpeakerEmbedding e;
            e.embedding.assign(256, 0.0f);
            for (std::size_t d = 0; d < 32; ++d)
                e.embedding[32 * v + d] = 1.0f + 0.01f * static_cast<float>((w * 7 + d) % 5);
            e.rho.assign(e.embedding.begin(), e.embedding.begin() + 128);
            for (double& r : e.rho) r *= 4.0;
            e.window = w;
            e.speaker = (v + w) % 3;
            e.start = window.start + static_cast<double>(first[v]) * fe.frame_step;
            e.end = window.start + static_cast<double>(last[v] + 1) * fe.frame_step;
            fe.embeddings.push_back(std::move(e));
        }
        fe.windows.push_back(std::move(window));
    }
    return fe;
}

std::set<std::string> labels_of(const ClusteringResult& r) {
    std::set<std::string> out;
    for (const auto& s : r.segments) out.insert(s.label);
    return out;
}

void expect_ordered_and_disjoint(const ClusteringResult& r) {
    for (std::size_t i = 1; i < r.segments.size(); ++i) EXPECT_LE(r.segments[i - 1].end, r.segments[i].start);
}

TEST(ClusterSpeakers, NoEmbeddingsNoResult) {
    FrontEndOutput fe = voices_in_turns(1, 10.0);
    fe.embeddings.clear();
    EXPECT_FALSE(cluster_speakers(fe, {}, std::nullopt).has_value());
    EXPECT_FALSE(cluster_speakers(fe, {}, 2).has_value());
}

TEST(ClusterSpeakers, OneEmbeddingIsOneSpeaker) {
    FrontEndOutput fe = voices_in_turns(1, 10.0);
    fe.embeddings.resize(1);
    const auto r = cluster_speakers(fe, {}, std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->segments.size(), 1u);
    EXPECT_EQ(r->segments[0].label, "vS1");
    EXPECT_EQ(clustering_label(9), "vS10");
    EXPECT_EQ(r->segments[0].start, 0.0);
    ASSERT_EQ(r->voice_prints.size(), 1u);
    EXPECT_EQ(r->voice_prints.at("vS1"), fe.embeddings[0].embedding);
    ASSERT_EQ(r->spans.size(), 1u);
    EXPECT_EQ(r->spans[0], (EmbeddingSpan{fe.embeddings[0].embedding, fe.embeddings[0].start, fe.embeddings[0].end}));
}

TEST(ClusterSpeakers, ThreeVoicesInTurns) {
    const FrontEndOutput fe = voices_in_turns(3, 10.0);
    const std::vector<double> psi(128, 1.0);
    const auto r = cluster_speakers(fe, psi, std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->segments.size(), 3u);
    const std::vector<std::string> labels{"vS1", "vS2", "vS3"};
    for (std::size_t v = 0; v < 3; ++v) {
        EXPECT_EQ(r->segments[v].label, labels[v]);
        EXPECT_NEAR(r->segments[v].start, 10.0 * static_cast<double>(v), 0.05);
        EXPECT_NEAR(r->segments[v].end, 10.0 * static_cast<double>(v + 1), 0.05);
    }
    expect_ordered_and_disjoint(*r);
    EXPECT_EQ(r->spans.size(), fe.embeddings.size());
    ASSERT_EQ(r->voice_prints.size(), 3u);
    // The voice print is the speaker's centroid: its voice's block.
    EXPECT_GT(r->voice_prints.at("vS2")[40], 0.9f);
    EXPECT_LT(r->voice_prints.at("vS2")[0], 0.01f);

    // Expecting 5 speakers keeps the 3 VBx speakers; expecting 3 as well.
    EXPECT_EQ(cluster_speakers(fe, psi, 5), r);
    EXPECT_EQ(cluster_speakers(fe, psi, 3), r);
    // Expecting 2 forces two speakers with k-means.
    const auto two = cluster_speakers(fe, psi, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(labels_of(*two), (std::set<std::string>{"vS1", "vS2"}));
    expect_ordered_and_disjoint(*two);
    // Psi of another length than rho is ignored (phi of ones): same speakers.
    EXPECT_EQ(labels_of(*cluster_speakers(fe, std::vector<double>(3, 9.0), std::nullopt)), labels_of(*r));
}

TEST(ClusterSpeakers, NonFiniteEmbeddingsStayOutButAreAssignedAndListed) {
    FrontEndOutput fe = voices_in_turns(3, 10.0);
    const auto clean = cluster_speakers(fe, {}, std::nullopt);
    ASSERT_TRUE(clean);
    // Window 1's embedding of voice 0 gets a NaN: it stays out of the
    // clustering, is assigned (its window still has voice 0) and is listed.
    auto it = std::find_if(fe.embeddings.begin(), fe.embeddings.end(), [](const auto& e) { return e.window == 1; });
    ASSERT_NE(it, fe.embeddings.end());
    it->embedding[3] = std::numeric_limits<float>::quiet_NaN();
    const auto r = cluster_speakers(fe, {}, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(labels_of(*r), labels_of(*clean));
    ASSERT_EQ(r->segments.size(), clean->segments.size());
    EXPECT_NEAR(r->segments[0].start, 0.0, 0.05);
    EXPECT_EQ(r->spans.size(), fe.embeddings.size());
    EXPECT_TRUE(std::isnan(r->spans[static_cast<std::size_t>(it - fe.embeddings.begin())].embedding[3]));
    for (const auto& [label, print] : r->voice_prints) {
        for (const float v : print) EXPECT_TRUE(std::isfinite(v)) << label;
    }

    // Every embedding not finite: all of them are clustered anyway.
    for (auto& e : fe.embeddings) e.embedding[0] = std::numeric_limits<float>::infinity();
    const auto all = cluster_speakers(fe, {}, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->spans.size(), fe.embeddings.size());
}

// Two tones through the real sessions: a low one for 10 s and a high one
// for 10 s are two speakers; silence is none.
TEST(ClusterSpeakers, TwoTonesAreTwoSpeakersThroughRealSessions) {
    ToneModelFolder folder;
    auto models = folder.load();
    const auto track = tone_track({{10.0, kLowHz}, {10.0, kHighHz}});
    auto fe = segment_and_embed(models, track);
    ASSERT_TRUE(fe) << diarization_error_text(fe.error());
    ASSERT_TRUE(fe->has_value());
    const auto r = cluster_speakers(**fe, models.psi, std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->segments.size(), 2u);
    EXPECT_EQ(r->segments[0].label, "vS1");
    EXPECT_NEAR(r->segments[0].start, 0.0, 0.05);
    EXPECT_NEAR(r->segments[0].end, 10.0, 0.05);
    EXPECT_EQ(r->segments[1].label, "vS2");
    EXPECT_NEAR(r->segments[1].start, 10.0, 0.05);
    EXPECT_NEAR(r->segments[1].end, 20.0, 0.05);
    EXPECT_EQ(r->voice_prints.size(), 2u);
    EXPECT_EQ(r->spans.size(), (*fe)->embeddings.size());
    // Expecting one speaker merges them.
    const auto one = cluster_speakers(**fe, models.psi, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(labels_of(*one), std::set<std::string>{"vS1"});

    auto silent = segment_and_embed(models, std::vector<float>(20 * 16000, 0.0f));
    ASSERT_TRUE(silent);
    ASSERT_TRUE(silent->has_value());
    EXPECT_FALSE(cluster_speakers(**silent, models.psi, std::nullopt).has_value());
}

}  // namespace
