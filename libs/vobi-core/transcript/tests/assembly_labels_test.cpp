/*
 * Checks how diarizer labels become "Speaker N" names and how words get them. Segments are sorted
 * and numbered first, and the resulting renaming is then used to attribute words and to carry
 * voice prints over. Words are attributed by overlap, with tie rules, and by distance when they
 * fall in a gap. One test compares the narrowed search with a scan of all segments.
 */
#include "vobi-core/transcript/assembly_labels.hpp"

#include <gtest/gtest.h>

namespace vobi {
namespace {

using kit::diar::SpeakerSegment;

// In start order, with n1 appearing before n0, so that numbering by appearance and by label text
// give different results.
std::vector<SpeakerSegment> example() { return {{"n1", 0, 5}, {"n0", 3, 8}, {"n1", 9, 12}}; }

TEST(SpeakerLabels, NamedByFirstAppearanceAfterSorting) {
    std::vector<SpeakerSegment> segments{{"n0", 3, 8}, {"n1", 9, 12}, {"n1", 0, 5}};
    const auto renaming = name_segment_labels(segments);
    // The function sorts the caller's list in place; attribute_words is then given that sorted
    // list.
    EXPECT_EQ(segments, example());
    EXPECT_EQ(renaming, (std::map<std::string, std::string>{{"n0", "Speaker 2"}, {"n1", "Speaker 1"}}));
}

// Ties are settled in steps: total overlap, then the longest segment, then the label that sorts
// first. In the last check the two pieces of "a" cover 0.4 + 0.1 = 0.5 s together, against 0.4 s
// for the far longer "b".
TEST(SpeakerLabels, EqualOverlapGoesToLongestThenFirstLabel) {
    auto segments = example();
    const auto renaming = name_segment_labels(segments);
    // 4.0-4.5 overlaps n1 (0-5) and n0 (3-8) by 0.5 each; both last 5 s.
    auto words = attribute_words({{"w", 4.0, 4.5}}, segments, renaming);
    EXPECT_EQ(words[0].speaker, "Speaker 2");
    // Had n1's segment been longer, it would win.
    segments = {{"n1", -1, 5}, {"n0", 3, 8}};
    words = attribute_words({{"w", 4.0, 4.5}}, segments, name_segment_labels(segments));
    EXPECT_EQ(words[0].speaker, "Speaker 1");
    // More total overlap beats a longer segment.
    EXPECT_EQ(
        speaker_for_span(std::vector<SpeakerSegment>{{"b", 4.1, 100}, {"a", 4.0, 4.4}, {"a", 4.4, 4.5}}, {}, 4.0, 4.5),
        "a");
}

TEST(SpeakerLabels, GapWordsTakeTheNearestSegmentFirstInStartOrder) {
    auto segments = example();
    const auto renaming = name_segment_labels(segments);
    // 8.4-8.6: middle 8.5, 0.5 from n0's end (8) and from n1's start (9): n0 first.
    auto words = attribute_words({{"w", 8.4, 8.6}, {"x", 8.7, 8.9}, {"y", 20, 21}}, segments, renaming);
    EXPECT_EQ(words[0].speaker, "Speaker 2");
    // The middle of 8.7-8.9 is 8.8, which is 0.2 from n1's start at 9 and 0.8 from n0's end at 8.
    EXPECT_EQ(words[1].speaker, "Speaker 1");
    EXPECT_EQ(words[2].speaker, "Speaker 1");
    EXPECT_EQ(words[2].text, "y");
    // No segments at all.
    words = attribute_words({{"w", 1, 2}}, {}, {});
    // Without segments a word still gets the first speaker name, while the lower-level function
    // reports an empty label.
    EXPECT_EQ(words[0].speaker, "Speaker 1");
    EXPECT_EQ(speaker_for_span({}, {}, 1, 2), "");
}

TEST(SpeakerLabels, CandidateRangeMatchesAFullScan) {
    // Segments of varied lengths; the bisected candidates must give the same
    // label as scanning every segment.
    std::vector<SpeakerSegment> segments;
    for (int k = 0; k < 200; ++k) {
        const double start = k * 1.7;
        // Every seventh segment lasts 30 s and reaches past the starts of the next 17. A search
        // that looked only at segments starting near a word would miss these.
        const double length = (k % 7 == 0) ? 30.0 : 1.0 + (k % 3);
        segments.push_back({"n" + std::to_string(k % 5), start, start + length});
    }
    const auto renaming = name_segment_labels(segments);
    std::vector<kit::asr::Word> words;
    for (int k = 0; k < 700; ++k) words.push_back({"w", k * 0.5, k * 0.5 + 0.3});
    const auto got = attribute_words(words, segments, renaming);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Passing the whole list for both arguments leaves nothing narrowed, which makes this the
        // reference result.
        const std::string full = speaker_for_span(segments, segments, words[i].start, words[i].end);
        EXPECT_EQ(got[i].speaker, renaming.at(full)) << i;
    }
}

// n5 has a print but no name and n2 a name but no print, so neither appears. The third argument
// lists names whose prints are to be left out.
TEST(SpeakerLabels, KeptVoicePrintsSkipFoldedAndUnnamedLabels) {
    const LabelPrints prints{{"n0", {1.0f}}, {"n1", {2.0f}}, {"n5", {3.0f}}};
    const std::map<std::string, std::string> renaming{{"n0", "Speaker 2"}, {"n1", "Speaker 1"}, {"n2", "Speaker 3"}};
    EXPECT_EQ(kept_voice_prints(prints, renaming, {}), (LabelPrints{{"Speaker 1", {2.0f}}, {"Speaker 2", {1.0f}}}));
    EXPECT_EQ(kept_voice_prints(prints, renaming, {"Speaker 2"}), (LabelPrints{{"Speaker 1", {2.0f}}}));
}

}  // namespace
}  // namespace vobi
