#include "vobi-core/transcript/echo.hpp"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "echo_audio.hpp"

namespace vobi {
namespace {

using kit::asr::Word;

using test_audio::place;
using test_audio::speak;

// Noise bursts with a varied envelope, so loudness contours have a shape.
std::vector<float> bursts(double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::uniform_int_distribution<int> len(800, 8000);
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
    std::size_t at = 0;
    bool on = true;
    while (at < out.size()) {
        const auto n = static_cast<std::size_t>(len(rng));
        const float gain = on ? 0.05f + 0.3f * (noise(rng) + 1.0f) : 0.0f;
        for (std::size_t k = at; k < std::min(out.size(), at + n); ++k) out[k] = gain * noise(rng);
        at += n;
        on = !on;
    }
    return out;
}

TEST(EchoFrames, LevelsAndOutsideFrames) {
    std::vector<float> track(480, 0.5f);  // three frames at 0.25 mean square
    const auto levels = frame_levels_at(track, -1, 5);
    ASSERT_EQ(levels.size(), 5u);
    EXPECT_EQ(levels[0], -100.0f);
    EXPECT_EQ(levels[1], 10.0f * std::log10(0.25f + 1e-10f));
    EXPECT_EQ(levels[3], levels[1]);
    EXPECT_EQ(levels[4], -100.0f);
    EXPECT_EQ(frame_levels(track, 0, 3), (std::vector<float>(levels.begin() + 1, levels.begin() + 4)));
    // A partly covered frame is outside; silence reads 10 log10(1e-10).
    std::vector<float> silent(200, 0.0f);
    EXPECT_EQ(frame_levels_at(silent, 0, 2), (std::vector<float>{10.0f * std::log10(1e-10f), -100.0f}));
    EXPECT_EQ(frame_levels_at(silent, std::numeric_limits<std::int64_t>::max(), 2),
              (std::vector<float>{-100.0f, -100.0f}));
}

TEST(EchoLagEstimate, ShortIdenticalAndDelayed) {
    const auto mic = bursts(20.0, 1);
    EXPECT_EQ(estimate_echo_lag(std::span(mic).first(64159), mic), (EchoLag{0.0, 0.0f}));
    const auto same = estimate_echo_lag(mic, mic);
    EXPECT_EQ(same.seconds, 0.0);
    EXPECT_NEAR(same.likeness, 1.0f, 1e-5f);
    // The others track is the microphone delayed by 0.5 s: the microphone leads.
    std::vector<float> others(mic.size(), 0.0f);
    place(others, mic, 0.5, 1.0f);
    const auto delayed = estimate_echo_lag(mic, others);
    EXPECT_EQ(delayed.seconds, -0.5);
    EXPECT_GT(delayed.likeness, 0.9f);
    // Unrelated tracks: weak or no likeness, lag 0 when below 0.1.
    const auto other = bursts(20.0, 2);
    const auto unrelated = estimate_echo_lag(mic, other);
    if (unrelated.likeness < 0.1f) {
        EXPECT_EQ(unrelated.seconds, 0.0);
    }
    EXPECT_LT(unrelated.likeness, 0.3f);
}

TEST(EchoWordKey, CaseMarksAndCanonicalForm) {
    EXPECT_EQ(echo_word_key("Hello,"), "hello");
    EXPECT_EQ(echo_word_key("HELLO."), echo_word_key("hello"));
    EXPECT_EQ(echo_word_key("don't"), "dont");
    EXPECT_EQ(echo_word_key("\u00c9t\u00e9"), "e\u0301te\u0301");  // precomposed in, decomposed out
    EXPECT_EQ(echo_word_key("E\u0301te\u0301!"), "e\u0301te\u0301");
    EXPECT_EQ(echo_word_key("42%"), "42");
    EXPECT_EQ(echo_word_key("?!"), "");
    EXPECT_EQ(echo_word_key("\xff"), "");  // a bad byte is U+FFFD, a symbol
}

TEST(EchoFilter, SaidWithinOneSecondOfTheShiftedStart) {
    const std::vector<float> silent(16000 * 20, 0.0f);
    const std::vector<Word> mic{{"hello", 5.0, 5.4}};
    EchoOptions text_only{.mode = "text"};
    // Lag 0.3: the shifted start is 4.7; 0.9 s from it is said, 1.0 s is not.
    auto r = filter_echo_words(mic, silent, silent, 0.3, {{"Hello.", 5.6, 6.0}}, text_only);
    EXPECT_TRUE(r.kept.empty());
    r = filter_echo_words(mic, silent, silent, 0.25, {{"Hello.", 5.75, 6.0}}, text_only);
    EXPECT_EQ(r.kept, mic);
    r = filter_echo_words(mic, silent, silent, 0.3, {{"Hello.", 3.8, 4.0}}, text_only);
    EXPECT_TRUE(r.kept.empty());
    r = filter_echo_words(mic, silent, silent, 0.3, {{"yellow", 4.7, 5.0}}, text_only);
    EXPECT_EQ(r.kept, mic);
    // Nothing to filter.
    r = filter_echo_words({}, silent, silent, 0.0, {}, {});
    EXPECT_TRUE(r.kept.empty());
    EXPECT_TRUE(r.louder_trusted);
}

TEST(EchoFilter, LouderIsTrustedOnlyWhenEnoughLouderWordsAreAlsoSaid) {
    // The others track is loud throughout, the microphone nearly silent: every
    // microphone word is louder. Two of twelve are also said (2 < 0.25 * 12).
    std::vector<float> others(16000 * 30);
    for (std::size_t k = 0; k < others.size(); ++k) others[k] = (k % 2) ? 0.5f : -0.5f;
    const std::vector<float> mic(others.size(), 0.001f);
    std::vector<Word> words;
    for (int k = 0; k < 12; ++k) words.push_back({"w" + std::to_string(k), 1.0 + 2.0 * k, 1.5 + 2.0 * k});
    const std::vector<Word> said{{"w0", 1.0, 1.5}, {"w1", 3.0, 3.5}};
    auto r = filter_echo_words(words, mic, others, 0.0, said, {.mode = "both"});
    EXPECT_EQ(r.louder, 12u);
    EXPECT_EQ(r.louder_said, 2u);
    EXPECT_FALSE(r.louder_trusted);
    EXPECT_EQ(r.kept, std::vector<Word>(words.begin() + 2, words.end()));
    // An unknown mode is "both"; "energy" drops every louder word.
    EXPECT_EQ(filter_echo_words(words, mic, others, 0.0, said, {.mode = "loud?"}).kept, r.kept);
    EXPECT_TRUE(filter_echo_words(words, mic, others, 0.0, said, {.mode = "energy"}).kept.empty());
    EXPECT_EQ(filter_echo_words(words, mic, others, 0.0, said, {.mode = "none"}).kept, words);
    // With three said it is trusted and all twelve go.
    const std::vector<Word> three{{"w0", 1.0, 1.5}, {"w1", 3.0, 3.5}, {"w2", 5.0, 5.5}};
    r = filter_echo_words(words, mic, others, 0.0, three, {.mode = "both"});
    EXPECT_TRUE(r.louder_trusted);
    EXPECT_TRUE(r.kept.empty());
    // A word whose lag-shifted window lies past the others track is never louder.
    r = filter_echo_words({{"late", 29.5, 29.9}}, mic, others, -1.0, {}, {.mode = "energy"});
    EXPECT_EQ(r.louder, 0u);
    EXPECT_EQ(r.kept.size(), 1u);
}

// The far side speaks on the others track and is heard, delayed by 0.3 s and
// quieter, on the microphone; the user speaks while the far side is silent.
struct SpokenCall : ::testing::Test {
    testkit::TempDir dir;
    std::vector<float> far;
    std::vector<float> own;
    std::vector<float> others;
    std::vector<float> mic;
    void SetUp() override {
        far = speak(dir, "far", "the quarterly numbers look much better than last year");
        own = speak(dir, "own", "thank you I agree");
        others.assign(16000 * 14, 0.0f);
        mic.assign(others.size(), 0.0f);
        place(others, far, 1.0, 1.0f);
        place(mic, far, 1.3, 0.25f);
        place(mic, own, 9.0, 1.0f);
    }
};

TEST_F(SpokenCall, LagShapeAndFilter) {
    const EchoLag lag = estimate_echo_lag(mic, others);
    EXPECT_NEAR(lag.seconds, 0.3, 0.011);
    EXPECT_GT(lag.likeness, 0.5f);
    const double far_end = 1.0 + static_cast<double>(far.size()) / 16000.0;
    // Echo words inside the far side's speech on the microphone; the user's own.
    const std::vector<Word> mic_words{
        {"quarterly", 1.9, 2.5}, {"numbers", 2.6, 3.1}, {"thank", 9.1, 9.4}, {"agree", 9.8, 10.3}};
    EXPECT_LT(far_end + 0.3, 9.0);
    EXPECT_GE(shape_likeness(mic, others, 1.9, 2.5), 0.6f);
    EXPECT_EQ(shape_likeness(mic, others, 9.1, 9.4), 0.0f);  // the others track is silent there
    const auto result = filter_echo_words(mic_words, mic, others, lag.seconds, {}, {.mode = "both+shape"});
    ASSERT_EQ(result.kept.size(), 2u);
    EXPECT_EQ(result.kept[0].text, "thank");
    EXPECT_EQ(result.kept[1].text, "agree");
    // Without the shape test the louder test alone finds the echo.
    const auto loud = filter_echo_words(mic_words, mic, others, lag.seconds, {}, {.mode = "both"});
    EXPECT_EQ(loud.louder, 2u);
    EXPECT_EQ(loud.kept, result.kept);
    // In mode "shape" only the shape test drops words.
    const auto shape = filter_echo_words(mic_words, mic, others, lag.seconds, {}, {.mode = "shape"});
    EXPECT_EQ(shape.kept, result.kept);
    EXPECT_EQ(shape.louder, 0u);
}

TEST(EchoShape, WordAtTheStartReadsOutsideFrames) {
    const auto mic = bursts(6.0, 3);
    // start < 0.15 s: the contours begin before sample 0 on both tracks.
    const float same = shape_likeness(mic, mic, 0.05, 0.5);
    EXPECT_NEAR(same, 1.0f, 1e-5f);
    EXPECT_EQ(shape_likeness(mic, mic, std::nan(""), 0.5), shape_likeness(mic, mic, std::nan(""), 0.5));
    EXPECT_GE(shape_likeness(mic, mic, 1e300, -1e300), 0.0f);
}

}  // namespace
}  // namespace vobi
