// Tokens to words, and the choice of decoding road.
#include "asr_fixture.hpp"

using namespace kit::asr;
using namespace asrtest;

namespace {

Vocabulary test_vocab() {
    auto v = parse_vocabulary(vocab_text());
    EXPECT_TRUE(v);
    return *v;
}

}  // namespace

TEST(TokensToWords, TimesFromFramesAndDurations) {
    const auto v = test_vocab();
    // Out of order on purpose: the tokens are sorted by frame first.
    const std::vector<TokenHit> t{{20, 1, kWorld}, {12, 2, kHel}, {14, 0, kLo}};
    const auto w = tokens_to_words(v, t);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].text, "hello");
    EXPECT_NEAR(w[0].start, 0.88, 1e-12);
    EXPECT_NEAR(w[0].end, 1.52, 1e-12);  // the duration-0 piece lasts to the next token
    EXPECT_EQ(w[1].text, "world");
    EXPECT_NEAR(w[1].start, 1.52, 1e-12);
    EXPECT_NEAR(w[1].end, 1.60, 1e-12);

    const auto early = tokens_to_words(v, std::vector<TokenHit>{{0, 1, kThe}, {1, 0, kCat}, {10, 0, kIs}});
    ASSERT_EQ(early.size(), 3u);
    EXPECT_EQ(early[0].start, 0.0);
    EXPECT_EQ(early[1].start, 0.0);
    EXPECT_NEAR(early[1].end, 0.72, 1e-12);
    EXPECT_NEAR(early[2].start, 0.72, 1e-12);
    EXPECT_NEAR(early[2].end, 0.80, 1e-12);  // last token of duration 0: one frame
}

TEST(TokensToWords, SpecialTokensMarkersAndUnknownIds) {
    const auto v = test_vocab();
    // hel <unk> lo: the special token contributes nothing.
    EXPECT_EQ(texts(tokens_to_words(v, std::vector<TokenHit>{{1, 1, kHel}, {2, 1, kUnk}, {3, 1, kLo}, {5, 1, kWorld}})),
              (std::vector<std::string>{"hello", "world"}));
    // A lone marker ends the word before it; the next piece starts anew.
    const auto w = tokens_to_words(v, std::vector<TokenHit>{{1, 1, kHel}, {2, 1, kMarker}, {6, 1, kLo}});
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].text, "lo");
    EXPECT_NEAR(w[1].start, 0.40, 1e-12);
    // Ids beyond the vocabulary and empty entries add nothing; nothing is no word.
    EXPECT_TRUE(tokens_to_words(v, std::vector<TokenHit>{{1, 1, 30}, {2, 1, 5000}}).empty());
    EXPECT_TRUE(tokens_to_words(v, std::vector<TokenHit>{{1, 1, kMarker}, {2, 1, kMarker}}).empty());
    EXPECT_EQ(token_text("\xE2\x96\x81"
                         "a\xE2\x96\x81"
                         "b"),
              " a b");
}

TEST(PiecesToWords, PushWordTrimsOnlyAsciiSpaces) {
    const std::vector<TimedPiece> p{{" ", 0.0, 0.1, 0}, {"  x ", 0.2, 0.3, 0}};
    const auto w = pieces_to_words(p);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], (Word{"x", 0.2, 0.3}));
    std::vector<Word> out;
    push_word(out, "   ", 0, 1);
    EXPECT_TRUE(out.empty());
    push_word(out, "\xC2\xA0y", 0, 1);
    EXPECT_EQ(out.at(0).text, "\xC2\xA0y");
}

TEST(ScriptClassOf, CodesAndBases) {
    EXPECT_EQ(script_class_of("en"), ScriptClass::Latin);
    EXPECT_EQ(script_class_of(" EN_us "), ScriptClass::Latin);
    EXPECT_EQ(script_class_of("\xE2\x80\x83"
                              "ru.UTF-8"),
              ScriptClass::Cyrillic);
    EXPECT_EQ(script_class_of("el-GR"), ScriptClass::Greek);
    EXPECT_FALSE(script_class_of("eng"));
    EXPECT_FALSE(script_class_of("ja"));
    EXPECT_FALSE(script_class_of("-en"));
    EXPECT_FALSE(script_class_of(""));
}

TEST(AsrTranscribe, TheCodesChooseTheRoad) {
    Bundle b;
    auto m = b.load();
    // "the" and a Cyrillic word: Latin-only roads lose the Cyrillic one.
    Script s(40000);
    s.token(2, kThe, 1).token(10, kMir, 1);
    const std::string mir = "\xD0\xBC\xD0\xB8\xD1\x80";
    struct Case {
        std::optional<std::string> primary;
        std::vector<std::string> codes;
        std::vector<std::string> words;
        std::optional<SpeechLanguage> language;
    };
    const std::vector<Case> cases{
        {std::nullopt, {}, {"the", mir}, std::nullopt},            // plain
        {"en", {"*"}, {"the", mir}, std::nullopt},                 // plain
        {"en", {"fr", "all"}, {"the", mir}, std::nullopt},         // plain
        {std::nullopt, {"ja"}, {"the", mir}, std::nullopt},        // unknown: plain
        {std::nullopt, {"en", "de"}, {"the"}, std::nullopt},       // restricted, Latin
        {std::nullopt, {"en", "ru"}, {"the", mir}, std::nullopt},  // restricted, Latin + Cyrillic
        {std::nullopt, {" EN_us "}, {"the"}, std::nullopt},        // Latin, but no parse: restricted
        {std::nullopt, {"en"}, {"the"}, SpeechLanguage::English},  // language road
        {"fr-CA", {"en"}, {"the"}, SpeechLanguage::English},       // language road
    };
    for (const auto& c : cases) {
        auto r = asr_transcribe(m, s.pcm, c.primary, c.codes, {});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(texts(r->words), c.words) << (c.codes.empty() ? "" : c.codes[0]);
        EXPECT_EQ(r->language, c.language) << (c.codes.empty() ? "" : c.codes[0]);
    }
}
