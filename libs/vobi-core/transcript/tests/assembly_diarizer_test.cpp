/*
 * Checks how choose_diarizer picks between streaming and clustering segments, and how voice prints
 * reach the chosen labels. The switch to clustering is tested by its two triggers, many streaming
 * labels and words long after the last streaming segment, with the metrics that record each. Two
 * further tests call the print helpers directly, one borrowing prints by overlap and one averaging
 * them from spans. The last follows a speaker bound into the merge callback and back into the
 * segments.
 */
#include "vobi-core/transcript/assembly_diarizer.hpp"

#include <gtest/gtest.h>

namespace vobi {
namespace {

using kit::diar::SpeakerSegment;

// Each label gets one segment of 9 s in its own 10 s slot, so the number of segments equals the
// number of labels.
std::vector<SpeakerSegment> streaming_with(int labels) {
    std::vector<SpeakerSegment> out;
    for (int k = 0; k < labels; ++k) out.push_back({"n" + std::to_string(k), k * 10.0, k * 10.0 + 9.0});
    return out;
}

// Leaves voice prints and spans at their defaults; tests that need them set them afterwards.
ClusteringSegments clustering_of(std::vector<SpeakerSegment> segments) {
    ClusteringSegments c;
    c.segments = std::move(segments);
    return c;
}

TEST(DiarizerChoice, SevenStreamingLabelsStayEightSwitch) {
    const std::vector<float> others(32000, 0.0f);
    const auto c = clustering_of({{"vS1", 0, 40}, {"vS2", 40, 80}});
    // The word lies under the first streaming segment, so the late-word rule cannot cause the
    // switch and only the label count differs between the calls.
    const std::vector<kit::asr::Word> words{{"w", 1, 2}};
    Metrics m;
    auto choice = choose_diarizer(streaming_with(7), &c, words, std::nullopt, others, {}, m);
    EXPECT_FALSE(choice.clustering);
    EXPECT_EQ(choice.segments, streaming_with(7));
    EXPECT_FALSE(m.contains("diarizer_vbx"));
    // Speaker counts of both diarizers are recorded whichever one is chosen.
    EXPECT_EQ(m.at("nemo_speakers_0"), 7.0);
    EXPECT_EQ(m.at("vbx_speakers_0"), 2.0);
    // Keys left from the earlier call would make the checks for absent keys meaningless.
    m.clear();
    choice = choose_diarizer(streaming_with(8), &c, words, std::nullopt, others, {}, m);
    EXPECT_TRUE(choice.clustering);
    EXPECT_FALSE(choice.tail_fallback);
    EXPECT_EQ(choice.segments, c.segments);
    EXPECT_EQ(m.at("diarizer_vbx"), 1.0);
    EXPECT_FALSE(m.contains("diarizer_tail_fallback"));
    // Eight labels but no clustering result: streaming.
    m.clear();
    choice = choose_diarizer(streaming_with(8), nullptr, words, std::nullopt, others, {}, m);
    EXPECT_FALSE(choice.clustering);
    EXPECT_TRUE(choice.voice_prints.empty());
    // A missing clustering result is recorded as zero speakers, not as a missing key.
    EXPECT_EQ(m.at("vbx_speakers_0"), 0.0);
}

TEST(DiarizerChoice, TailFallbackAfterThirtySeconds) {
    const std::vector<float> others(32000, 0.0f);
    const std::vector<SpeakerSegment> s{{"n0", 0, 10}};
    const auto c = clustering_of({{"vS1", 0, 10}, {"vS2", 35, 60}});
    Metrics m;
    // Exactly 30 s after the last streaming end: not a tail.
    auto choice = choose_diarizer(s, &c, {{"w", 40.0, 41.0}}, std::nullopt, others, {}, m);
    EXPECT_FALSE(choice.clustering);
    // The word starts 31 s after the streaming end at 10 and lies inside vS2 (35-60). With a
    // single streaming label, the label count plays no part here.
    choice = choose_diarizer(s, &c, {{"w", 41.0, 42.0}}, std::nullopt, others, {}, m);
    EXPECT_TRUE(choice.clustering);
    EXPECT_TRUE(choice.tail_fallback);
    EXPECT_EQ(m.at("diarizer_vbx"), 1.0);
    EXPECT_EQ(m.at("diarizer_tail_fallback"), 1.0);
    // A tail word that no clustering segment covers does not switch.
    m.clear();
    // 61 is well past the 30 s limit, but vS2 ends at 60, so clustering has nothing to offer for
    // this word.
    choice = choose_diarizer(s, &c, {{"w", 61.0, 62.0}}, std::nullopt, others, {}, m);
    EXPECT_FALSE(choice.clustering);
}

TEST(DiarizerChoice, BorrowedPrintsGoToTheFirstLabelOnEqualOverlap) {
    // vS2 is listed before vS1, so the tie below shows that the label's order decides and not the
    // position in the list.
    ClusteringSegments c = clustering_of({{"vS2", 0, 5}, {"vS1", 5, 10}, {"vS3", 20, 30}});
    c.voice_prints = {{"vS1", {1.0f}}, {"vS2", {2.0f}}};
    const std::vector<SpeakerSegment> s{{"n0", 0, 10}, {"n1", 20, 30}, {"n2", 40, 50}};
    const auto prints = borrowed_voice_prints(s, c);
    // n0 overlaps vS1 and vS2 by 5 s each: vS1; n1's vS3 has no print; n2 overlaps nothing.
    EXPECT_EQ(prints, (LabelPrints{{"n0", {1.0f}}}));
}

// Each span adds its vector to the label it overlaps most, weighted by purity. For n0 the vectors
// (1,0) and (3,2) both weigh 1 and average to (2,1). Their spans last 2 s and 4 s, so the length
// of a span carries no weight.
TEST(DiarizerChoice, AveragedPrintsWeightedByPurity) {
    const std::vector<SpeakerSegment> chosen{{"n0", 0, 10}, {"n1", 10, 20}};
    // The last entries must leave no trace: a vector of another length, one holding NaN, a span
    // outside the segments and one of zero length. For n1 only (0,4) remains.
    const std::vector<EmbeddingSpan> spans{
        {{1.0f, 0.0f}, 1, 3},    // inside n0: purity 1
        {{3.0f, 2.0f}, 2, 6},    // inside n0: purity 1
        {{9.0f, 9.0f}, 9, 11},   // split 50/50: purity 0
        {{0.0f, 4.0f}, 12, 16},  // n1
        {{5.0f}, 13, 14},        // wrong length for n1's accumulator
        {{1.0f, std::numeric_limits<float>::quiet_NaN()}, 14, 15},
        {{7.0f, 7.0f}, 30, 31},  // nobody
        {{7.0f, 7.0f}, 5, 5},    // empty span
    };
    const auto prints = average_voice_prints(chosen, spans);
    EXPECT_EQ(prints, (LabelPrints{{"n0", {2.0f, 1.0f}}, {"n1", {0.0f, 4.0f}}}));
    // A span 3/4 in n0: purity 0.5.
    const auto half = average_voice_prints(chosen, {{{4.0f}, 7, 11}, {{1.0f}, 0, 1}});
    ASSERT_EQ(half.at("n0").size(), 1u);
    // The span of 7-11 has 3 s in n0 and 1 s in n1. The sum is 4 * 0.5 + 1 = 3, and divided by the
    // total weight 1.5 it gives 2.
    EXPECT_FLOAT_EQ(half.at("n0")[0], (4.0f * 0.5f + 1.0f) / 1.5f);
    EXPECT_TRUE(average_voice_prints({}, spans).empty());
}

TEST(DiarizerChoice, SpeakerBoundMergesThroughTheNamingService) {
    // Three streaming speakers with words, none quiet, bound 2.
    std::vector<float> others(16000 * 40, 0.0f);
    // Every second sample is 0.2 over the whole 40 s, so all three speakers have the same level
    // and none stands out as quiet.
    for (std::size_t k = 0; k < others.size(); k += 2) others[k] = 0.2f;
    const std::vector<SpeakerSegment> s{{"n0", 0, 10}, {"n1", 10, 20}, {"n2", 20, 30}};
    std::vector<kit::asr::Word> words;
    // One word of 0.8 s in each second puts ten words in each speaker's segment.
    for (int k = 0; k < 30; ++k) words.push_back({"w", k + 0.1, k + 0.9});
    std::map<std::string, double> seen;
    std::uint64_t seen_bound = 0;
    const MergeSurplusVoices merge = [&](const std::map<std::string, double>& talk, const LabelPrints&,
                                         std::uint64_t bound) {
        seen = talk;
        seen_bound = bound;
        // The answer names every label, also those that stay; only n1 moves, to n0.
        return std::map<std::string, std::string>{{"n0", "n0"}, {"n1", "n0"}, {"n2", "n2"}};
    };
    Metrics m;
    const auto choice = choose_diarizer(s, nullptr, words, 2, others, merge, m);
    EXPECT_EQ(seen_bound, 2u);
    ASSERT_EQ(seen.size(), 3u);
    // Ten words of 0.8 s: talk time is the sum of the word lengths, not the 10 s of the segment.
    EXPECT_NEAR(seen.at("n1"), 8.0, 1e-9);
    EXPECT_EQ(m.at("context_merged"), 1.0);
    // Merging renames the segments and keeps their limits; the two n0 neighbours are not joined
    // into one.
    EXPECT_EQ(choice.segments, (std::vector<SpeakerSegment>{{"n0", 0, 10}, {"n0", 10, 20}, {"n2", 20, 30}}));
    // Within the bound the service is not called.
    bool called = false;
    const MergeSurplusVoices never = [&](const auto&, const auto&, std::uint64_t) {
        called = true;
        return std::map<std::string, std::string>{};
    };
    m.clear();
    // Three speakers meet a bound of 3 exactly, which still counts as within it.
    choose_diarizer(s, nullptr, words, 3, others, never, m);
    EXPECT_FALSE(called);
    EXPECT_FALSE(m.contains("context_merged"));
}

}  // namespace
}  // namespace vobi
