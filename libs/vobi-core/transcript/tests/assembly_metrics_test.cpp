/*
 * Checks the numbers written to the metrics map: track peaks, word counts and speaker counts per
 * block of 600 s, and the counters for folding and naming. Keys end in the block index, and
 * several checks concern whether a key is present at all, not just its value.
 */
#include "vobi-core/transcript/assembly_metrics.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vobi {
namespace {

TEST(AssemblyMetrics, BlocksOfATwentyFiveMinuteRecording) {
    // At 16,000 samples a second this is 1500 s: two full blocks of 9,600,000 samples and half a
    // third one.
    std::vector<float> others(24'000'000, 0.0f);
    for (std::size_t k = 0; k < others.size(); k += 2) others[k] = (k < 9'600'000) ? 1.0f : 0.25f;
    // A NaN sample in block 1 must not spoil that block's peak, which is still expected to be
    // 0.25.
    others[9'600'001] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> mic(1000, 0.0f);
    mic[10] = -2.0f;  // capped to full scale
    // "b" starts at 599.99 and ends in the next block. It counts in block 0, so the start decides.
    const std::vector<kit::asr::Word> heard{{"a", 0.0, 0.5}, {"b", 599.99, 600.2}, {"c", 600.0, 600.4}};
    const std::vector<kit::asr::Word> kept{{"c", 600.0, 600.4}};
    // The value already present must be replaced, not kept or added to.
    Metrics m{{"mic_peak_0", 7.0}};
    record_block_metrics(m, mic, others, &heard, kept);
    EXPECT_EQ(m.at("mic_peak_0"), 1000000.0);
    // The microphone track ends within block 0, but the longer others track sets the number of
    // blocks; the missing part reads as 0.
    EXPECT_EQ(m.at("mic_peak_1"), 0.0);
    EXPECT_EQ(m.at("mic_peak_2"), 0.0);
    EXPECT_EQ(m.at("others_peak_0"), 1000000.0);
    EXPECT_EQ(m.at("others_peak_1"), 250000.0);
    EXPECT_EQ(m.at("others_peak_2"), 250000.0);
    EXPECT_FALSE(m.contains("others_peak_3"));
    EXPECT_EQ(m.at("mic_heard_words_0"), 2.0);
    EXPECT_EQ(m.at("mic_heard_words_1"), 1.0);  // 600.0 s is block 1
    EXPECT_EQ(m.at("mic_kept_words_0"), 0.0);
    EXPECT_EQ(m.at("mic_kept_words_1"), 1.0);
    Metrics none;
    record_block_metrics(none, {}, mic, nullptr, {});
    EXPECT_EQ(none.at("mic_heard_words_0"), 0.0);
    // Even with no words and no microphone, a block gets all four keys: two peaks and two word
    // counts.
    EXPECT_EQ(none.size(), 4u);
}

TEST(AssemblyMetrics, PeakRoundsHalfAwayFromZeroInFloat) {
    // The negative sample is the larger in magnitude, so it sets the peak. It lies near 1.5
    // millionths, where float and double arithmetic might round differently, so the expected value
    // is computed in float.
    const std::vector<float> track{0.0000005f, -0.0000015f};
    // 0.0000015f * 1e6f in float, rounded half away.
    EXPECT_EQ(block_peak(track, 0), static_cast<double>(std::round(0.0000015f * 1'000'000.0f)));
}

TEST(AssemblyMetrics, SpeakerCountsPerBlock) {
    // The count follows word ends: 1300 reaches into a third block, while 1200 exactly fills two,
    // even though that word starts at 1299. An infinite end is ignored, and 1e9 is capped at 144
    // blocks, which is 24 hours.
    EXPECT_EQ(speaker_count_blocks({}), 0u);
    EXPECT_EQ(speaker_count_blocks({{"w", 1299, 1300}}), 3u);
    EXPECT_EQ(speaker_count_blocks({{"w", 1299, 1200.0}, {"x", 0, std::numeric_limits<double>::infinity()}}), 2u);
    EXPECT_EQ(speaker_count_blocks({{"w", 0, 1e9}}), 144u);
    // n1 runs from 590 to 610 and counts in both blocks it touches, so block 1 holds n1 and n0.
    const std::vector<kit::diar::SpeakerSegment> segs{
        {"n0", 0, 10}, {"n1", 590, 610}, {"n0", 700, 800}, {"n2", 1200, 1250}};
    Metrics m;
    record_speaker_counts(m, "nemo", segs, 3);
    EXPECT_EQ(m.at("nemo_speakers_0"), 2.0);
    EXPECT_EQ(m.at("nemo_speakers_1"), 2.0);
    EXPECT_EQ(m.at("nemo_speakers_2"), 1.0);
}

TEST(AssemblyMetrics, FoldAndNamingKeys) {
    FoldedWords folded;
    Metrics m;
    record_fold_metrics(folded, m);
    EXPECT_TRUE(m.empty());
    folded.quiet = {"Speaker 3"};
    folded.dropped = 4;
    record_fold_metrics(folded, m);
    // As soon as something was folded, the zero count is written too; words_back_to_main appears
    // only after words were rescued.
    EXPECT_EQ(m, (Metrics{{"voices_background", 1}, {"voices_crumbs", 0}, {"words_set_aside", 4}}));
    folded.rescued = 3;
    record_fold_metrics(folded, m);
    EXPECT_EQ(m.at("words_back_to_main"), 3.0);

    // Without a split there is no context_split key. The false flag keeps context_captioned out
    // although one speaker is captioned.
    EXPECT_EQ(
        naming_counters({.split = std::nullopt, .lag = 1.5, .correlation = 0.4, .named = 2, .captioned = 1}, false),
        (Metrics{{"context_correlation", 0.4}, {"context_lag", 1.5}, {"context_named", 2}}));
    // A split of 0.0 is still written: what counts is that a value exists, not that it differs
    // from zero.
    EXPECT_EQ(naming_counters({.split = 0.0, .lag = 0, .correlation = 0, .named = 0, .captioned = 1}, true),
              (Metrics{{"context_captioned", 1},
                       {"context_correlation", 0},
                       {"context_lag", 0},
                       {"context_named", 0},
                       {"context_split", 0}}));
}

}  // namespace
}  // namespace vobi
