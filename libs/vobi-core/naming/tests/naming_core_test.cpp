/*
 * Exercises naming from the lowest step up: find the lag between the call app's speaker display
 * and the audio, shift the spans by it, match names to speaker labels, split a label that holds
 * several people, and fall back on captions. The first groups test each step alone with small
 * hand-computed inputs, mostly on both sides of a threshold. The last group runs name_speakers,
 * which combines the steps, and checks how they affect each other. Times are in seconds, and "Me"
 * is the user's own label, which must not receive a name.
 */
#include "vobi-core/transcript/transcript_turns.hpp"
#include "vobi-core/naming/naming.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vobi {
namespace {

// Builds a turn from the fields these tests need. The default text is a single word, too short to
// match a caption, so tests that leave it out depend on times alone.
Turn turn(std::string speaker, double start, double end, std::string text = "words") {
    Turn t;
    t.speaker = std::move(speaker);
    t.start = start;
    t.end = end;
    t.text = std::move(text);
    return t;
}

// --- Alignment ---------------------------------------------------------------

TEST(NamingLag, ShortRecordingsAndMissingInputs) {
    const std::vector<Speaking> spans{{"Anna", 1.0, 5.0}};
    const std::vector<kit::diar::SpeakerSegment> segs{{"Speaker 1", 1.0, 5.0}};
    // Span and segment agree perfectly, yet 9.9 s is under the minimum length, so lag and score
    // stay 0. The same input with 10 s, below, is scored.
    EXPECT_EQ(estimate_context_lag(spans, segs, 9.9), (ContextLag{0.0, 0.0}));
    EXPECT_EQ(estimate_context_lag(spans, {}, 60.0), (ContextLag{0.0, 0.0}));
    // A NaN duration must end in the same zero result and not reach the bin arithmetic.
    EXPECT_EQ(estimate_context_lag(spans, segs, std::nan("")), (ContextLag{0.0, 0.0}));
    // 10 s: only lag 0 has a window of 101 bins.
    const ContextLag ten = estimate_context_lag(spans, segs, 10.0);
    EXPECT_DOUBLE_EQ(ten.lag, 0.0);
    // Span and segment cover the same time, so the correlation at lag 0 is 1.
    EXPECT_NEAR(ten.score, 1.0, 1e-9);
}

TEST(NamingLag, FindsTheDisplayDelay) {
    std::vector<kit::diar::SpeakerSegment> segs;
    std::vector<Speaking> spans;
    // Uneven gaps, together with lengths that cycle through 2, 3 and 4 s, keep the pattern from
    // lining up well at a second lag.
    const double starts[] = {2.0, 9.0, 13.5, 21.0, 30.0, 37.5, 44.0, 52.0};
    for (std::size_t k = 0; k < std::size(starts); ++k) {
        const double s = starts[k];
        const double e = s + 2.0 + static_cast<double>(k % 3);
        segs.push_back({k % 2 ? "Speaker 2" : "Speaker 1", s, e});
        // The display runs 1.2 s behind the audio, so a positive lag means that the display is
        // late. shift_speaking_spans subtracts the lag to undo this.
        spans.push_back({k % 2 ? "Bob" : "Anna", s + 1.2, e + 1.2});
    }
    const ContextLag lag = estimate_context_lag(spans, segs, 60.0);
    EXPECT_NEAR(lag.lag, 1.2, 1e-9);
    EXPECT_GT(lag.score, 0.95);
}

TEST(NamingLag, NothingCorrelatesGivesTheFirstLag) {
    // Segments that set no bin: every correlation is 0.
    const std::vector<kit::diar::SpeakerSegment> segs{{"Speaker 1", 5.0, 5.01}};
    const std::vector<Speaking> spans{{"Anna", 1.0, 4.0}};
    const ContextLag lag = estimate_context_lag(spans, segs, 20.0);
    // With every score equal at 0 no later candidate replaces the first, which is -3 s. The lag
    // says nothing by itself in this case; the score of 0 tells that it has no support.
    EXPECT_NEAR(lag.lag, -3.0, 1e-9);
    EXPECT_EQ(lag.score, 0.0);
}

TEST(NamingLag, OthersSpansLeaveOutTheUserAndEmptySpans) {
    CallContext c;
    c.participants = {{"Bob", true}, {"Anna", false}};
    // Bob is flagged as the user, 3-3 is empty and 4-2 runs backwards, so these three go. Carl is
    // missing from the participants but stays, because a span is dropped for belonging to the
    // user, not for an unlisted name.
    c.speaking = {{"Bob", 0, 5}, {"Anna", 1, 2}, {"Anna", 3, 3}, {"Anna", 4, 2}, {"Carl", 6, 7}};
    EXPECT_EQ(others_speaking_spans(c), (std::vector<Speaking>{{"Anna", 1, 2}, {"Carl", 6, 7}}));
}

// --- Matching ------------------------------------------------------------------

TEST(NamingMatch, ThresholdsOfAPair) {
    // 2.9 s of overlap is too little.
    EXPECT_TRUE(match_active_speakers({turn("Speaker 1", 0, 2.9)}, {{"A", 0, 10}}).empty());
    // 10 s of 30 s talk is too little.
    EXPECT_TRUE(match_active_speakers({turn("Speaker 1", 0, 30)}, {{"A", 0, 10}}).empty());
    // A 10 s against B 7 s: not clear enough; against B 6 s it stands.
    const std::vector<Turn> talk{turn("Speaker 1", 0, 20)};
    // 10 s against 7 s is a ratio of about 1.43, while 10 s against 6 s is about 1.67; the
    // required lead lies between the two.
    EXPECT_TRUE(match_active_speakers(talk, {{"A", 0, 10}, {"B", 10, 17}}).empty());
    EXPECT_EQ(match_active_speakers(talk, {{"A", 0, 10}, {"B", 10, 16}}), (NamesByLabel{{"Speaker 1", "A"}}));
    // "Me" never takes part; touching spans add nothing.
    EXPECT_TRUE(match_active_speakers({turn("Me", 0, 20)}, {{"A", 0, 20}}).empty());
    // The turn ends at 5 where the span starts, so the overlap is 0 s.
    EXPECT_TRUE(match_active_speakers({turn("Speaker 1", 0, 5)}, {{"A", 5, 10}}).empty());
}

TEST(NamingMatch, OneNamePerLabelWithTheLargestTotal) {
    // Both labels overlap A; the assignment that maximises the total gives A
    // to Speaker 2 and B to Speaker 1.
    const std::vector<Turn> turns{turn("Speaker 1", 0, 10), turn("Speaker 2", 10, 20)};
    // Speaker 1 overlaps B for 6 s and A for 4 s, and Speaker 2 overlaps A for 10 s. The expected
    // pairing totals 16 s, the opposite one 4 s.
    const std::vector<Speaking> spans{{"A", 6, 20}, {"B", 0, 6}};
    EXPECT_EQ(match_active_speakers(turns, spans), (NamesByLabel{{"Speaker 1", "B"}, {"Speaker 2", "A"}}));
    // Shifted spans before the recording still overlap.
    const auto shifted = shift_speaking_spans({{"A", 1, 8}}, 2.0);
    // The lag is subtracted: 1-8 becomes -1 to 6. The start is not clamped to 0, so the full 7 s
    // still count in the match below.
    EXPECT_EQ(shifted, (std::vector<Speaking>{{"A", -1, 6}}));
    EXPECT_EQ(match_active_speakers({turn("Speaker 1", -1, 6)}, shifted), (NamesByLabel{{"Speaker 1", "A"}}));
}

TEST(NamingMatch, AssignmentOfRectangularTables) {
    using Row = std::vector<double>;
    // Each row gets a column index. Taking the largest cell first (6) leaves 2 for the other row,
    // 8 in total; the best choice is 5 + 4 = 9, so row 1 has to give up its own maximum.
    const auto wide = max_weight_assignment({Row{1, 5, 2}, Row{4, 6, 1}});
    ASSERT_EQ(wide.size(), 2U);
    EXPECT_EQ(wide[0], 1U);
    EXPECT_EQ(wide[1], 0U);
    // Three rows compete for one column. The row with 7 wins, and the others come back without a
    // column, not with a made-up index.
    const auto tall = max_weight_assignment({Row{3}, Row{7}, Row{1}});
    EXPECT_FALSE(tall[0]);
    EXPECT_EQ(tall[1], 0U);
    EXPECT_FALSE(tall[2]);
    EXPECT_TRUE(max_weight_assignment({}).empty());
    // Scores that are not finite or overflow never hang the search.
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Just the size is checked, since no best assignment is defined for such scores. What matters
    // is that the search ends and still returns one entry per row.
    const auto wild = max_weight_assignment({Row{inf, std::nan("")}, Row{1e308, -1e308}, Row{-inf, 2}});
    EXPECT_EQ(wild.size(), 3U);
    // The turn's length, 1e308 minus -1e308, overflows to infinity. One label can take at most one
    // name, whatever the scores become.
    EXPECT_LE(match_active_speakers({turn("Speaker 1", -1e308, 1e308)}, {{"A", -inf, inf}, {"B", 0, 5}}).size(), 1U);
    // Rows without columns still produce an entry each, both empty, so callers can index the
    // result by row.
    const auto none = max_weight_assignment({Row{}, Row{}});
    EXPECT_FALSE(none[0] || none[1]);
}

// --- Split -----------------------------------------------------------------------

std::vector<TimedLabel> one_second_words(std::string label, double from, int count) {
    std::vector<TimedLabel> out;
    // The words touch end to end and last 1 s each, so the number of words equals the seconds of
    // talk.
    for (int k = 0; k < count; ++k) out.push_back({from + k, from + k + 1, label});
    return out;
}

TEST(NamingSplit, ShareOfTheDisplayDecides) {
    const auto words = one_second_words("Speaker 7", 0, 12);
    // The display covers 5 + 4 = 9 of the 12 s and the label is split. The next two cases cover 8
    // s and 7.9 s, and the split is refused.
    EXPECT_TRUE(split_speakers_by_display(words, {}, {{"A", 0, 5}, {"B", 5, 9}}));
    EXPECT_FALSE(split_speakers_by_display(words, {}, {{"A", 0, 4}, {"B", 4, 8}}));
    EXPECT_FALSE(split_speakers_by_display(words, {}, {{"A", 0, 5}, {"B", 5, 7.9}}));
    // Speaker 7 already has a name from matching, so the same display that split it above leaves
    // it alone.
    EXPECT_FALSE(split_speakers_by_display(words, {{"Speaker 7", "Z"}}, {{"A", 0, 5}, {"B", 5, 9}}));
    EXPECT_FALSE(split_speakers_by_display(words, {}, {}));
}

TEST(NamingSplit, NewLabelsNeighboursAndTakenNames) {
    auto words = one_second_words("Speaker 7", 0, 12);  // A 0-5, B 5-9, nobody 9-12
    // Starts 1.4 s after the previous word ends and lies outside both spans, so it should keep its
    // old label.
    words.push_back({13.4, 14.0, "Speaker 7"});
    const auto result = split_speakers_by_display(words, {}, {{"A", 0, 5}, {"B", 5, 9}});
    ASSERT_TRUE(result);
    // New labels count on from the highest number in use, here 7, so that they cannot collide with
    // an existing speaker.
    EXPECT_EQ((*result)[0], "Speaker 8");
    EXPECT_EQ((*result)[5], "Speaker 9");
    EXPECT_EQ((*result)[9], "Speaker 9");   // touches the last B word
    EXPECT_EQ((*result)[10], "Speaker 9");  // 1 s from the last word shown as B
    EXPECT_EQ((*result)[11], "Speaker 7");  // 2 s away: neighbours of the first pass only
    EXPECT_EQ((*result)[12], "Speaker 7");
    // A was matched to Speaker 2: Speaker 3's words shown as A move there.
    auto mixed = one_second_words("Speaker 3", 0, 12);
    const auto moved = split_speakers_by_display(mixed, {{"Speaker 2", "A"}}, {{"A", 0, 5}, {"B", 5, 9}});
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)[0], "Speaker 2");
    // B has no label yet and gets a new one. The highest number in use is 3, so it becomes Speaker
    // 4.
    EXPECT_EQ((*moved)[5], "Speaker 4");
    // Labels without a number: the first new one is Speaker 1.
    const auto guest = split_speakers_by_display(one_second_words("Guest", 0, 12), {}, {{"A", 0, 5}, {"B", 5, 9}});
    ASSERT_TRUE(guest);
    EXPECT_EQ((*guest)[0], "Speaker 1");
}

// --- Captions ------------------------------------------------------------------

TEST(NamingCaptions, WordsWindowsAndVotes) {
    // "Me" says the same words at the same time, so each result below also shows that a caption
    // does not name the user's label.
    const std::vector<Turn> turns{turn("Speaker 1", 0, 5, "we should ship the release today"),
                                  turn("Me", 0, 5, "we should ship the release today")};
    auto named = [&](std::vector<TimedCaption> caps, NamesByLabel given = {}, std::set<std::string> mine = {}) {
        return names_from_captions(turns, caps, given, mine);
    };
    EXPECT_TRUE(named({{"Anna", "ship it", 2}}).empty());  // two words
    // The repeated "ship" counts once, which leaves ship, the and release: three different words,
    // enough for a match.
    EXPECT_EQ(named({{"Anna", "ship ship the release", 2}}), (NamesByLabel{{"Speaker 1", "Anna"}}));
    EXPECT_TRUE(named({{"Anna", "ship the release", 17}}).empty());  // 12 s after the end
    // The caption comes 9 s after the turn ends and is still accepted; the one above, 12 s after,
    // is not.
    EXPECT_EQ(named({{"Anna", "ship the release", 14}}), (NamesByLabel{{"Speaker 1", "Anna"}}));
    EXPECT_TRUE(named({{"Anna", "ship the release", 2}}, {}, {"Anna"}).empty());  // the user's captions
    // A label that already has a name keeps it, and the caption adds no second one.
    EXPECT_TRUE(named({{"Anna", "ship the release", 2}}, {{"Speaker 1", "Bob"}}).empty());
    // Anna already belongs to Speaker 9. Names are compared without regard to case, so "ANNA"
    // cannot go to another label as well.
    EXPECT_TRUE(named({{"ANNA", "ship the release", 2}}, {{"Speaker 9", "anna"}}).empty());
    // 3 of 5 is enough; 3 of 6 is not. Repeats count once.
    std::vector<TimedCaption> caps{{"Anna", "ship the release", 1}, {"Anna", "ship the release", 1.5},
                                   {"Anna", "we should ship", 2},   {"Anna", "release today we", 2.5},
                                   {"Bob", "ship the release", 3},  {"Bob", "should ship the", 3.5}};
    // Anna's four captions hold three different texts and Bob's two, so Anna has 3 of 5 votes.
    EXPECT_EQ(named(caps), (NamesByLabel{{"Speaker 1", "Anna"}}));
    // A third text for Bob makes it 3 to 3, and without a clear majority the voice stays unnamed.
    caps.push_back({"Bob", "the release today", 4});
    EXPECT_TRUE(named(caps).empty());
}

TEST(NamingCaptions, ContainingTurnWinsEqualCover) {
    const std::vector<Turn> turns{turn("Speaker 1", 0, 8, "the budget looks fine now"),
                                  turn("Speaker 2", 10, 20, "the budget looks fine")};
    // Both turns share budget, looks and fine with the caption, so the words cannot decide. Second
    // 12 lies inside Speaker 2's turn and 4 s after the end of Speaker 1's, which settles it.
    const auto n = names_from_captions(turns, {{"Cleo", "budget looks fine today maybe", 12}}, {}, {});
    EXPECT_EQ(n, (NamesByLabel{{"Speaker 2", "Cleo"}}));
}

// --- Naming core ---------------------------------------------------------------

TEST(NamingCore, NoSpansNoCaptions) {
    CallContext c;
    c.adapter = "zoom";
    const std::vector<Turn> turns{turn("Speaker 1", 0, 4), turn("Me", 5, 6)};
    const NamingOutcome o = name_speakers(c, {{"Speaker 1", 0, 4}}, {}, 60.0, turns, true);
    EXPECT_TRUE(o.names.empty());
    EXPECT_TRUE(o.captioned.empty());
    EXPECT_FALSE(o.split);
    EXPECT_EQ(o.turns, turns);
    // Labels come back sorted, not in the order of the turns, where Speaker 1 comes first.
    EXPECT_EQ(o.labels, (std::vector<std::string>{"Me", "Speaker 1"}));
    EXPECT_EQ(o.lag, 0.0);
    EXPECT_EQ(o.score, 0.0);
}

TEST(NamingCore, DisplayNamesSplitsAndCaptions) {
    // Speaker 1 holds Anna (0-20 s) and Bob (25-45 s); Carl is Speaker 2.
    CallContext c;
    c.adapter = "meet";
    c.participants = {{"Me Myself", true}, {"Anna", false}, {"Bob", false}, {"Carl", false}};
    // Anna and Bob overlap Speaker 1 for 20 s each, so neither has a clear lead and matching
    // leaves the label unnamed. That is what opens the way for the split. Carl covers Speaker 2
    // alone and is matched directly.
    c.speaking = {{"Anna", 0, 20}, {"Bob", 25, 45}, {"Carl", 50, 58}, {"Me Myself", 60, 62}};
    c.captions = {{"Dana", "numbers for the next quarter", 71}, {"Me Myself", "hello from me here", 61}};
    std::vector<SpeakerWord> words;
    for (int k = 0; k < 45; ++k) {
        if (k >= 20 && k < 25) continue;
        words.push_back({"w", double(k), k + 0.9, "Speaker 1"});
    }
    for (int k = 50; k < 58; ++k) words.push_back({"w", double(k), k + 0.9, "Speaker 2"});
    // These five words repeat Dana's caption around second 71. She has no speaking span, so the
    // caption is the one source for this name.
    words.push_back({"numbers", 70, 70.5, "Speaker 5"});
    words.push_back({"for", 70.5, 71, "Speaker 5"});
    words.push_back({"the", 71, 71.5, "Speaker 5"});
    words.push_back({"next", 71.5, 72, "Speaker 5"});
    words.push_back({"quarter", 72, 72.5, "Speaker 5"});
    // Added last although it is spoken at 60 s, before Speaker 5. It gives the user a turn that
    // the split must leave alone.
    words.push_back({"hello", 60, 61, "Me"});
    std::vector<kit::diar::SpeakerSegment> segs{
        {"Speaker 1", 0, 20}, {"Speaker 1", 25, 45}, {"Speaker 2", 50, 58}, {"Speaker 5", 70, 72.5}};
    const auto turns = words_to_turns(words);
    const NamingOutcome o = name_speakers(c, segs, words, 80.0, turns, true);
    EXPECT_GE(o.score, 0.2);
    ASSERT_TRUE(o.split);
    EXPECT_EQ(*o.split, 1.0);
    // Speaker 1 is gone, because all its words moved to the new labels. These are 6 and 7, as 5
    // was the highest number in use.
    EXPECT_EQ(o.labels, (std::vector<std::string>{"Me", "Speaker 2", "Speaker 5", "Speaker 6", "Speaker 7"}));
    EXPECT_EQ(o.names, (NamesByLabel{
                           {"Speaker 2", "Carl"}, {"Speaker 5", "Dana"}, {"Speaker 6", "Anna"}, {"Speaker 7", "Bob"}}));
    // Holds the labels named by a caption; names that came from the display stay out, so the two
    // kinds of evidence can be told apart.
    EXPECT_EQ(o.captioned, (std::set<std::string>{"Speaker 5"}));
    for (const Turn& t : o.turns) {
        if (t.text == "hello") {
            EXPECT_EQ(t.speaker, "Me");
        }
    }
}

TEST(NamingCore, UncorrelatedDisplayIsIgnored) {
    CallContext c;
    // The display shows Anna at 30-31 s while the speech runs from 0 to 10 s, too far apart to
    // line up.
    c.speaking = {{"Anna", 30, 31}};
    const std::vector<Turn> turns{turn("Speaker 1", 0, 10, "alpha beta gamma delta")};
    c.captions = {{"Anna", "alpha beta gamma", 5}};
    const NamingOutcome o = name_speakers(c, {{"Speaker 1", 0, 10}}, {}, 60.0, turns, false);
    EXPECT_LT(o.score, 0.2);
    EXPECT_EQ(o.names, (NamesByLabel{{"Speaker 1", "Anna"}}));
    // The name is the same one the display shows, so this set is what proves that it came from the
    // caption.
    EXPECT_EQ(o.captioned, (std::set<std::string>{"Speaker 1"}));
}

TEST(NamingCore, ExtremeTimesFromTheCallAppEnd) {
    const auto parsed = parse_call_context(
        R"({"adapter":"zoom","participants":[],"speaking":[{"name":"A","start":-1e999,"end":1e999},{"name":"B","start":0,"end":1e308}],"captions":[{"name":"A","text":"alpha beta gamma","at":1e999}]})");
    CallContext c;
    // 1e999 is beyond the range of a double, and the parser may refuse the text. The test accepts
    // either outcome and goes on with an empty call if nothing was parsed.
    if (parsed) c = *parsed;
    // Added directly, so that infinite times reach the naming even when the parse gave nothing.
    c.speaking.push_back({"C", -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()});
    std::vector<SpeakerWord> words;
    for (int k = 0; k < 30; ++k) words.push_back({"alpha", double(k), k + 0.9, k < 15 ? "Speaker 1" : "Speaker 2"});
    const auto turns = words_to_turns(words);
    const NamingOutcome o = name_speakers(c, {{"Speaker 1", 0, 15}, {"Speaker 2", 15, 30}}, words, 30.0, turns, true);
    // Which names come out is left open. The point is that the call returns at all and does not
    // name more labels than the two speakers here.
    EXPECT_LE(o.names.size(), 2U);
}

}  // namespace
}  // namespace vobi
