/*
 * Checks how a call's turns become prompt text, and how speaker labels in written notes are found
 * and replaced by names. One half feeds turns through transcript_prompt_text, with and without a
 * weaver that folds short interjections into the host's sentence. The other half tests the label
 * parsers and the clause and capitals checks by themselves, then replace_speaker_labels on whole
 * sentences. Most tests are tables of cases, and the label tables print the input text when a case
 * fails.
 */
#include "vobi-core/notes/notes_transcript.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace {

using namespace vobi;

Turn turn(std::string speaker, double start, std::string text) {
    Turn t;
    t.speaker = std::move(speaker);
    t.start = start;
    t.text = std::move(text);
    return t;
}

TEST(NotesTranscript, PromptLines) {
    struct Case {
        double start;
        const char* shown;
    };
    // Seconds are cut, not rounded, so 59.9 shows as 0:59. The hour field appears from 3600 on:
    // 7325 is 2 * 3600 + 2 * 60 + 5, shown as 2:02:05. A start that is not a number shows as 0:00.
    const Case cases[] = {{59.9, "[0:59]"},    {3599, "[59:59]"},        {3600, "[1:00:00]"},
                          {7325, "[2:02:05]"}, {std::nan(""), "[0:00]"}, {754, "[12:34]"}};
    for (const Case& c : cases) {
        const std::vector<Turn> turns{turn("Anna", c.start, "Hello")};
        EXPECT_EQ(transcript_prompt_text(turns, 4294967295u, {}), std::string(c.shown) + " [Anna]: Hello");
    }
    const std::vector<Turn> turns{turn("Speaker 1", 5, "Hello everyone"), turn("Me", 6, "Hi"), turn("Me", 7, "é")};
    const std::string all = "[0:05] [Speaker 1]: Hello everyone\n[0:06] [Me]: Hi\n[0:07] [Me]: é";
    EXPECT_EQ(transcript_prompt_text(turns, 4294967295u, {}), all);
    // The first line is kept whole even when the budget is 0.
    EXPECT_EQ(transcript_prompt_text(turns, 0, {}), "[0:05] [Speaker 1]: Hello everyone");
    // The lines take 34, 15 and 14 clusters and the two line breaks one each, 65 in all. The é
    // counts once although it is two bytes in UTF-8. With 64 the last line goes as a whole rather
    // than being cut.
    EXPECT_EQ(transcript_prompt_text(turns, 65, {}), all);  // exact cluster count
    EXPECT_EQ(transcript_prompt_text(turns, 64, {}), "[0:05] [Speaker 1]: Hello everyone\n[0:06] [Me]: Hi");
    EXPECT_EQ(transcript_prompt_text({}, 10, {}), "");
}

TEST(NotesTranscript, AsidesWovenIn) {
    Turn host = turn("Speaker 1", 5, "we can ship on Friday");
    Aside aside;
    aside.speaker = "Speaker 2";
    aside.text = "yes";
    aside.at = 3;
    host.asides = {aside};
    const TranscriptWeaver weave = [](const Turn&) {
        // The range is half open: "we can ship " is 12 long, so "yes" covers 12 up to but not
        // including 15. That stretch is what gets wrapped with its speaker in the output.
        return WovenTurn{"we can ship yes on Friday", {WovenAside{12, 15, "Speaker 2"}}};
    };
    const std::vector<Turn> turns{host};
    EXPECT_EQ(transcript_prompt_text(turns, 4294967295u, weave),
              "[0:05] [Speaker 1]: we can ship ([Speaker 2]: yes) on Friday");
    // A range outside the text is skipped, not read.
    const TranscriptWeaver broken = [](const Turn&) { return WovenTurn{"short", {WovenAside{2, 99, "X"}}}; };
    EXPECT_EQ(transcript_prompt_text(turns, 4294967295u, broken), "[0:05] [Speaker 1]: short");
}

TEST(NotesTranscript, LabelParsers) {
    using Label = std::optional<FoundLabel>;
    struct Case {
        const char* text;
        // The second value of a found label is the length of the matched source text, brackets
        // included, not the length of the label.
        Label number;
        Label bracket;
    };
    // The plain form is case-sensitive, takes at most four digits and keeps them as written, so
    // "Speaker 03" stays. The bracket form ignores case and inner spaces and normalises: "[
    // speaker 03 ]" gives "Speaker 3" with length 14. It refuses number zero.
    const Case cases[] = {
        {"Speaker 1234", Label{{"Speaker 1234", 12}}, {}},
        {"Speaker 12345", {}, {}},
        {"Speaker ", {}, {}},
        {"speaker 1", {}, {}},
        {"Speaker 12a", {}, {}},
        {"Speaker 3é", {}, {}},
        {"Speaker 3, yes", Label{{"Speaker 3", 9}}, {}},
        {"Speaker 03's", Label{{"Speaker 03", 10}}, {}},
        {"[speaker 1]", {}, Label{{"Speaker 1", 11}}},
        {"[ speaker 03 ] x", {}, Label{{"Speaker 3", 14}}},
        {"[SPEAKER7]", {}, Label{{"Speaker 7", 10}}},
        {"[Speaker 0]", {}, {}},
        {"[speaker 00]", {}, {}},
        {"[speaker 12345]", {}, {}},
        {"[speaker x]", {}, {}},
        {"[ ME ]", {}, Label{{"Me", 6}}},
        {"[Mel]", {}, {}},
        {"[Speaker 2", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_speaker_number_label(c.text), c.number) << c.text;
        EXPECT_EQ(parse_bracket_label(c.text), c.bracket) << c.text;
    }
}

TEST(NotesTranscript, MeAndClauses) {
    // The argument is the text in front of a position, so an empty one means the very start.
    EXPECT_TRUE(at_clause_start(""));
    EXPECT_TRUE(at_clause_start("Done."));
    EXPECT_TRUE(at_clause_start("“"));
    EXPECT_FALSE(at_clause_start("word"));
    struct Case {
        const char* text;
        std::size_t at;
        bool me;
    };
    // The word after decides much: "sends" and "shared" read as verbs, while "pass" does not
    // despite its final s. A capitalised neighbour such as Bob or Anna blocks the match, yet the
    // opening "Ask" does not.
    const Case cases[] = {
        {"Me will send", 0, true}, {"Me too", 0, false},     {"Me:", 0, false},     {"Me shared it", 0, true},
        {"Me sends", 0, true},     {"Me pass", 0, false},    {"Me Will", 0, false}, {"Meeting", 0, false},
        {"Me2", 0, false},         {"Me's notes", 0, true},  {"Me'sx", 0, false},   {"Me’s", 0, true},
        {"Me'd", 0, false},        {"ask Bob Me", 8, false}, {"Ask Me", 4, true},   {"thanks to Me for", 10, true},
        {"to Me Anna", 3, false},  {"(Me", 1, false},        {"ok, Me", 4, true},   {"Mx", 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(match_me_label(c.text, c.at), c.me) << c.text;
    EXPECT_TRUE(text_mostly_capitals("Weekly Planning With The Design Team"));
    EXPECT_FALSE(text_mostly_capitals("We planned the design with the team"));
    // Two words are too few to judge, even with both capitalised.
    EXPECT_FALSE(text_mostly_capitals("Two Words"));
}

TEST(NotesTranscript, ReplaceLabels) {
    // Speaker 1 is listed twice on purpose: the blank first entry wins, so the label stays and Bob
    // is not used.
    const LabelNames table{
        {"Me", "Anna"}, {"Speaker 1", "  "}, {"Speaker 1", "Bob"}, {"Speaker 2", "Carl"}, {"Speaker 3", "Dee"}};
    struct Case {
        const char* in;
        const char* out;
    };
    // Brackets go even when no name is known, as with Speaker 9. An unclosed bracket stays, and
    // the plain label behind it is still replaced. In a title-cased line Me is left alone but a
    // numbered speaker is not.
    const Case cases[] = {
        {"Me will send the deck", "Anna will send the deck"},
        {"Me too", "Me too"},
        {"please ask Bob Me", "please ask Bob Me"},
        {"Ask Me", "Ask Anna"},
        {"thanks to Me for the deck", "thanks to Anna for the deck"},
        {"Me's summary", "Anna's summary"},
        {"Meeting Me2", "Meeting Me2"},
        {"[Me] agreed", "Anna agreed"},
        {"[Speaker 9] and [speaker 03]", "Speaker 9 and Dee"},
        {"[Speaker 2 said", "[Carl said"},
        {"Speaker 1 and [Speaker 1]", "Speaker 1 and Speaker 1"},
        {"xSpeaker 2", "xSpeaker 2"},
        {"Follow Ups From Me And Speaker 2", "Follow Ups From Me And Carl"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(replace_speaker_labels(table, c.in), c.out) << c.in;
}

}  // namespace
