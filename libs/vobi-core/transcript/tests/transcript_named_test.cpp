/*
 * Checks the step that turns a meeting's stored labels into the names a reader sees. A test fills
 * a NotesSource, and named_transcript_lines returns named lines, participants, header fields and
 * notes, with the label replacement handed in as a function. transcript_namer builds the label
 * lookup that speaker_display_name reads, as well as the table for replacing labels inside free
 * text. The two differ when voices share a label: the lookup takes the first voice, the table the
 * last.
 */
#include "vobi-core/transcript/transcript_named.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vobi {
namespace {

Voice voice(std::string label, std::optional<std::string> name, std::optional<std::string> link = std::nullopt) {
    Voice v;
    v.label = std::move(label);
    v.name = std::move(name);
    v.link = std::move(link);
    return v;
}

Turn turn(std::string speaker, double start, std::string text) {
    Turn t;
    t.speaker = std::move(speaker);
    t.start = start;
    t.text = std::move(text);
    return t;
}

// A stand-in for the notes writer's label replacement: whole-word labels of
// the table, enough to see that every notes text goes through it.
std::string replace_words(const LabelNames& table, std::string_view text) {
    std::string out(text);
    for (const auto& [label, name] : table) {
        // The search resumes behind the inserted name, so a name that contains its own label is
        // not replaced again.
        for (std::size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + name.size())) {
            out.replace(at, label.size(), name);
        }
    }
    return out;
}

// A user name of only blanks counts as none: the user's lines fall back to the translated "Me" and
// the participants leave the user out.
TEST(NamedMeeting, UserWithoutNameReadsTheTranslatedMeAndIsNotListed) {
    NotesSource src;
    src.you = "  \t";
    src.voices = {voice("Speaker 1", "Bo")};
    src.turns = {turn("Me", 0, "hello"), turn("Speaker 1", 75, "hi")};
    const kit::words::Table fr{{"Me", "Moi"}};
    const auto named = named_transcript_lines(src, fr, replace_words);
    ASSERT_EQ(named.lines.size(), 2u);
    EXPECT_EQ(named.lines[0].name, "Moi");
    EXPECT_EQ(named.lines[0].time, "0:00");
    EXPECT_EQ(named.lines[1].name, "Bo");
    EXPECT_EQ(named.lines[1].time, "1:15");
    EXPECT_EQ(named.participants, (std::vector<NamedPerson>{{"Bo", std::nullopt}}));
}

// Participants come from the voices, not from who spoke: only the user has a turn here. A voice
// without a name is listed by its label. The third voice repeats "Speaker 1", so it gets its own
// entry and link, but its name is looked up by label and reads "Bo", not "Cy".
TEST(NamedMeeting, ParticipantsStartWithTheUserThenEveryVoice) {
    NotesSource src;
    src.you = "Ana";
    src.voices = {voice("Speaker 1", "Bo", "mailto:bo@example.org"), voice("Speaker 2", std::nullopt, "x"),
                  voice("Speaker 1", "Cy", "y")};
    src.turns = {turn("Me", 0, "hello")};
    const auto named = named_transcript_lines(src, {}, replace_words);
    EXPECT_EQ(named.participants,
              (std::vector<NamedPerson>{
                  {"Ana", std::nullopt}, {"Bo", "mailto:bo@example.org"}, {"Speaker 2", std::nullopt}, {"Bo", "y"}}));
    EXPECT_EQ(named.lines[0].name, "Ana");
}

// The voice's label has a precomposed é and the turn's a combining accent, yet they match. The
// first voice for a label decides even when it has no name, so "Speaker 3" stays as it is and
// "Dee" is not used.
TEST(NamedMeeting, LabelsMatchAcrossNormalizationAndTheFirstVoiceDecides) {
    NotesSource src;
    src.voices = {voice("Ren\u00e9", "Rene Durand"), voice("Speaker 3", std::nullopt), voice("Speaker 3", "Dee")};
    src.turns = {turn("Rene\u0301", 10, "bonjour"), turn("Speaker 3", 20, "hi")};
    const auto named = named_transcript_lines(src, {}, replace_words);
    EXPECT_EQ(named.lines[0].name, "Rene Durand");
    EXPECT_EQ(named.lines[1].name, "Speaker 3");
    const auto namer = transcript_namer(src, {});
    EXPECT_EQ(speaker_display_name(namer, "speaker 3"), "speaker 3");  // ASCII labels compare by bytes
}

// Fractions are cut off, not rounded, and hours appear from 3600 s on: 3725 is 1 hour, 2 minutes
// and 5 seconds.
TEST(NamedMeeting, TimeTexts) {
    EXPECT_EQ(transcript_time_text(59.9), "0:59");
    EXPECT_EQ(transcript_time_text(3600), "1:00:00");
    EXPECT_EQ(transcript_time_text(3725), "1:02:05");
    EXPECT_EQ(transcript_time_text(std::nan("")), "0:00");
}

TEST(NamedMeeting, AsidesReadInlineWithTheirSpeakersName) {
    NotesSource src;
    src.voices = {voice("Speaker 1", "Bo")};
    Turn t = turn("Me", 0, "a b c");
    Aside a;
    a.at = 2;
    a.speaker = "Speaker 1";
    a.text = "yes";
    t.asides = {a};
    src.turns = {t};
    src.you = "Ana";
    const auto named = named_transcript_lines(src, {}, replace_words);
    ASSERT_EQ(named.lines.size(), 1u);
    // The text puts the aside in brackets with its speaker's name, while line_text holds the bare
    // words. The span's 4 to 7 index line_text, not this text.
    EXPECT_EQ(named.lines[0].text, "a b (Bo: yes) c");
    EXPECT_EQ(named.lines[0].line_text, "a b yes c");
    EXPECT_EQ(named.lines[0].spans, (std::vector<NamedSpan>{{"Speaker 1", "Bo", 4, 7}}));
}

TEST(NamedMeeting, NotesHeaderAndMinutes) {
    NotesSource src;
    src.title = "Weekly";
    src.date = "2026-12-21";
    src.you = "Ana";
    src.voices = {voice("Speaker 1", "Bo")};
    // A header of only blanks is treated as absent. One with content, further down, keeps its
    // outer spaces.
    src.header = "   ";
    src.seconds = 125.0;
    auto named = named_transcript_lines(src, {}, replace_words);
    EXPECT_FALSE(named.notes);
    EXPECT_FALSE(named.header);
    EXPECT_EQ(named.minutes, 2);
    EXPECT_EQ(named.title, "Weekly");

    // Labels are placed in decisions, headings, items, details, names and tasks, so a text that
    // skips the replacement shows up as a failed comparison.
    NotesSourceNotes notes;
    notes.decisions = {"Speaker 1 ships it"};
    notes.sections = {Section{"Plan of Me", {Item{"Speaker 1 said", {"Me agreed"}, 3.0}}}};
    notes.names = {"Speaker 1"};
    Action action;
    action.owner = "Speaker 1";
    action.task = "Send Me the deck";
    action.deadline = "Friday";
    notes.actions = {action};
    src.notes = notes;
    src.header = " Call with Bo ";
    src.seconds = std::nan("");
    named = named_transcript_lines(src, {}, replace_words);
    ASSERT_TRUE(named.notes);
    EXPECT_EQ(named.notes->decisions, std::vector<std::string>{"Bo ships it"});
    EXPECT_EQ(named.notes->sections[0].heading, "Plan of Ana");
    EXPECT_EQ(named.notes->sections[0].items[0].text, "Bo said");
    EXPECT_EQ(named.notes->sections[0].items[0].details, std::vector<std::string>{"Ana agreed"});
    EXPECT_EQ(named.notes->sections[0].items[0].at, 3.0);
    EXPECT_EQ(named.notes->names, std::vector<std::string>{"Bo"});
    ASSERT_EQ(named.notes->actions.size(), 1u);
    EXPECT_EQ(named.notes->actions[0].owner, "Bo");
    // The owner is shown by name, but the stored label is kept beside it.
    EXPECT_EQ(named.notes->actions[0].owner_label, "Speaker 1");
    EXPECT_EQ(named.notes->actions[0].task, "Send Ana the deck");
    EXPECT_FALSE(named.notes->actions[0].done);
    EXPECT_EQ(named.header, " Call with Bo ");
    // A length that is not a number gives 0 minutes.
    EXPECT_EQ(named.minutes, 0);
}

// The table has no entry for a voice without a name, and of two voices with an equal label the
// later one sets the replacement: "Cy" here, where the lookup would give "Bo".
TEST(NamedMeeting, NamerTableLaterVoiceRenamesAnEqualLabel) {
    NotesSource src;
    src.you = "Ana";
    src.voices = {voice("Speaker 1", "Bo"), voice("Speaker 2", std::nullopt), voice("Speaker 1", "Cy")};
    const auto namer = transcript_namer(src, {});
    EXPECT_EQ(namer.table, (LabelNames{{"Me", "Ana"}, {"Speaker 1", "Cy"}}));
    EXPECT_EQ(namer.me_label, "Me");
}

}  // namespace
}  // namespace vobi
