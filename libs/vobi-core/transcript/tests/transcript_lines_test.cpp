/*
 * Checks how a turn's asides are woven into its text to form one line. Each test builds a turn in
 * memory, passes it to build_transcript_lines, and compares the joined text, the aside spans and
 * the timed words. Spans and words carry start and end offsets into the joined text.
 */
#include "vobi-core/transcript/transcript_lines.hpp"

#include <gtest/gtest.h>

namespace vobi {
namespace {

Aside aside(std::uint64_t at, std::string speaker, std::string text, std::vector<WordSpan> words = {}) {
    Aside a;
    a.at = at;
    a.speaker = std::move(speaker);
    a.text = std::move(text);
    a.words = std::move(words);
    return a;
}

Turn turn(std::string text, std::vector<WordSpan> words, std::vector<Aside> asides = {}) {
    Turn t;
    t.speaker = "Me";
    t.text = std::move(text);
    t.words = std::move(words);
    t.asides = std::move(asides);
    return t;
}

// The aside's position counts host words: 2 puts "yes" after "a b", at offsets 4 to 7, which moves
// "c" to 8.
TEST(TranscriptLines, AsideWovenInWithSpanAndTimes) {
    const auto line =
        build_transcript_lines(turn("a b c", {{0, 1}, {1, 2}, {3, 4}}, {aside(2, "Speaker 1", "yes", {{2.1, 2.4}})}));
    EXPECT_EQ(line.text, "a b yes c");
    ASSERT_EQ(line.spans.size(), 1u);
    EXPECT_EQ(line.spans[0], (LineSpan{4, 7, "Speaker 1"}));
    ASSERT_EQ(line.words.size(), 4u);
    EXPECT_EQ(line.words[2], (LineWord{4, 7, WordSpan{2.1, 2.4}}));
    EXPECT_EQ(line.words[3], (LineWord{8, 9, WordSpan{3, 4}}));
}

// Position 9 lies past the two host words, so that aside goes last. The two at position 1 keep
// their stored order.
TEST(TranscriptLines, AsidesAtTheEdgesAndInStoredOrder) {
    const auto line = build_transcript_lines(
        turn("a b", {}, {aside(9, "S3", "late"), aside(0, "S1", "first"), aside(1, "S1", "x y"), aside(1, "S2", "z")}));
    EXPECT_EQ(line.text, "first a x y z b late");
    ASSERT_EQ(line.spans.size(), 4u);
    EXPECT_EQ(line.spans[0], (LineSpan{0, 5, "S1"}));
    EXPECT_EQ(line.spans[1], (LineSpan{8, 11, "S1"}));
    EXPECT_EQ(line.spans[2], (LineSpan{12, 13, "S2"}));
    EXPECT_EQ(line.spans[3], (LineSpan{16, 20, "S3"}));
    for (const LineWord& w : line.words) EXPECT_FALSE(w.time);
}

// One time for two host words cannot be matched up, so neither gets a time; the aside's own time
// still holds.
TEST(TranscriptLines, HostTimesThatDoNotFitAreDropped) {
    const auto line = build_transcript_lines(turn("a b", {{0, 1}}, {aside(1, "S1", "ok", {{1, 2}})}));
    ASSERT_EQ(line.words.size(), 3u);
    EXPECT_FALSE(line.words[0].time);
    EXPECT_EQ(line.words[1].time, (WordSpan{1, 2}));
    EXPECT_FALSE(line.words[2].time);
}

// Two spaces enclose an empty piece, which takes the second time at offsets 2 to 2.
TEST(TranscriptLines, WithoutAsidesTheTextIsUnchangedEvenWithDoubleSpaces) {
    const auto line = build_transcript_lines(turn("a  b", {{0, 1}, {1, 1}, {1, 2}}));
    EXPECT_EQ(line.text, "a  b");
    EXPECT_TRUE(line.spans.empty());
    ASSERT_EQ(line.words.size(), 3u);
    EXPECT_EQ(line.words[1], (LineWord{2, 2, WordSpan{1, 1}}));
    EXPECT_EQ(line.words[2], (LineWord{3, 4, WordSpan{1, 2}}));
}

}  // namespace
}  // namespace vobi
