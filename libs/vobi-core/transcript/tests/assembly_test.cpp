/*
 * Runs the whole assembly from recognised words, diarizer segments and audio to turns, labels,
 * voice prints and metrics. Most tests fill an AssemblyInput by hand and use a synthetic track, so
 * that a single rule decides the outcome. The call context is passed as a pointer: null skips
 * naming, otherwise its callbacks receive the turns and may rename them. The last test uses spoken
 * audio to check that echoes of the far side are told from the user's own words.
 */
#include "vobi-core/transcript/assembly.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "echo_audio.hpp"

namespace vobi {
namespace {

using kit::asr::Word;
using kit::diar::SpeakerSegment;

// Samples alternate between plus and minus the amplitude at 16 kHz, so the level is constant and
// the peak equals the amplitude. An amplitude of 0 gives a silent track of the right length.
std::vector<float> tone(double seconds, float amplitude) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = (k % 2) ? amplitude : -amplitude;
    return out;
}

TEST(Assembly, ShortOthersTrackIsOneSpeakerWithoutDiarizerMetrics) {
    AssemblyInput in;
    in.others_words = {{"hello", 0.0, 0.2}, {"there", 0.25, 0.45}};
    // The two segments would split the words between two speakers if they were used; on a track
    // this short they must be ignored.
    in.streaming_segments = {{"n0", 0.0, 0.2}, {"n1", 0.2, 0.5}};
    in.metrics = {{"asr_seconds", 3.0}};
    const auto others = tone(0.5, 0.1f);
    const auto out = assemble_turns(in, others, std::nullopt, nullptr);
    ASSERT_EQ(out.turns.size(), 1u);
    EXPECT_EQ(out.turns[0].speaker, "Speaker 1");
    EXPECT_EQ(out.turns[0].text, "hello there");
    EXPECT_TRUE(out.voice_prints.empty());
    // Metrics that come in with the input are carried through to the output.
    EXPECT_EQ(out.metrics.at("asr_seconds"), 3.0);
    EXPECT_FALSE(out.metrics.contains("nemo_speakers_0"));
    EXPECT_FALSE(out.metrics.contains("echo_lag"));
    EXPECT_TRUE(out.metrics.contains("others_peak_0"));
    EXPECT_EQ(out.speaker_labels, std::vector<std::string>{"Speaker 1"});
}

TEST(Assembly, NoMicrophoneTrackMeansNoMeTurns) {
    AssemblyInput in;
    in.others_words = {{"one", 1.0, 1.5}, {"two", 10.9, 11.2}};
    // "yeah" lies between the others' two words and would make a turn of the user if words alone
    // were enough.
    in.microphone_words = std::vector<Word>{{"yeah", 10.0, 10.4}};
    const auto others = tone(12.0, 0.1f);
    auto out = assemble_turns(in, others, std::nullopt, nullptr);
    for (const Turn& t : out.turns) EXPECT_NE(t.speaker, "Me");
    EXPECT_FALSE(out.metrics.contains("mic_words_kept"));
    // Heard words are counted from the recogniser's list even without a track, while none can be
    // kept.
    EXPECT_EQ(out.metrics.at("mic_heard_words_0"), 1.0);
    EXPECT_EQ(out.metrics.at("mic_kept_words_0"), 0.0);
    // An empty microphone track is the same as none.
    const std::vector<float> empty;
    out = assemble_turns(in, others, std::span<const float>(empty), nullptr);
    for (const Turn& t : out.turns) EXPECT_NE(t.speaker, "Me");
}

TEST(Assembly, TwoSpeakersWithoutCallContextAndVoicePrints) {
    AssemblyInput in;
    for (int k = 0; k < 5; ++k) in.others_words.push_back({"a" + std::to_string(k), k * 1.0, k * 1.0 + 0.8});
    for (int k = 0; k < 5; ++k) in.others_words.push_back({"b" + std::to_string(k), 10 + k * 1.0, 10.8 + k * 1.0});
    // n1 speaks first although n0 sorts first, so the numbering must follow time and not label
    // text.
    in.streaming_segments = {{"n1", 0, 5}, {"n0", 10, 15}};
    ClusteringSegments c;
    c.segments = {{"vS1", 0, 5}, {"vS2", 10, 15}};
    // The prints belong to clustering labels while the turns come from streaming segments. They
    // are matched by overlap: vS1 covers 0-5 like n1, which becomes Speaker 1.
    c.voice_prints = {{"vS1", {1.0f}}, {"vS2", {2.0f}}};
    in.clustering = c;
    const auto others = tone(16.0, 0.1f);
    const auto out = assemble_turns(in, others, std::nullopt, nullptr);
    ASSERT_EQ(out.turns.size(), 2u);
    EXPECT_EQ(out.turns[0].speaker, "Speaker 1");
    EXPECT_EQ(out.turns[1].speaker, "Speaker 2");
    // With a null call context there is no naming result, and the names and captioned speakers
    // stay empty.
    EXPECT_FALSE(out.naming);
    EXPECT_TRUE(out.names.empty());
    EXPECT_TRUE(out.captioned.empty());
    EXPECT_EQ(out.voice_prints, (LabelPrints{{"Speaker 1", {1.0f}}, {"Speaker 2", {2.0f}}}));
    EXPECT_EQ(out.metrics.at("nemo_speakers_0"), 2.0);
    EXPECT_EQ(out.metrics.at("vbx_speakers_0"), 2.0);
}

TEST(Assembly, BriefVoiceIsFoldedAndLosesItsPrint) {
    AssemblyInput in;
    // Speaker A talks, B says one word in the middle, A goes on.
    for (int k = 0; k < 6; ++k) in.others_words.push_back({"a" + std::to_string(k), k * 0.5, k * 0.5 + 0.4});
    // The pauses around this word are only 0.1 s, and the same speaker talks on both sides, so it
    // has a clear neighbour to fold into.
    in.others_words.push_back({"yes", 3.0, 3.3});
    for (int k = 0; k < 6; ++k) in.others_words.push_back({"c" + std::to_string(k), 3.4 + k * 0.5, 3.8 + k * 0.5});
    // The short segment of 2.95-3.35 covers just the word "yes" and gives it a speaker of its own
    // before folding.
    in.streaming_segments = {{"n0", 0, 2.95}, {"n1", 2.95, 3.35}, {"n0", 3.35, 7}};
    ClusteringSegments c;
    c.segments = {{"vS1", 0, 2.95}, {"vS2", 2.95, 3.35}, {"vS1", 3.35, 7}};
    c.voice_prints = {{"vS1", {1.0f}}, {"vS2", {2.0f}}};
    in.clustering = c;
    const auto others = tone(8.0, 0.1f);
    const auto out = assemble_turns(in, others, std::nullopt, nullptr);
    // One word in 0.3 s is a brief voice: folded into its neighbour.
    EXPECT_EQ(out.metrics.at("voices_crumbs"), 1.0);
    // The print of the folded voice goes with its label; otherwise a print would remain for a
    // speaker without turns.
    EXPECT_EQ(out.voice_prints, (LabelPrints{{"Speaker 1", {1.0f}}}));
    // Once "yes" has the neighbour's label the three stretches are one turn, with the word in its
    // place by time.
    ASSERT_EQ(out.turns.size(), 1u);
    EXPECT_EQ(out.turns[0].text, "a0 a1 a2 a3 a4 a5 yes c0 c1 c2 c3 c4 c5");
}

// Labels are numbered by the voices the transcript holds, and each keeps the
// print of its own voice: a diarizer label that got no words, or whose words
// were folded away, takes neither a number nor a print with it.
TEST(Assembly, LabelsStartAtOneWithThePrintOfTheVoiceThatSpoke) {
    // Both cases give the clustering the same limits as the streaming segments, so vS1 belongs to
    // the voice that disappears and vS2 to the one that stays.
    struct Case {
        std::string_view what;
        std::vector<Word> words;
        std::vector<SpeakerSegment> streaming;
        std::vector<SpeakerSegment> clustering;
        std::string first_text;
    };
    std::vector<Word> later;
    for (int k = 0; k < 6; ++k) later.push_back({"w" + std::to_string(k), 3.0 + k, 3.8 + k});
    std::vector<Word> after_yes = later;
    // "yes" at 2.2-2.5 lies in n1's segment of 2.1-2.6 and ends 0.5 s before w0, so it can fold
    // into the voice that follows.
    after_yes.insert(after_yes.begin(), {"yes", 2.2, 2.5});
    const Case cases[] = {
        {"the first segment got no words", later, {{"n1", 0, 2}, {"n0", 3, 10}}, {{"vS1", 0, 2}, {"vS2", 3, 10}},
         "w0 w1 w2 w3 w4 w5"},
        {"the first voice was folded away", after_yes, {{"n1", 2.1, 2.6}, {"n0", 3, 10}},
         {{"vS1", 2.1, 2.6}, {"vS2", 3, 10}}, "yes w0 w1 w2 w3 w4 w5"},
    };
    // What remains must be numbered from 1 in both cases, whether the first voice never got a word
    // or lost its only one.
    for (const Case& c : cases) {
        AssemblyInput in;
        in.others_words = c.words;
        in.streaming_segments = c.streaming;
        ClusteringSegments clustering;
        clustering.segments = c.clustering;
        clustering.voice_prints = {{"vS1", {1.0f}}, {"vS2", {2.0f}}};
        in.clustering = clustering;
        const auto others = tone(11.0, 0.1f);
        const auto out = assemble_turns(in, others, std::nullopt, nullptr);
        EXPECT_EQ(out.speaker_labels, std::vector<std::string>{"Speaker 1"}) << c.what;
        ASSERT_EQ(out.turns.size(), 1u) << c.what;
        EXPECT_EQ(out.turns[0].speaker, "Speaker 1") << c.what;
        EXPECT_EQ(out.turns[0].text, c.first_text) << c.what;
        // The 2.0 is the print of vS2, the voice that spoke. Getting 1.0 here would mean that the
        // numbers were closed up but the prints were left with the old order.
        EXPECT_EQ(out.voice_prints, (LabelPrints{{"Speaker 1", {2.0f}}})) << c.what;
    }
}

TEST(Assembly, ALabelTheNamingStageTookAwayKeepsNoPrint) {
    AssemblyInput in;
    for (int k = 0; k < 4; ++k) in.others_words.push_back({"w" + std::to_string(k), k * 1.0, k * 1.0 + 0.8});
    in.streaming_segments = {{"n0", 0, 5}};
    ClusteringSegments clustering;
    clustering.segments = {{"vS1", 0, 5}};
    clustering.voice_prints = {{"vS1", {1.0f}}};
    in.clustering = clustering;
    const auto others = tone(6.0, 0.1f);
    AssemblyCallContext call;
    // Two people on the display: every word moves to labels of their own.
    call.name_speakers = [](const std::vector<SpeakerSegment>&, const std::vector<SpeakerWord>&, double,
                            std::vector<Turn> turns, bool) {
        NamingOutcome o;
        for (std::size_t k = 0; k < turns.size(); ++k) turns[k].speaker = k % 2 ? "Speaker 3" : "Speaker 2";
        o.turns = std::move(turns);
        o.labels = {"Speaker 2", "Speaker 3"};
        return o;
    };
    // The same input without a call context keeps the print, which shows that the naming stage is
    // what removes it below.
    EXPECT_EQ(assemble_turns(in, others, std::nullopt, nullptr).voice_prints, (LabelPrints{{"Speaker 1", {1.0f}}}));
    const auto out = assemble_turns(in, others, std::nullopt, &call);
    // The labels reported are those the naming stage returned. Speaker 1 is not among them, so its
    // print has no owner and must not be handed to another label.
    EXPECT_EQ(out.speaker_labels, (std::vector<std::string>{"Speaker 2", "Speaker 3"}));
    EXPECT_TRUE(out.voice_prints.empty());
}

TEST(Assembly, EqualStartsKeepOthersBeforeMe) {
    AssemblyInput in;
    in.others_words = {{"hi", 5.0, 5.4}};
    in.microphone_words = std::vector<Word>{{"hey", 5.0, 5.4}};
    const auto others = tone(8.0, 0.0f);
    const auto mic = tone(8.0, 0.0f);
    // Silent tracks: nothing is louder, nothing said, so "hey" stays.
    const auto out = assemble_turns_with(in, others, std::span<const float>(mic), nullptr, {.mode = "energy"});
    ASSERT_EQ(out.unfolded_turns.size(), 2u);
    // Both words start at 5.0, so time cannot order them; the others' word must come first every
    // time.
    EXPECT_EQ(out.unfolded_turns[0].speaker, "Speaker 1");
    EXPECT_EQ(out.unfolded_turns[1].speaker, "Me");
    EXPECT_EQ(out.metrics.at("mic_words_kept"), 1.0);
    EXPECT_EQ(out.metrics.at("mic_words_heard"), 1.0);
}

// Follows one call through both callbacks: evidence is weighed on turns that still carry "Speaker
// 1", and the naming stage then replaces that label by "Bo". The lambdas store what they were
// given so that it can be checked afterwards.
TEST(Assembly, NamingStageThroughTheCallContext) {
    AssemblyInput in;
    for (int k = 0; k < 4; ++k) in.others_words.push_back({"w" + std::to_string(k), k * 1.0, k * 1.0 + 0.8});
    in.streaming_segments = {{"n3", 0, 5}};
    in.context_bound = 1;
    const auto others = tone(6.0, 0.1f);

    std::vector<SpeakerSegment> seen_segments;
    double seen_seconds = 0;
    bool seen_trusted = false;
    std::set<std::string> seen_my_names;
    AssemblyCallContext call;
    // The repeated, unsorted names must reach the callback as a set, so "Zoe" counts once.
    call.my_names = {"Zoe", "Ana", "Zoe"};
    call.has_captions = true;
    call.name_speakers = [&](const std::vector<SpeakerSegment>& segments, const std::vector<SpeakerWord>& words,
                             double seconds, std::vector<Turn> turns, bool trusted) {
        seen_segments = segments;
        seen_seconds = seconds;
        seen_trusted = trusted;
        EXPECT_EQ(words.size(), 4u);
        NamingOutcome o;
        // Renaming the turns is the callback's own work; names below only reports the mapping.
        for (Turn& t : turns) t.speaker = "Bo";
        o.turns = std::move(turns);
        o.labels = {"Bo"};
        o.lag = 0.5;
        o.score = 0.7;
        o.names = {{"Speaker 1", "Bo"}};
        o.captioned = {"Speaker 1"};
        return o;
    };
    call.weigh_name_evidence = [&](const std::vector<Turn>& turns, const std::map<std::string, std::string>& given,
                                   const std::set<std::string>& mine) {
        // No names are given in advance, and the turns seen here must not have been renamed yet.
        EXPECT_TRUE(given.empty());
        EXPECT_EQ(turns.at(0).speaker, "Speaker 1");
        seen_my_names = mine;
        return std::map<std::string, std::string>{{"Speaker 1", "Bo"}};
    };
    const auto out = assemble_turns(in, others, std::nullopt, &call);
    // The naming stage gets segments with the diarizer's own labels, here n3, not the "Speaker N"
    // names.
    EXPECT_EQ(seen_segments, in.streaming_segments);
    // The duration is the length of the others track, 6 s, not the end of the last word at 3.8.
    EXPECT_EQ(seen_seconds, 6.0);
    EXPECT_TRUE(seen_trusted);
    EXPECT_EQ(seen_my_names, (std::set<std::string>{"Ana", "Zoe"}));
    ASSERT_TRUE(out.naming);
    // The turns from before the renaming are kept beside the evidence, so the two can still be
    // matched by label.
    EXPECT_EQ(out.naming->turns_before.at(0).speaker, "Speaker 1");
    EXPECT_EQ(out.naming->evidence.at("Speaker 1"), "Bo");
    EXPECT_EQ(out.turns.at(0).speaker, "Bo");
    EXPECT_EQ(out.unfolded_turns.at(0).speaker, "Bo");
    EXPECT_EQ(out.speaker_labels, std::vector<std::string>{"Bo"});
    EXPECT_EQ(out.names.at("Speaker 1"), "Bo");
    // The lag and score that the callback set appear as context_lag and context_correlation. The
    // split was left unset and therefore gets no key.
    EXPECT_EQ(out.metrics.at("context_lag"), 0.5);
    EXPECT_EQ(out.metrics.at("context_correlation"), 0.7);
    EXPECT_EQ(out.metrics.at("context_named"), 1.0);
    EXPECT_EQ(out.metrics.at("context_captioned"), 1.0);
    EXPECT_EQ(out.metrics.at("context_bound"), 1.0);
    EXPECT_FALSE(out.metrics.contains("context_split"));
}

TEST(Assembly, EmptyAndNotANumberInputsGiveAResult) {
    AssemblyInput in;
    auto out = assemble_turns(in, {}, std::nullopt, nullptr);
    EXPECT_TRUE(out.turns.empty());
    EXPECT_TRUE(out.speaker_labels.empty());
    // Without words or audio no metric is written, not even a zero.
    EXPECT_TRUE(out.metrics.empty());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each position of a time is NaN at least once: start only, end only and both. The words with
    // real times show that one bad entry does not cost the rest.
    in.others_words = {{"a", nan, 1.0}, {"b", 1.0, nan}, {"c", 2.0, 2.5}, {",", nan, nan}};
    in.streaming_segments = {{"n0", nan, 3.0}, {"n1", 1.0, nan}, {"n0", 2.0, 4.0}};
    in.microphone_words = std::vector<Word>{{"x", nan, nan}, {"y", 3.0, 3.2}};
    ClusteringSegments c;
    c.segments = {{"vS1", nan, nan}};
    c.spans = {{{1.0f}, nan, 2.0}, {{1.0f}, 0.0, 4.0}};
    in.clustering = c;
    const auto others = tone(5.0, 0.1f);
    const auto mic = tone(5.0, 0.05f);
    out = assemble_turns(in, others, std::span<const float>(mic), nullptr);
    std::size_t words = 0;
    // Words in a turn are joined by single spaces, so the count is spaces plus one.
    for (const Turn& t : out.turns)
        words += static_cast<std::size_t>(std::count(t.text.begin(), t.text.end(), ' ')) + 1;
    // Four words of the others and two of the microphone went in. Words with bad times may be
    // dropped, so only an upper limit is checked: none may appear twice.
    EXPECT_LE(words, 6u);
    EXPECT_FALSE(out.turns.empty());
}

// A call on real speech: the far side on the others track, heard again
// (0.3 s later, quieter) by the microphone, and the user's own words.
TEST(Assembly, SpokenCallKeepsOnlyTheUsersOwnWords) {
    testkit::TempDir dir;
    const auto far = test_audio::speak(dir, "far", "the quarterly numbers look much better than last year");
    const auto own = test_audio::speak(dir, "own", "thank you I agree");
    std::vector<float> others(16000 * 14, 0.0f);
    std::vector<float> mic(others.size(), 0.0f);
    test_audio::place(others, far, 1.0, 1.0f);
    // The far voice returns 0.3 s later at a quarter of its level, which is the delay that
    // echo_lag must find.
    test_audio::place(mic, far, 1.3, 0.25f);
    test_audio::place(mic, own, 9.0, 1.0f);

    AssemblyInput in;
    // Only part of the spoken sentence is listed, in 1.0-2.8. The two echo words below carry the
    // same texts shifted by 0.3 s: "quarterly" moves from 1.3 to 1.6 and "numbers" from 2.0 to
    // 2.3.
    in.others_words = {{"the", 1.0, 1.2}, {"quarterly", 1.3, 1.9}, {"numbers", 2.0, 2.5}, {"look", 2.6, 2.8}};
    in.streaming_segments = {{"n0", 1.0, 4.5}};
    // The recogniser heard the echo too, and the user.
    in.microphone_words = std::vector<Word>{{"quarterly", 1.6, 2.2}, {"numbers", 2.3, 2.8}, {"thank", 9.1, 9.4},
                                            {"you", 9.4, 9.6},       {"I", 9.7, 9.8},       {"agree", 9.8, 10.3}};
    const auto out = assemble_turns(in, others, std::span<const float>(mic), nullptr);
    ASSERT_EQ(out.turns.size(), 2u);
    EXPECT_EQ(out.turns[0].speaker, "Speaker 1");
    EXPECT_EQ(out.turns[1].speaker, "Me");
    // The four own words lie at 9.1-10.3, where the others track is silent, and their gaps are at
    // most 0.1 s, so they form one turn.
    EXPECT_EQ(out.turns[1].text, "thank you I agree");
    EXPECT_NEAR(out.metrics.at("echo_lag"), 0.3, 0.011);
    EXPECT_EQ(out.metrics.at("mic_words_heard"), 6.0);
    // Six words were heard; the two echoes are removed and four remain.
    EXPECT_EQ(out.metrics.at("mic_words_kept"), 4.0);
    // "Me" ranks 0 and comes before every numbered speaker from 1 on, although the far side spoke
    // first.
    EXPECT_EQ(out.speaker_labels, (std::vector<std::string>{"Me", "Speaker 1"}));
}

}  // namespace
}  // namespace vobi
