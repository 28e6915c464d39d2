// The phrases a hand edit of the notes teaches the dictionary.
#include <gtest/gtest.h>

#include "vobi-core/notes/notes_vocab.hpp"

using namespace vobi;
using Phrases = std::vector<std::string>;

namespace {

struct Edit {
    const char* what;
    std::string before;
    std::string after;
    // Phrases the dictionary already holds; a match here keeps a phrase from being taught again.
    Phrases known;
    Phrases taught;
};

TEST(NotesVocab, EditsAndWhatTheyTeach) {
    // A changed phrase needs a sign that it is a term: a capital past the line's start, an inner
    // capital, a mark character, or a close respelling of the old word. A first-word capital
    // proves nothing, so "Kubernetes runs" teaches nothing while "iPhone runs" does. Stop words do
    // not count alone, but "The Verge" passes through its second word. Known phrases are compared
    // without case or outer spaces.
    const Edit edits[] = {
        {"identical texts", "- we run cubernetes in prod\n", "- we run cubernetes in prod\n", {}, {}},
        {"empty before", "", "- we run Kubernetes in prod\n", {}, {}},
        {"empty after", "- we run cubernetes in prod\n", "", {}, {}},
        {"a capitalised word inside a sentence",
         "- we all run cubernetes in prod\n",
         "- we all run Kubernetes in prod\n",
         {},
         {"Kubernetes"}},
        {"a capital at the line's start only", "Cubernetes runs all our jobs", "Kubernetes runs all our jobs", {}, {}},
        {"an inner capital at the line's start", "Iphone runs all our apps", "iPhone runs all our apps", {}, {"iPhone"}},
        {"a lowercase respelling", "we moved to postgress last week", "we moved to postgres last week", {},
         {"postgres"}},
        {"another word, not a respelling", "the house is ready now", "the table is ready now", {}, {}},
        {"more than four words changed", "we use a b c d e here ok", "we use V W X Y Z here ok", {}, {}},
        {"too little unchanged around", "alpha beta gamma", "Alpha Beta Gamma", {}, {}},
        {"the number in front is taken along", "we need 3 servers for launch", "we need 3 GPUs for launch", {},
         {"3 GPUs"}},
        {"known in another case", "we all run cubernetes in prod", "we all run Kubernetes in prod",
         {" kubernetes "}, {}},
        {"a stop word alone", "ask them about it today", "ask The about it today", {}, {}},
        {"a French stop word alone", "on fait ça cette semaine", "on fait Pour cette semaine", {}, {}},
        {"The with a further capital", "we met the team at noon", "we met The Verge at noon", {}, {"The Verge"}},
        {"a mark character", "send it to bob at noon", "send it to bob@x.org at noon", {}, {"bob@x.org"}},
        {"punctuation around words is trimmed", "- we all run (cubernetes) in prod.", "- we all run (Kubernetes) in prod.",
         {}, {"Kubernetes"}},
        {"a word with a trailing plus keeps it", "we write it in c now", "we write it in C++ now", {}, {"C++"}},
    };
    for (const Edit& e : edits) {
        EXPECT_EQ(vocab_words_from_edit(e.before, e.after, e.known), e.taught) << e.what;
    }
}

TEST(NotesVocab, SixChangesTeachTheFirstFive) {
    std::string before;
    std::string after;
    // Each line swaps the same word for a different capitalised one, so six separate changes each
    // qualify on their own.
    for (const char* word : {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot"}) {
        before += std::string("- we call it ") + "thing" + " in the plan\n";
        after += std::string("- we call it ") + word + " in the plan\n";
    }
    // The cap of five keeps the changes in line order, so Foxtrot is the one left out.
    EXPECT_EQ(vocab_words_from_edit(before, after, {}), (Phrases{"Alpha", "Bravo", "Charlie", "Delta", "Echo"}));
}

TEST(NotesVocab, LinesAddedOrRemovedArePairedByTheirWords) {
    // Different line counts: the removed line goes with the added line that
    // shares at least half of its words; of two as good, the later.
    const std::string before = "# Plan\n- we deploy cubernetes on monday\n";
    const std::string after =
        "# Plan\n- a new line nobody wrote before\n- we deploy Kubernetes on monday\n- we deploy Kubernetes on Monday\n";
    // Both Kubernetes lines share four of the five old words, since monday and Monday count as the
    // same, so the later one is paired. Its phrase runs from the first changed word to the last
    // and therefore includes the unchanged "on".
    EXPECT_EQ(vocab_words_from_edit(before, after, {}), Phrases{"Kubernetes on Monday"});
    const std::string after_one = "# Plan\n- unrelated words here and there\n- we deploy Kubernetes on monday\n";
    // Only one added line resembles the removed one here, and monday is unchanged in it, so the
    // phrase is the single word.
    EXPECT_EQ(vocab_words_from_edit(before, after_one, {}), Phrases{"Kubernetes"});
}

TEST(NotesVocab, WordsOfALine) {
    // Quotes, commas and the final full stop are trimmed, but the inner marks of it’s, e.g and
    // x-ray stay, as do the pluses of C++ and the ellipsis at the end.
    EXPECT_EQ(note_words("  «Hello», it’s   C++ and e.g. x-ray…"),
              (Phrases{"Hello", "it’s", "C++", "and", "e.g", "x-ray…"}));
    EXPECT_TRUE(is_stop_word("The"));
    EXPECT_TRUE(is_stop_word("POUR"));
    // The whole argument is looked up, not its first word.
    EXPECT_FALSE(is_stop_word("the team"));
    // Repeats collapse, and the hyphen and space are dropped.
    EXPECT_EQ(alnum_char_set("a-b a1"), (std::set<char32_t>{U'a', U'b', U'1'}));
}

}  // namespace
