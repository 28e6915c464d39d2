#include "vobi-core/transcript/transcript_speakers.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vobi {
namespace {

SpeakerWord sw(std::string speaker, double start, double end, std::string text = "w") {
    return {std::move(text), start, end, std::move(speaker)};
}

// A track of `seconds` silence with constant-amplitude stretches.
struct Track {
    std::vector<float> samples;
    explicit Track(double seconds) : samples(static_cast<std::size_t>(seconds * 16000), 0.0f) {}
    Track& fill(double start, double end, float amplitude) {
        for (auto k = static_cast<std::size_t>(start * 16000); k < static_cast<std::size_t>(end * 16000); ++k) {
            samples[k] = (k % 2 == 0) ? amplitude : -amplitude;
        }
        return *this;
    }
};

TEST(WordLevels, MinimumSpanOutsideAndNotFinite) {
    Track t(2.0);
    t.fill(1.0, 1.01, 0.1f);
    const double inf = std::numeric_limits<double>::infinity();
    const auto levels =
        word_levels({sw("a", 1.0, 1.001), sw("a", 3.0, 3.5), sw("a", inf, 4.0), sw("a", 0.0, 0.5)}, t.samples);
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_NEAR(levels[0], -20.0, 1e-5);  // measured over 160 samples, all at 0.1
    EXPECT_EQ(levels[1], -120.0);         // after the end of the track
    EXPECT_EQ(levels[2], -120.0);
    EXPECT_EQ(levels[3], -120.0);  // silence
}

TEST(SpeakerStats, MedianAndSecondsByLabel) {
    const std::vector<SpeakerWord> words{sw("b", 0, 1), sw("a", 1, 3), sw("b", 3, 2), sw("b", 4, 5), sw("a", 5, 6)};
    const auto stats = speaker_stats(words, {-10, -30, -20, -40, -50});
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0], (SpeakerStats{"a", 2, 3.0, -40.0}));
    EXPECT_EQ(stats[1], (SpeakerStats{"b", 3, 2.0, -20.0}));  // negative duration counts 0
}

TEST(ClassifySpeakers, Rules) {
    using C = SpeakerClass;
    const auto classes = [](std::vector<SpeakerStats> s) { return classify_speakers(s); };
    EXPECT_TRUE(classes({}).empty());
    // Quiet at exactly 30 dB below the main median; not at 29.9.
    auto got = classes({{"main", 20, 30.0, -20.0}, {"q", 10, 10.0, -50.0}, {"n", 10, 10.0, -49.9}});
    EXPECT_EQ(got["main"], C::kept);
    EXPECT_EQ(got["q"], C::quiet);
    EXPECT_EQ(got["n"], C::kept);
    // Brief: fewer than 3 words and under 2 s.
    got = classes({{"main", 20, 30.0, -20.0}, {"b", 2, 1.9, -49.9}, {"c", 3, 1.0, -25}, {"d", 2, 2.0, -25}});
    EXPECT_EQ(got["b"], C::brief);
    EXPECT_EQ(got["c"], C::kept);
    EXPECT_EQ(got["d"], C::kept);
    // A main speaker with 2 words in 1.5 s keeps everyone.
    got = classes({{"main", 2, 1.5, -20.0}, {"q", 1, 1.0, -90.0}});
    EXPECT_EQ(got["q"], C::kept);
    // A silent main speaker makes nobody quiet.
    got = classes({{"main", 20, 30.0, -120.0}, {"q", 10, 10.0, -120.0}});
    EXPECT_EQ(got["q"], C::kept);
    // Ties on seconds go to more words; full ties to the first label.
    got = classes({{"a", 5, 10.0, -90.0}, {"b", 6, 10.0, -20.0}});
    EXPECT_EQ(got["a"], C::quiet);
    got = classes({{"a", 5, 10.0, -90.0}, {"b", 5, 10.0, -20.0}});
    EXPECT_EQ(got["b"], C::kept);
    EXPECT_EQ(got["a"], C::kept);
}

TEST(FoldMinorSpeakers, OneSpeakerUnchanged) {
    Track t(3.0);
    t.fill(0.0, 3.0, 0.1f);
    const std::vector<SpeakerWord> words{sw("Speaker 1", 0, 1), sw("Speaker 1", 1, 2)};
    const auto folded = fold_minor_speakers(words, t.samples);
    EXPECT_EQ(folded.words, words);
    EXPECT_TRUE(folded.quiet.empty());
    EXPECT_TRUE(folded.brief.empty());
    EXPECT_EQ(folded.dropped, 0u);
    EXPECT_EQ(folded.rescued, 0u);
}

TEST(FoldMinorSpeakers, QuietRunsOfThreeLoudWordsAreRescued) {
    // Main speaker at -20 dB for 10 s. The quiet speaker's median is far below
    // (-60 dB), but five of its words are loud (-20 dB): in time order
    // loud, loud, quiet, loud, loud, loud plus more quiet ones.
    Track t(40.0);
    t.fill(0.0, 10.0, 0.1f);
    std::vector<SpeakerWord> words;
    for (int k = 0; k < 10; ++k) words.push_back(sw("Speaker 1", k, k + 1.0));
    const double starts[] = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const bool loud[] = {true, true, false, true, true, true, false, false, false, false, false, false, false};
    // Put them out of time order in the input to check the sort.
    for (int k = 12; k >= 0; --k) {
        if (loud[k])
            t.fill(starts[k], starts[k] + 0.5, 0.1f);
        else
            t.fill(starts[k], starts[k] + 0.5, 0.001f);
        words.push_back(sw("Speaker 2", starts[k], starts[k] + 0.5, std::to_string(k)));
    }
    const auto folded = fold_minor_speakers(words, t.samples);
    EXPECT_EQ(folded.quiet, std::set<std::string>{"Speaker 2"});
    EXPECT_TRUE(folded.brief.empty());
    EXPECT_EQ(folded.rescued, 3u);
    EXPECT_EQ(folded.dropped, 10u);
    ASSERT_EQ(folded.words.size(), 13u);
    // The rescued ones, in input order (which is reversed time order here).
    EXPECT_EQ(folded.words[10].text, "5");
    EXPECT_EQ(folded.words[11].text, "4");
    EXPECT_EQ(folded.words[12].text, "3");
    for (const auto& w : folded.words) EXPECT_EQ(w.speaker, "Speaker 1");
}

TEST(FoldMinorSpeakers, BriefWordsGoToTheNearestKeptWordWithinThreeSeconds) {
    Track t(30.0);
    t.fill(0.0, 30.0, 0.1f);
    std::vector<SpeakerWord> words;
    for (int k = 0; k < 5; ++k) words.push_back(sw("Speaker 1", k, k + 1.0));        // ends at 5.0
    for (int k = 0; k < 3; ++k) words.push_back(sw("Speaker 3", 20 + k, 21.0 + k));  // 20..23, kept (3 words)
    words.push_back(sw("Speaker 2", 7.9, 8.0, "near"));   // 2.9 s after Speaker 1's last word
    words.push_back(sw("Speaker 4", 16.8, 17.0, "far"));  // exactly 3.0 s before Speaker 3
    words.push_back(sw("Speaker 5", 22.5, 22.7, "on"));   // overlaps Speaker 3
    const auto folded = fold_minor_speakers(words, t.samples);
    EXPECT_EQ(folded.brief, (std::set<std::string>{"Speaker 2", "Speaker 4", "Speaker 5"}));
    EXPECT_EQ(folded.dropped, 1u);
    ASSERT_EQ(folded.words.size(), 10u);
    EXPECT_EQ(folded.words[8].text, "near");
    EXPECT_EQ(folded.words[8].speaker, "Speaker 1");
    EXPECT_EQ(folded.words[9].text, "on");
    EXPECT_EQ(folded.words[9].speaker, "Speaker 3");
}

TEST(FoldMinorSpeakers, LabelsCompareByBytes) {
    Track t(10.0);
    t.fill(0.0, 10.0, 0.1f);
    std::vector<SpeakerWord> words;
    for (int k = 0; k < 5; ++k) words.push_back(sw("Speaker 1", k, k + 1.0));
    words.push_back(sw("Speaker 1 ", 5.5, 5.8));
    const auto folded = fold_minor_speakers(words, t.samples);
    EXPECT_EQ(folded.brief, std::set<std::string>{"Speaker 1 "});
    EXPECT_EQ(folded.words.back().speaker, "Speaker 1");
    EXPECT_EQ(quiet_speaker_labels(words, t.samples), std::set<std::string>{});
}

}  // namespace
}  // namespace vobi
