// English/French identification on the real sessions.
#include "asr_fixture.hpp"

using namespace kit::asr;
using namespace asrtest;

TEST(LanguageCodes, ParseAndDecisionOrder) {
    // Case is ignored and a region after "-" or "_" is dropped. The language part must match
    // exactly: "eng" is no English, and surrounding spaces are not trimmed.
    EXPECT_EQ(parse_language_code("EN"), SpeechLanguage::English);
    EXPECT_EQ(parse_language_code("en-GB"), SpeechLanguage::English);
    EXPECT_EQ(parse_language_code("fr_CA"), SpeechLanguage::French);
    EXPECT_EQ(parse_language_code("Fr"), SpeechLanguage::French);
    EXPECT_FALSE(parse_language_code("eng"));
    EXPECT_FALSE(parse_language_code("de"));
    EXPECT_FALSE(parse_language_code(""));
    EXPECT_FALSE(parse_language_code(" en"));

    using L = SpeechLanguage;
    // The request holds the allowed languages, the hints and the preferred language, in that
    // order. The preferred one moves to the front; without one the caller's order stands.
    EXPECT_EQ(language_decision_order({{L::French, L::English}, {}, L::English}),
              (std::vector<L>{L::English, L::French}));
    EXPECT_EQ(language_decision_order({{L::French, L::English}, {}, std::nullopt}),
              (std::vector<L>{L::French, L::English}));
}

TEST(LanguageCodes, LatinTokenMask) {
    const std::vector<std::string> vocab{
        "\xE2\x96\x81\xC3\xA9t\xC3\xA9", "<unk>", "\xD0\xBC\xD0\xB8\xD1\x80", "\xCE\xBA\xCF\x8C", "", "42", "<blk>"};
    const std::vector<SpeechLanguage> en{SpeechLanguage::English};
    // Tokens with letters outside the Latin script are masked out, and so is "<unk>". Accented
    // Latin, digits and the empty token pass. The blank, id 6, stays allowed even with no language
    // given, as the next case shows.
    EXPECT_EQ(latin_token_mask(vocab, 6, en), (std::vector<uint8_t>{1, 0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(latin_token_mask(vocab, 6, {}), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 1}));
}

TEST(LanguageRoad, LongRecordingsAreDecidedFromTheText) {
    Bundle b;
    auto m = b.load();
    const std::vector<SpeechLanguage> both{SpeechLanguage::French, SpeechLanguage::English};
    // 600000 samples are 37.5 s at 16 kHz, and the script's tokens are placed by encoder frame, up
    // to 400 of about 468.
    Script en(600000);
    en.token(10, kThe, 1).token(12, kCat, 1).token(200, kIs, 1).token(400, kHere, 1);
    // French is asked first but its list does not cover this text, so the answer falls to English,
    // the second in order.
    auto r = transcribe_identifying_language(m, en.pcm, {both, {}, std::nullopt});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->language, SpeechLanguage::English);
    EXPECT_EQ(texts(r->words), (std::vector<std::string>{"the", "cat", "is", "here"}));

    // A name in neither list: no language, the words stay.
    en.token(300, kZorblax, 1);
    auto none = transcribe_identifying_language(m, en.pcm, {both, {}, std::nullopt});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->language);
    EXPECT_EQ(none->words.size(), 5u);
    // ... unless the caller hints it.
    auto hinted = transcribe_identifying_language(m, en.pcm, {both, {"Zorblax"}, std::nullopt});
    ASSERT_TRUE(hinted);
    EXPECT_EQ(hinted->language, SpeechLanguage::English);

    Script fr(600000);
    fr.token(10, kLe, 1).token(12, kChat, 1).token(200, kEst, 1).token(400, kIci, 1);
    auto f = transcribe_identifying_language(m, fr.pcm, {both, {}, std::nullopt});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->language, SpeechLanguage::French);
}

TEST(LanguageRoad, ShortRecordingsAreDecidedByBeamSearch) {
    Bundle b;
    auto m = b.load();
    // 2 s with "bonjour": English's beam cannot spell it, French's can.
    Script s(32000);
    s.token(5, kBonjour, 1);
    const std::vector<SpeechLanguage> both{SpeechLanguage::English, SpeechLanguage::French};
    auto r = transcribe_identifying_language(m, s.pcm, {both, {}, std::nullopt});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->language, SpeechLanguage::French);
    EXPECT_EQ(texts(r->words), (std::vector<std::string>{"bonjour"}));

    // A Cyrillic token never comes out of this road.
    Script c(32000);
    // The same audio serves two runs: with languages given, the Cyrillic token must not appear;
    // with none, both tokens come out as words.
    c.token(5, kMir, 1).token(15, kHere, 1);
    auto latin = transcribe_identifying_language(m, c.pcm, {both, {}, SpeechLanguage::English});
    ASSERT_TRUE(latin) << latin.error();
    // 0xD0 is the UTF-8 lead byte of U+0400 to U+043F, where most basic Cyrillic letters lie, so
    // searching for that one byte is enough to find such a word.
    for (const auto& w : latin->words) EXPECT_EQ(w.text.find("\xD0"), std::string::npos) << w.text;

    // No language at all: the plain road.
    auto plain = transcribe_identifying_language(m, c.pcm, {});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->language);
    EXPECT_EQ(plain->words.size(), 2u);
}

TEST(LanguageRoad, BeamChoiceWithThePreferredBonus) {
    using L = SpeechLanguage;
    // An entry holds the token count, the beam's score and the language; the function returns the
    // index of the winner. Scores are negative and the higher one wins, so -10.0 beats -12.5.
    const std::vector<LanguageEntry> plain{{3, -10.0, L::English}, {3, -12.5, L::French}};
    EXPECT_EQ(choose_beam_language(plain, std::nullopt), 0u);
    const std::vector<LanguageEntry> bonus{{3, -10.0, L::English}, {3, -12.5, L::French}};
    EXPECT_EQ(choose_beam_language(bonus, L::French), 1u);  // French -12.5 + 3.0 = -9.5 beats -10.0
    // The bonus follows the language and not the position: French now stands first and wins with
    // -9.5 again, this time as index 0.
    const std::vector<LanguageEntry> fr_preferred{{3, -12.5, L::French}, {3, -10.0, L::English}};
    EXPECT_EQ(choose_beam_language(fr_preferred, L::French), 0u);
    const std::vector<LanguageEntry> tie{{2, -5.0, L::French}, {2, -5.0, L::English}};
    EXPECT_EQ(choose_beam_language(tie, std::nullopt), 0u);  // equal: the first stays
    // By score alone 0.0 would beat -50.0. An entry without tokens is left out before scores are
    // compared, and if no entry has tokens there is no winner at all.
    const std::vector<LanguageEntry> empty{{0, 0.0, L::English}, {1, -50.0, L::French}};
    EXPECT_EQ(choose_beam_language(empty, std::nullopt), 1u);  // no tokens: no part
    const std::vector<LanguageEntry> none{{0, 0.0, L::English}, {0, 0.0, L::French}};
    EXPECT_FALSE(choose_beam_language(none, std::nullopt));
}

TEST(LanguageRoad, PreferredLanguageCoveringTheText) {
    Bundle b;
    auto m = b.load();
    // 2 s of "hello": both lists hold it. Preferred French, no restricted
    // step and a covered text: French, decided from the greedy text.
    Script s(32000);
    // Two pieces on neighbouring frames, the second a continuation, which join into one word.
    s.token(3, kHel, 1).token(4, kLo, 1);
    // French is not among the allowed languages here, yet as the preferred language it is still
    // the one reported.
    const std::vector<SpeechLanguage> en{SpeechLanguage::English};
    auto r = transcribe_identifying_language(m, s.pcm, {en, {}, SpeechLanguage::French});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->language, SpeechLanguage::French);
    EXPECT_EQ(texts(r->words), (std::vector<std::string>{"hello"}));
}
