// Greedy token-and-duration decoding: an injected joint step for the loop's
// rules, the real sessions for whole tracks.
#include "asr_fixture.hpp"

#include <map>

using namespace kit::asr;
using namespace asrtest;

namespace {

// A joint step scripted per (frame, previous token): the logits to return.
// Frames are told apart by the first value of the encoder frame. It also
// records the state each step was given (state1[0]).
class ScriptedJoint final : public JointNetwork {
public:
    explicit ScriptedJoint(uint32_t blank) : blank_(blank) {}
    std::map<std::pair<int, uint32_t>, std::vector<float>> table;
    std::vector<float> fallback;
    std::vector<float> seen_state;
    size_t calls = 0;

    std::expected<void, std::string> step(std::span<const float> frame, uint32_t previous, const DecoderState& state,
                                          JointOutput& out) override {
        ++calls;
        seen_state.push_back(state.state1[0]);
        const auto it = table.find({static_cast<int>(frame[0]), previous});
        out.logits = it != table.end() ? it->second : fallback;
        out.state.state1.assign(kStateSize, state.state1[0] + 1.0f);
        out.state.state2.assign(kStateSize, 0.0f);
        return {};
    }

    // logits for V = blank + 1 tokens: `token` at 1.0, duration d at 1.0.
    std::vector<float> pick(uint32_t token, int d) const {
        std::vector<float> l(blank_ + 1 + kDurations, 0.0f);
        l[token] = 1.0f;
        l[blank_ + 1 + static_cast<size_t>(d)] = 1.0f;
        return l;
    }

private:
    uint32_t blank_;
};

// Encoder frames whose first value is the frame number.
std::vector<float> numbered_frames(size_t n) {
    std::vector<float> f(n * kEncoderWidth, 0.0f);
    for (size_t i = 0; i < n; ++i) f[i * kEncoderWidth] = static_cast<float>(i);
    return f;
}

}  // namespace

TEST(GreedyChunk, BlankOfDurationZeroStillAdvances) {
    ScriptedJoint j(4);
    j.fallback = j.pick(4, 0);
    const auto frames = numbered_frames(5);
    auto r = decode_chunk_greedy(j, frames, 5, 4);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(j.calls, 5u);
}

TEST(GreedyChunk, DurationsStateAndTheTenSymbolLimit) {
    ScriptedJoint j(4);
    j.fallback = j.pick(4, 1);
    j.table[{0, 4}] = j.pick(2, 2);  // frame 0: token 2, two frames on
    j.table[{2, 2}] = j.pick(1, 0);  // frame 2 after token 2: token 1, stay
    j.table[{2, 1}] = j.pick(1, 0);  // ... and again, for ever
    const auto frames = numbered_frames(4);
    auto r = decode_chunk_greedy(j, frames, 4, 4);
    ASSERT_TRUE(r);
    std::vector<TokenHit> want{{0, 2, 2}};
    for (int i = 0; i < 10; ++i) want.push_back({2, 0, 1});
    EXPECT_EQ(*r, want);  // the tenth token at frame 2 moves on to frame 3
    // The state advances with every emitted token, not with blanks: frame 3's
    // blank sees the state after 11 tokens.
    EXPECT_EQ(j.seen_state.back(), 11.0f);
}

TEST(GreedyChunk, TiesPickTheLowerIdAndTheShorterDuration) {
    ScriptedJoint j(4);
    std::vector<float> l(10, 0.0f);
    l[1] = l[3] = 2.0f;          // tokens 1 and 3 tie
    l[5 + 2] = l[5 + 4] = 1.0f;  // durations 2 and 4 tie
    j.fallback = j.pick(4, 1);
    j.table[{0, 4}] = l;
    const auto frames = numbered_frames(3);
    auto r = decode_chunk_greedy(j, frames, 3, 4);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<TokenHit>{{0, 2, 1}}));
}

TEST(GreedyChunk, BiasAndRestrictedSteps) {
    ScriptedJoint j(4);
    j.fallback = j.pick(4, 1);
    j.table[{0, 4}] = j.pick(3, 1);
    j.table[{0, 4}][2] = 0.5f;  // second best
    const std::vector<float> bias{0, 0, 0, -std::numeric_limits<float>::infinity(), 0};
    uint64_t restricted = 0;
    const auto frames = numbered_frames(2);
    auto r = decode_chunk_greedy(j, frames, 2, 4, {bias, &restricted});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<TokenHit>{{0, 1, 2}}));
    EXPECT_EQ(restricted, 1u);
}

TEST(GreedyChunk, ShortLogitsAndShortFramesAreErrors) {
    ScriptedJoint j(4);
    j.fallback = std::vector<float>(9, 0.0f);  // V + 5 = 10
    const auto frames = numbered_frames(2);
    auto r = decode_chunk_greedy(j, frames, 2, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "decoder-joint gave 9 logits, expected 10");
    auto f = decode_chunk_greedy(j, frames, 3, 4);
    EXPECT_FALSE(f);
}

TEST(TokenFitsScript, Table) {
    struct Case {
        const char* text;
        bool latin, cyrillic, greek;
    };
    const Case cases[] = {
        {"\xE2\x96\x81hello", true, false, false},
        {"\xC3\xA9\xC5\x82\xE1\xBA\xA1", true, false, false},  // é ł ạ
        {"\xC2\xAA", false, false, false},                     // ª: a letter below U+00C0
        {"\xC2\xB5", false, false, false},                     // µ
        {"\xC2\xBA", false, false, false},                     // º
        {"\xE2\xB1\xA0", false, false, false},                 // Ⱡ U+2C60
        {"\xD0\xBC\xD0\xB8\xD1\x80", false, true, false},      // мир
        {"\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xBF\xCF\x82", false, false, true},
        {"\xE1\xBC\x80", false, false, true},  // ἀ U+1F00
        {"42.", true, true, true},
        {"\xE2\x96\x81", true, true, true},
        {"<unk>", false, false, false},
        {"<>", true, true, true},  // two bytes: not a special token
    };
    for (const auto& c : cases) {
        EXPECT_EQ(token_fits_script(ScriptClass::Latin, c.text), c.latin) << c.text;
        EXPECT_EQ(token_fits_script(ScriptClass::Cyrillic, c.text), c.cyrillic) << c.text;
        EXPECT_EQ(token_fits_script(ScriptClass::Greek, c.text), c.greek) << c.text;
    }
}

TEST(GreedyDecode, ScriptedTrackThroughTheRealSessions) {
    Bundle b;
    auto m = b.load();
    Script s(40000);
    s.token(2, kThe, 1).token(5, kCat, 0).token(6, kS, 2).token(12, kMir, 1);
    s.token(20, kDot, 0, /*loud=*/5.0f);  // loud enough to beat the repeat penalty: ten in a row
    auto r = greedy_decode(m, s.pcm);
    ASSERT_TRUE(r) << r.error();
    std::vector<TokenHit> want{{2, 1, kThe}, {5, 0, kCat}, {6, 2, kS}, {12, 1, kMir}};
    for (int i = 0; i < 10; ++i) want.push_back({20, 0, kDot});
    EXPECT_EQ(*r, want);

    // Latin only: the Cyrillic token never wins; the blank takes its frame.
    const std::vector<ScriptClass> latin{ScriptClass::Latin};
    auto words = greedy_decode_restricted(m, s.pcm, latin);
    ASSERT_TRUE(words) << words.error();
    EXPECT_EQ(texts(*words), (std::vector<std::string>{"the", "cats.........."}));
    const std::vector<ScriptClass> both{ScriptClass::Latin, ScriptClass::Cyrillic};
    auto with_cyrillic = greedy_decode_restricted(m, s.pcm, both);
    ASSERT_TRUE(with_cyrillic);
    EXPECT_EQ(texts(*with_cyrillic), (std::vector<std::string>{"the", "cats", "\xD0\xBC\xD0\xB8\xD1\x80.........."}));
}

TEST(GreedyDecode, WordsInTheOverlapOfTwoChunksComeOnce) {
    Bundle b;
    auto m = b.load();
    // 37.5 s: chunks at frames 0, 162 and 282; keep windows meet at 174 and 315.
    Script s(600000);
    s.token(100, kHel, 2).token(102, kLo, 1);  // chunk 1 only
    s.token(170, kThe, 1);                     // overlap, kept by chunk 1
    s.token(173, kHel, 3).token(176, kLo, 1);  // starts in chunk 1, continues past 174
    s.token(180, kCat, 1);                     // overlap, kept by chunk 2
    s.token(300, kWorld, 1);                   // overlap of chunks 2 and 3
    s.token(400, kHere, 1);                    // chunk 3
    auto r = greedy_decode(m, s.pcm);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (std::vector<TokenHit>{{100, 2, kHel},
                                         {102, 1, kLo},
                                         {170, 1, kThe},
                                         {173, 3, kHel},
                                         {176, 1, kLo},
                                         {180, 1, kCat},
                                         {300, 1, kWorld},
                                         {400, 1, kHere}}));
    const auto words = tokens_to_words(m.vocabulary(), *r);
    EXPECT_EQ(texts(words), (std::vector<std::string>{"hello", "the", "hello", "cat", "world", "here"}));
    EXPECT_DOUBLE_EQ(words[2].start, 172 * 0.08);
}
