/*
 * Checks how timed words with speaker labels become turns, and the helpers that work on finished
 * turns. words_to_turns sorts the words by start, joins neighbours of one speaker across short
 * gaps, and keeps rounded word times only if they fit the text. The other tests build turns by
 * hand to check label ranking and order, the removal of short "Me" turns that lie close between
 * other words, and the totals of words and seconds.
 */
#include "vobi-core/transcript/transcript_turns.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vobi {
namespace {

Aside aside(std::uint64_t at, std::string speaker, std::string text = {}, double start = 0, double end = 0) {
    Aside a;
    a.at = at;
    a.speaker = std::move(speaker);
    a.text = std::move(text);
    a.start = start;
    a.end = end;
    return a;
}

SpeakerWord sw(std::string text, double start, double end, std::string speaker) {
    return {std::move(text), start, end, std::move(speaker)};
}

TEST(WordsToTurns, EmptyAndSingle) {
    EXPECT_TRUE(words_to_turns({}).empty());
    const auto turns = words_to_turns({sw("hi", 0.125, 0.5, "Me")});
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].text, "hi");
    EXPECT_EQ(turns[0].start, 0.125);  // bounds are not rounded
    ASSERT_EQ(turns[0].words.size(), 1u);
    // 0.125 * 100 is exactly 12.5 in doubles, so this is a true half and becomes 13.
    EXPECT_EQ(turns[0].words[0].start, 0.13);  // halves away from zero
    EXPECT_EQ(turns[0].words[0].end, 0.5);
}

// The limit is 3 s: a gap of 2.99 s joins the words, one of exactly 3 s starts a new turn.
TEST(WordsToTurns, JoinGapIsStrict) {
    auto turns = words_to_turns({sw("a", 0.0, 1.0, "Me"), sw("b", 3.99, 4.5, "Me")});
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].text, "a b");
    EXPECT_EQ(turns[0].end, 4.5);
    turns = words_to_turns({sw("a", 0.0, 1.0, "Me"), sw("b", 4.0, 4.5, "Me")});
    EXPECT_EQ(turns.size(), 2u);
}

// In time order the words are a, b, c. Both "Me" words are only 1.5 s apart, but the other
// speaker's word between them keeps them in separate turns.
TEST(WordsToTurns, AlternatingSpeakersAndSortByStart) {
    const auto turns =
        words_to_turns({sw("c", 2.0, 2.5, "Me"), sw("a", 0.0, 0.5, "Me"), sw("b", 1.0, 1.5, "Speaker 1")});
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[0].text, "a");
    EXPECT_EQ(turns[1].speaker, "Speaker 1");
    EXPECT_EQ(turns[2].text, "c");
}

TEST(WordsToTurns, EndKeepsGreatestAndBadTimesEmptyWords) {
    // "x" lies inside "long", so taking the end of the last word would shorten the turn to 2.0.
    auto turns = words_to_turns({sw("long", 0.0, 5.0, "Me"), sw("x", 1.0, 2.0, "Me")});
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].end, 5.0);
    EXPECT_EQ(turns[0].words.size(), 2u);
    // A word with a space inside breaks the piece count: times are dropped.
    turns = words_to_turns({sw("a b", 0.0, 1.0, "Me"), sw("c", 1.0, 2.0, "Me")});
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].text, "a b c");
    EXPECT_TRUE(turns[0].words.empty());
    // Rounded end before rounded start.
    turns = words_to_turns({sw("a", 1.02, 1.0, "Me")});
    EXPECT_TRUE(turns[0].words.empty());
    // 1.004 to 1.001 rounds to (1.0, 1.0) and passes.
    turns = words_to_turns({sw("a", 1.004, 1.001, "Me")});
    ASSERT_EQ(turns[0].words.size(), 1u);
    EXPECT_EQ(turns[0].words[0], (WordSpan{1.0, 1.0}));
    // 1.005 * 100 is 100.49999999999999 in doubles.
    EXPECT_EQ(rounded_word_time(1.005, 2.004).start, 1.0);
    EXPECT_EQ(rounded_word_time(1.005, 2.004).end, 2.0);
}

// A comparison with NaN is false, so the gap from "a" to "b" does not count as short and "b" opens
// a new turn. The gap from b's end at 0.7 to "c" at 1.0 is a normal 0.3 s, so "c" joins it.
TEST(WordsToTurns, NanStartStaysInPlaceAndNeverJoins) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto turns = words_to_turns({sw("a", 0.0, 0.5, "Me"), sw("b", nan, 0.7, "Me"), sw("c", 1.0, 1.5, "Me")});
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].text, "a");
    EXPECT_EQ(turns[1].text, "b c");
    EXPECT_TRUE(turns[1].words.empty());  // a NaN time does not fit
}

// The rank is the signed number that ends the label, with trailing spaces ignored, and "Me" is 0.
// Anything else gets 99, including a sign without digits, a number with letters after it, or one
// too large for 64 bits.
TEST(SpeakerLabelRank, Table) {
    const std::pair<std::string_view, std::int64_t> cases[] = {
        {"Me", 0},
        {"Speaker 3", 3},
        {"Speaker 12", 12},
        {"Team -2", -2},
        {"Team +4", 4},
        {"Speaker 3  ", 3},
        {"Ana", 99},
        {"", 99},
        {"   ", 99},
        {"Speaker -", 99},
        {"Speaker 3x", 99},
        {"me", 99},
        {"Speaker 99999999999999999999", 99},
        {"Speaker -9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& [label, rank] : cases) EXPECT_EQ(speaker_label_rank(label), rank) << label;
}

// Labels sort by rank as numbers, so "Speaker 10" follows "Speaker 2". "Ana" has rank 99 and lands
// before "Speaker 100". Aside speakers are included, and the repeated "Speaker 2" is listed once.
TEST(SpeakerLabelsOfTurns, DisplayOrder) {
    std::vector<Turn> turns(4);
    turns[0].speaker = "Speaker 2";
    turns[1].speaker = "Me";
    turns[1].asides.push_back(aside(1, "Ana"));
    turns[1].asides.push_back(aside(1, "Speaker 100"));
    turns[2].speaker = "Speaker 10";
    turns[3].speaker = "Speaker 1";
    turns.push_back(turns[0]);
    const std::vector<std::string> want{"Me", "Speaker 1", "Speaker 2", "Speaker 10", "Ana", "Speaker 100"};
    EXPECT_EQ(speaker_labels_of_turns(turns), want);
}

TEST(DropEchoMeTurns, NeedsBothNeighbours) {
    const auto me_turn = [](std::string text) {
        Turn t;
        t.speaker = "Me";
        t.text = std::move(text);
        t.start = 10.0;
        t.end = 10.4;
        return t;
    };
    // The turn runs from 10.0 to 10.4, so these words leave 0.5 s free on either side. That is
    // close enough to drop a turn of one or two words, but three words stay.
    const std::vector<kit::asr::Word> around{{"x", 9.0, 9.5}, {"y", 10.9, 11.2}};
    EXPECT_TRUE(drop_echo_me_turns({me_turn("yeah")}, around).empty());
    EXPECT_TRUE(drop_echo_me_turns({me_turn("oh yeah")}, around).empty());
    EXPECT_EQ(drop_echo_me_turns({me_turn("oh yeah right")}, around).size(), 1u);
    // The gap after the turn is now 0.9 s, which is too far, so the turn stays.
    EXPECT_EQ(drop_echo_me_turns({me_turn("yeah")}, {{"x", 9.0, 9.5}, {"y", 11.3, 11.6}}).size(), 1u);
    EXPECT_EQ(drop_echo_me_turns({me_turn("yeah")}, {{"x", 9.0, 9.5}}).size(), 1u);  // only the first condition
    EXPECT_EQ(drop_echo_me_turns({me_turn("yeah")}, {}).size(), 1u);
    Turn other = me_turn("yeah");
    other.speaker = "Speaker 1";
    EXPECT_EQ(drop_echo_me_turns({other}, around).size(), 1u);
}

// The tab and the no-break space both separate words: 3 + 1 + 2 in the aside makes 6. The first
// turn ends before it starts and counts 0 s instead of -2, which leaves 1.5 + 0.5 = 2.0.
TEST(TurnWordsAndSeconds, CountsAsidesAndClampsNegativeSpans) {
    Turn a;
    a.text = "one\ttwo\u00a0three";
    a.start = 5.0;
    a.end = 3.0;
    Turn b;
    b.text = "four";
    b.start = 1.0;
    b.end = 2.5;
    b.asides.push_back(aside(1, "Me", "ok then", 1.5, 2.0));
    const auto got = turn_words_and_seconds({a, b});
    EXPECT_EQ(got.words, 6u);
    EXPECT_DOUBLE_EQ(got.seconds, 2.0);
}

}  // namespace
}  // namespace vobi
