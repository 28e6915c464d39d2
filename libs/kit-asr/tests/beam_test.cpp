// The lexicon-constrained beam search on an injected joint step.
#include <gtest/gtest.h>

#include "kit-asr/beam.hpp"

#include <cmath>
#include <functional>
#include <limits>

using namespace kit::asr;

namespace {

// Tokens: 0 "▁the", 1 "▁cat", 2 "s", 3 "▁hel", 4 "<blk>".
const std::vector<std::string> kLower{"\xE2\x96\x81the",
                                      "\xE2\x96\x81"
                                      "cat",
                                      "s", "\xE2\x96\x81hel", "<blk>"};
// The blank is the last id, so token logits are at 0 to 4 and duration logits start at 5.
constexpr uint32_t kBlank = 4;

// Logits from a function of (frame, previous token); the state counts the
// tokens of the hypothesis, and the largest count seen is kept.
class FnJoint final : public JointNetwork {
public:
    // Must be set before any step is taken, since calling an empty std::function throws.
    std::function<std::vector<float>(int frame, uint32_t previous)> fn;
    float most_tokens_seen = 0;
    std::expected<void, std::string> step(std::span<const float> frame, uint32_t previous, const DecoderState& state,
                                          JointOutput& out) override {
        most_tokens_seen = std::max(most_tokens_seen, state.state1[0]);
        // The frame number is read back from the first value of the frame, where frames() stored
        // it.
        out.logits = fn(static_cast<int>(frame[0]), previous);
        out.state.state1.assign(kStateSize, state.state1[0] + 1.0f);
        out.state.state2.assign(kStateSize, 0.0f);
        return {};
    }
};

// Pads the token scores with zeros to the full logit count and raises one duration slot: duration
// 1 sets index 4 + 1 + 1 = 6. Tokens left at 0 still take a share of the probability, which
// matters when scores are checked.
std::vector<float> logits(std::vector<float> tokens, int duration) {
    tokens.resize(kBlank + 1 + kDurations, 0.0f);
    tokens[kBlank + 1 + static_cast<size_t>(duration)] = 1.0f;
    return tokens;
}

std::vector<float> frames(size_t n) {
    std::vector<float> f(n * kEncoderWidth, 0.0f);
    for (size_t i = 0; i < n; ++i) f[i * kEncoderWidth] = static_cast<float>(i);
    return f;
}

// constraints() hands out a pointer to the lexicon, so the fixture must outlive the result. It is
// called anew for each search, which lets a test change the mask in between.
struct Fixture {
    Lexicon lexicon = make_lexicon(SpeechLanguage::English, {});
    std::vector<uint8_t> mask{1, 1, 1, 1, 1};
    BeamConstraints constraints() const { return {mask, &lexicon, kLower}; }
};

}  // namespace

// Equal values keep their index order, and asking for more indices than there are values returns
// them all.
TEST(TopK, OrderAndTies) {
    const std::vector<double> v{0.5, 0.9, 0.9, 0.1};
    EXPECT_EQ(top_k_indices(v, 2), (std::vector<size_t>{1, 2}));
    EXPECT_EQ(top_k_indices(v, 10), (std::vector<size_t>{1, 2, 0, 3}));
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The expected order is total even with NaN: a positive NaN ranks above +infinity and a
    // negative one below -infinity.
    const std::vector<double> w{-inf, nan, inf, -nan, 0.0};
    EXPECT_EQ(top_k_indices(w, 5), (std::vector<size_t>{1, 2, 4, 0, 3}));
}

// A negative result means that the first hypothesis ranks ahead. The higher score wins; on equal
// scores the tokens are compared in order, and on equal tokens the earlier frame goes first.
TEST(CompareHypotheses, ScoreThenTokensThenFrame) {
    BeamHypothesis a, b;
    a.score = -1.0;
    b.score = -2.0;
    EXPECT_TRUE(compare_hypotheses(a, b) < 0);
    b.score = -1.0;
    a.tokens = {{0, 0, 1}};
    b.tokens = {{0, 0, 1}, {0, 0, 0}};
    EXPECT_TRUE(compare_hypotheses(a, b) < 0);  // a prefix first
    b.tokens = {{0, 0, 0}};
    EXPECT_TRUE(compare_hypotheses(a, b) > 0);
    b.tokens = a.tokens;
    a.frame = 3;
    b.frame = 2;
    EXPECT_TRUE(compare_hypotheses(a, b) > 0);
}

// The joint has no function set here, so a step taken with zero frames would throw. The outcome
// depends only on whether the starting text is a finished word.
TEST(BeamSearch, NoFrames) {
    Fixture f;
    FnJoint j;
    auto empty = beam_search(0, kBlank, DecoderState{}, "", f.constraints(), j, {});
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->tokens.empty());
    EXPECT_EQ((*empty)->score, 0.0);
    auto word = beam_search(0, kBlank, DecoderState{}, "cat", f.constraints(), j, {});
    ASSERT_TRUE(word && *word);
    auto partial = beam_search(0, kBlank, DecoderState{}, "hel", f.constraints(), j, {});
    // The search itself succeeds; it is the optional inside that is empty.
    ASSERT_TRUE(partial);
    EXPECT_FALSE(*partial);  // none: "hel" is no word
}

// Frame 0 gives "▁hel" a logit of 6 against 3 for "▁cat", so picking the best token at each step
// would take the wrong path; the lexicon has to overrule the scores.
TEST(BeamSearch, PicksTheLexiconPathAndNeverAnUnfinishedWord) {
    Fixture f;
    FnJoint j;
    // Frame 0 wants "▁hel" most, then "▁cat"; frame 1 wants "s".
    j.fn = [](int frame, uint32_t) {
        if (frame == 0) return logits({0, 3, 0, 6, 0}, 1);
        return logits({0, 0, 4, 0, 1}, 1);
    };
    const auto fr = frames(2);
    auto r = beam_search(2, kBlank, DecoderState{}, "", f.constraints(), j, fr);
    ASSERT_TRUE(r && *r) << (r ? "none" : r.error());
    // "hel" + "s" = "hels" is no English word beginning; "hel" alone is
    // unfinished; "cats" wins.
    EXPECT_EQ((*r)->tokens, (std::vector<TokenHit>{{0, 1, 1}, {1, 1, 2}}));

    // With the mask refusing everything but the blank, only blanks remain.
    f.mask = {0, 0, 0, 0, 1};
    auto blanks = beam_search(2, kBlank, DecoderState{}, "", f.constraints(), j, fr);
    ASSERT_TRUE(blanks && *blanks);
    EXPECT_TRUE((*blanks)->tokens.empty());
}

// Duration 0 never leaves the frame and the token outscores the blank, 9 to 8, so only the cap
// ends the run. A largest count of 10 shows that the joint was asked about a hypothesis of ten
// tokens but never about a longer one.
TEST(BeamSearch, TenSymbolsAtOneFrameAtMost) {
    Fixture f;
    FnJoint j;
    j.fn = [](int, uint32_t) { return logits({9, 0, 0, 0, 8}, 0); };
    const auto fr = frames(1);
    auto r = beam_search(1, kBlank, DecoderState{}, "", f.constraints(), j, fr);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(j.most_tokens_seen, 10.0f);
    EXPECT_LE((*r)->tokens.size(), 10u);
}

TEST(BeamSearch, EqualTokensAtOneFrameMergeToTheBetterPath) {
    Fixture f;
    FnJoint j;
    // "▁cat" at frame 0 then a blank, or a blank then "▁cat" at frame 1:
    // both reach frame 2 holding [cat]; the first path scores better.
    j.fn = [](int frame, uint32_t previous) {
        if (frame == 0) return logits({0, 4, 0, 0, 2}, 1);
        // Only the hypothesis that took the blank at frame 0 still has the blank as previous
        // token; the one already holding "▁cat" gets the strong blank below.
        if (frame == 1 && previous == kBlank) return logits({0, 3, 0, 0, 0}, 1);
        return logits({0, 0, 0, 0, 5}, 1);
    };
    const auto fr = frames(3);
    auto r = beam_search(3, kBlank, DecoderState{}, "", f.constraints(), j, fr);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->tokens, (std::vector<TokenHit>{{0, 1, 1}}));
    // Each zero logit adds exp(0) = 1 to the softmax sum: three of them beside 4 and 2 at frame 0,
    // four beside the 5 afterwards. The score is one "▁cat" and two blanks, about -0.174 - 2 *
    // 0.027 = -0.227, with no share from the durations.
    const double z0 = std::log(std::exp(4.0) + std::exp(2.0) + 3.0);
    const double z1 = std::log(std::exp(5.0) + 4.0);
    EXPECT_NEAR((*r)->score, (4.0 - z0) + 2 * (5.0 - z1), 1e-6);
}

// Five logits cover the tokens but leave none for the five durations, hence the expected 10. The
// second search asks for two frames while only one is held.
TEST(BeamSearch, JointErrorsAndShortLogits) {
    Fixture f;
    FnJoint j;
    j.fn = [](int, uint32_t) { return std::vector<float>(5, 0.0f); };
    const auto fr = frames(1);
    auto r = beam_search(1, kBlank, DecoderState{}, "", f.constraints(), j, fr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "decoder-joint gave 5 logits, expected 10");
    auto short_frames = beam_search(2, kBlank, DecoderState{}, "", f.constraints(), j, fr);
    EXPECT_FALSE(short_frames);
}

// The search may stop once the best live hypothesis falls below the threshold, here 12 under the
// best finished score; being equal to it is not enough. Without a finished hypothesis it goes on
// as long as a live one remains, however poor, and with no live ones it stops in either case.
TEST(BeamSearch, StoppingRule) {
    const auto hyps = [](std::vector<double> scores) {
        std::vector<BeamHypothesis> out(scores.size());
        for (size_t i = 0; i < scores.size(); ++i) out[i].score = scores[i];
        return out;
    };
    // Best finished -20.0: the threshold is -32.0.
    EXPECT_FALSE(beam_should_stop(hyps({-20.0}), hyps({-31.0, -33.0})));
    EXPECT_TRUE(beam_should_stop(hyps({-20.0}), hyps({-32.5, -40.0})));
    EXPECT_FALSE(beam_should_stop(hyps({-20.0}), hyps({-32.0})));  // not below
    EXPECT_FALSE(beam_should_stop({}, hyps({-100.0})));
    EXPECT_TRUE(beam_should_stop({}, {}));
    EXPECT_TRUE(beam_should_stop(hyps({-1.0}), {}));
}
