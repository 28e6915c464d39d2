// Word lists and lexicons.
#include <gtest/gtest.h>

#include "kit-asr/hinted.hpp"

#include <algorithm>

using namespace kit::asr;

namespace {

// Hints are lowercased before they enter the lexicon, because lookup compares bytes without
// folding case. A test may therefore pass hints in any case.
Lexicon english(std::vector<std::string> hints = {}) {
    return make_lexicon(SpeechLanguage::English, lowercase_hint_words(hints));
}

}  // namespace

TEST(WordList, Parsing) {
    // A line starting with "#" is a comment, a carriage return before the newline is removed and
    // empty lines are skipped. A leading space stays part of the word, and the last line needs no
    // newline.
    EXPECT_EQ(parse_word_list("# a\n# b\nab\r\n#x\n a\n\nlast"), (std::vector<std::string_view>{"ab", " a", "last"}));
    EXPECT_TRUE(parse_word_list("").empty());
}

TEST(WordList, BuiltInListsAreSortedUniqueLowercaseLetters) {
    for (const auto lang : {SpeechLanguage::English, SpeechLanguage::French}) {
        const auto& words = language_word_list(lang);
        ASSERT_GT(words.size(), 10000u);
        EXPECT_EQ(&words, &language_word_list(lang));  // parsed once
        for (size_t i = 1; i < words.size(); ++i) {
            // A strict comparison of neighbours proves both the order and the absence of
            // duplicates for the whole list.
            ASSERT_LT(std::string(words[i - 1]), std::string(words[i])) << words[i];  // bytes, unique
        }
    }
    const Lexicon fr = make_lexicon(SpeechLanguage::French, {});
    // Text is looked up in runs of letters, so the parts around an apostrophe must be entries of
    // their own, such as "aujourd" and "hui". The last word is UTF-8 with two accented letters.
    for (const char* w : {"bonjour", "aujourd", "hui", "qu", "l", "j", "\xC3\xA9t\xC3\xA9"}) {
        EXPECT_TRUE(lexicon_contains(fr, w)) << w;
    }
    const Lexicon en = english();
    for (const char* w : {"hello", "don", "t", "isn", "ll", "a"}) EXPECT_TRUE(lexicon_contains(en, w)) << w;
    EXPECT_FALSE(lexicon_contains(en, "zorblax"));
    EXPECT_FALSE(lexicon_contains(en, "Hello"));  // no case folding at lookup
}

TEST(WordList, EverySingleLetterIsAWord) {
    // Initials and elided letters are runs of one letter: "e" in "l'e-mail"
    // split as French text is one of them.
    const std::pair<SpeechLanguage, const char*> languages[] = {{SpeechLanguage::English, "en"},
                                                                {SpeechLanguage::French, "fr"}};
    for (const auto& [lang, code] : languages) {
        const Lexicon lexicon = make_lexicon(lang, {});
        for (char c = 'a'; c <= 'z'; ++c)
            EXPECT_TRUE(lexicon_contains(lexicon, std::string(1, c))) << c << " in " << code;
    }
    EXPECT_TRUE(lexicon_covers_text(make_lexicon(SpeechLanguage::French, {}), "l'e-mail"));
}

TEST(Lexicon, CoversText) {
    const Lexicon en = english();
    // The text is lowercased and split at the space and the apostrophe, giving "don", "t" and
    // "stop", all of them words. A digit fails the whole text, and so does text without a single
    // word.
    EXPECT_TRUE(lexicon_covers_text(en, " Don't stop"));
    EXPECT_TRUE(lexicon_covers_text(en, "the cat is here"));
    EXPECT_FALSE(lexicon_covers_text(en, "the 2 cats"));
    EXPECT_FALSE(lexicon_covers_text(en, "..."));
    EXPECT_FALSE(lexicon_covers_text(en, ""));
    EXPECT_FALSE(lexicon_covers_text(en, "hello zorblax"));
    EXPECT_TRUE(lexicon_covers_text(english({"ZORBLAX"}), "hello Zorblax"));

    // The two vectors run in parallel: lex[i] belongs to langs[i], and the first match in that
    // order wins.
    const std::vector<Lexicon> lex{make_lexicon(SpeechLanguage::French, {}), english()};
    const std::vector<SpeechLanguage> langs{SpeechLanguage::French, SpeechLanguage::English};
    EXPECT_EQ(first_covering_language(langs, lex, "the world"), SpeechLanguage::English);
    EXPECT_EQ(first_covering_language(langs, lex, "le chat"), SpeechLanguage::French);
    EXPECT_FALSE(first_covering_language(langs, lex, "zorblax"));
    // Only the first entry, French, is asked, so the English list behind it does not help.
    EXPECT_FALSE(covered_by_first_lexicon(lex, "the world"));
}

TEST(Lexicon, ExtendPendingWord) {
    const Lexicon en = english();
    // The result is the new pending word, or nothing when the piece cannot follow. A piece without
    // the U+2581 marker is appended, and the outcome must still be the beginning of some word.
    EXPECT_EQ(extend_pending_word(en, "hel", "lo"), "hello");
    EXPECT_FALSE(extend_pending_word(en, "hel", "lqz"));
    EXPECT_FALSE(extend_pending_word(en, "hel", "\xE2\x96\x81the"));  // "hel" is no word
    // The marker closes the pending word, which must be complete by then, and what follows it
    // becomes the new pending word. With nothing pending there is nothing to check, so a lone
    // marker gives an empty string, which is not the same as a refusal.
    EXPECT_EQ(extend_pending_word(en, "cat", "\xE2\x96\x81the"), "the");
    EXPECT_EQ(extend_pending_word(en, "", "\xE2\x96\x81"), "");
    EXPECT_FALSE(extend_pending_word(en, "", "4"));
    EXPECT_FALSE(extend_pending_word(en, "cat", "s4"));
    // A hint word is matched whole; one with a space only lets a pending word go on.
    const Lexicon hinted = english({"Zorb Lax"});
    EXPECT_EQ(extend_pending_word(hinted, "", "zor"), "zor");
    EXPECT_EQ(extend_pending_word(hinted, "zor", "b"), "zorb");
    EXPECT_FALSE(extend_pending_word(hinted, "zorb", " "));
}
