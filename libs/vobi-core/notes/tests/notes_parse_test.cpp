/*
 * Feeds small hand-written Markdown texts, shaped like a language model's answers, to the notes
 * parser and compares the title, sections, decisions, actions and summary with values worked out
 * beforehand. Some tests run parse_notes_markdown as a whole, others pin the helpers for
 * timestamps, text cleaning and quote matching through tables of cases. The last test closes the
 * circle: it writes a Notes value as Markdown and expects the parser to return an equal one.
 */
#include "vobi-core/notes/notes_parse.hpp"

#include <gtest/gtest.h>

#include "vobi-core/notes/notes_output.hpp"

namespace {

using namespace vobi;

TEST(NotesParse, ThinkBlocksAndFences) {
    EXPECT_EQ(strip_think_blocks("  <think>plan</think>\n# Title "), "# Title");
    EXPECT_EQ(strip_think_blocks("a<think>x</think>b<think>y</think>c"), "abc");
    EXPECT_EQ(strip_think_blocks("# T\n<think>never closed"), "# T");
    EXPECT_EQ(strip_think_blocks("```markdown\n# T\n- a\n```"), "# T\n- a");
    EXPECT_EQ(strip_think_blocks("```"), "");
    EXPECT_EQ(parse_notes_markdown("<think>plan</think>\n# Title")->title, "Title");
    // An unclosed block runs to the end of the text, so the title goes with it and nothing is left
    // to parse.
    EXPECT_FALSE(parse_notes_markdown("<think>never closed\n# Title"));
    EXPECT_FALSE(parse_notes_markdown("   "));
    const auto fenced = parse_notes_markdown("```markdown\n# T\n## A\n- one\n```");
    ASSERT_TRUE(fenced);
    EXPECT_EQ(fenced->title, "T");
    ASSERT_EQ(fenced->sections.size(), 1u);
    EXPECT_EQ(fenced->sections[0].items[0].text, "one");
}

TEST(NotesParse, TitlesAndHeadings) {
    auto notes = parse_notes_markdown(
        "# **Weekly sync**\n# Second\n## Next Steps:\n- Ana | Write memo | none\n"
        "### Nächste Schritte\n- | Write memo\n## ✅ Decisions\n- item\n"
        "#### Deep\n");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->title, "Weekly sync");
    // Two headings of different language and level feed one list. Both rows have the task "Write
    // memo" and both stay, because their owners differ.
    ASSERT_EQ(notes->actions.size(), 2u);
    EXPECT_EQ(notes->actions[0].owner, "Ana");
    EXPECT_EQ(notes->actions[0].deadline, std::nullopt);
    EXPECT_EQ(notes->actions[1].owner, "everyone");
    ASSERT_EQ(notes->sections.size(), 1u);
    // With the emoji in front, the heading is not taken for the decisions list and stays an
    // ordinary section.
    EXPECT_EQ(notes->sections[0].heading, "✅ Decisions");
    // "#### Deep" is a paragraph line of the last section.
    ASSERT_EQ(notes->sections[0].items.size(), 2u);
    EXPECT_EQ(notes->sections[0].items[1].text, "#### Deep");

    notes = parse_notes_markdown("Budget review\n## A\n- x");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->title, "Budget review");
}

TEST(NotesParse, Decisions) {
    const auto notes = parse_notes_markdown(
        "## Décisions\n- No final decision was made.\n- Ship the new release "
        "[12:05]\n- ship the NEW release\n- n/a\n1. Hire Ana\n");
    ASSERT_TRUE(notes);
    // Two of five entries are left. The sentence saying nothing was decided and "n/a" are dropped,
    // and the third entry equals the second once the timestamp is cut off and case is ignored; the
    // first spelling wins.
    EXPECT_EQ(notes->decisions, (std::vector<std::string>{"Ship the new release", "Hire Ana"}));
    EXPECT_TRUE(notes->sections.empty());
}

TEST(NotesParse, NextStepsForms) {
    const std::string line = "## Next steps\n- [Speaker 1] | Send the deck | Friday | \"we will send the deck\" [4:10]";
    // The last cell is a quote that must be found in the transcript. Its five words occur in order
    // across the two lines, so the row is kept.
    const auto kept = parse_notes_markdown(line, "[0:05] [Speaker 1]: ok we will send it\n[0:06] [Me]: the deck");
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->actions.size(), 1u);
    EXPECT_EQ(kept->actions[0].owner, "Speaker 1");
    EXPECT_EQ(kept->actions[0].task, "Send the deck");
    EXPECT_EQ(kept->actions[0].deadline, "Friday");
    EXPECT_EQ(kept->actions[0].at, 250.0);
    // Only "we" and "deck" of the five quoted words occur here, so the row is dropped, and with no
    // other content there are no notes.
    EXPECT_FALSE(parse_notes_markdown(line, "[0:05] [Speaker 1]: nothing about it\n\n\n\n[0:09] we deck"));
    EXPECT_EQ(parse_notes_markdown(line)->actions.size(), 1u);

    const auto forms = parse_notes_markdown(
        "## Action items\n- [Me]: book the room\n- Book the room (Ana)\n* [x] Book the room\n- [x] Call Bob\n"
        "- [ ] Call Carl\n- Plain task\n- plain TASK\n- | none\n");
    ASSERT_TRUE(forms);
    // Eight lines give six actions: "plain TASK" repeats its neighbour and "| none" holds no task.
    // "Book the room" stays three times because owner and task together decide what is a
    // duplicate.
    ASSERT_EQ(forms->actions.size(), 6u);
    EXPECT_EQ(forms->actions[0].owner, "Me");
    EXPECT_EQ(forms->actions[0].task, "book the room");
    EXPECT_EQ(forms->actions[1].owner, "Ana");
    EXPECT_EQ(forms->actions[1].task, "Book the room");
    EXPECT_EQ(forms->actions[2].owner, "x");
    EXPECT_EQ(forms->actions[2].done, true);
    // The checkbox as list marker keeps its meaning.
    EXPECT_EQ(forms->actions[3].owner, "everyone");
    EXPECT_EQ(forms->actions[3].task, "Call Bob");
    EXPECT_EQ(forms->actions[3].done, true);
    // An open box leaves the flag unset; it does not become false.
    EXPECT_EQ(forms->actions[4].done, std::nullopt);
    EXPECT_EQ(forms->actions[5].task, "Plain task");
}

TEST(NotesParse, ItemsAndDetails) {
    const auto notes = parse_notes_markdown(
        "# T\n  - orphan detail\n## Budget\n- Main point [1:02:03]\n"
        "  - detail [0:10]\n\t- DETAIL\n    - other\n- none\n## Empty\n- n/a\n"
        "Paragraph line [0:30]\n");
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->sections.size(), 3u);
    // An indented item with no parent counts as a main item, and before the first heading it gets
    // a section with an empty heading.
    EXPECT_EQ(notes->sections[0].heading, "");
    EXPECT_EQ(notes->sections[0].items[0].text, "orphan detail");
    const Section& budget = notes->sections[1];
    EXPECT_EQ(budget.heading, "Budget");
    ASSERT_EQ(budget.items.size(), 1u);
    EXPECT_EQ(budget.items[0].at, 3723.0);
    // Spaces and a tab both indent a detail, and "DETAIL" is dropped as a repeat of "detail".
    EXPECT_EQ(budget.items[0].details, (std::vector<std::string>{"detail", "other"}));
    // A paragraph line is a new item of the last section, never a detail.
    EXPECT_EQ(notes->sections[2].items[0].at, 30.0);
    EXPECT_EQ(notes->summary, (std::vector<std::string>{"orphan detail", "Main point", "Paragraph line"}));
}

TEST(NotesParse, SectionOfNoneMarkersDisappears) {
    const auto notes = parse_notes_markdown("# T\n## Risks\n- none\n- N/A.\n## Done\n- x");
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->sections.size(), 1u);
    EXPECT_EQ(notes->sections[0].heading, "Done");
}

TEST(NotesParse, Timestamps) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // With two parts the minutes may pass 59: 75 * 60 + 30 = 4530. With three parts, minutes and
    // seconds both need two digits below 60. A number too large to hold gives no value.
    const Case cases[] = {
        {"1:02:03", 3723.0},
        {"75:30", 4530.0},
        {" 0:05 ", 5.0},
        {"+1:05", 65.0},
        {"1:2:03", std::nullopt},
        {"1:60", std::nullopt},
        {"1:05:60", std::nullopt},
        {"1:60:00", std::nullopt},
        {":05", std::nullopt},
        {"+:05", std::nullopt},
        {"-1:05", std::nullopt},
        {"5", std::nullopt},
        {"1:2", std::nullopt},
        {"99999999999999999999:00", std::nullopt},
        {"1:02:03:04", std::nullopt},
        {"a:05", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_timestamp_seconds(c.text), c.seconds) << c.text;
}

TEST(NotesParse, TextUtilities) {
    struct Clean {
        const char* in;
        const char* text;
        std::optional<double> at;
    };
    // The last timestamp is taken out of the text and an earlier one stays in it. The order of
    // trailing empty pairs matters: "[]()()" vanishes, while "()[]" leaves the "()" behind.
    const Clean cleans[] = {
        {"Ship it [12:05]", "Ship it", 725.0},
        {"Ship [x] it", "Ship [x] it", std::nullopt},
        {"a [0:01] b [0:02], c", "a [0:01] b, c", 2.0},
        {"Note ([0:05])", "Note", 5.0},
        {"a [0:01]   b", "a b", 1.0},
        {"Note [0:05][]()()", "Note", 5.0},
        {"Note [0:05]()[]", "Note ()", 5.0},
        {"[0:05]", "", 5.0},
        {"open [ 0:05", "open [ 0:05", std::nullopt},
    };
    for (const Clean& c : cleans) {
        const CleanItem got = clean_item_text(c.in);
        EXPECT_EQ(got.text, c.text) << c.in;
        EXPECT_EQ(got.at, c.at) << c.in;
    }
    EXPECT_EQ(fold_to_ascii("ÀéÎõÜçÑÆœÿØß"), "aeioucnaeoeyØß");
    for (const char* none : {"", " - ", "None.", "N/A", "Néant", "aucune...", "NOTHING"})
        EXPECT_TRUE(is_none_marker(none)) << none;
    for (const char* some : {"nobody", "nada", "--"}) EXPECT_FALSE(is_none_marker(some)) << some;
    EXPECT_EQ(strip_outer_bold(" **x** "), "x");
    EXPECT_EQ(strip_outer_bold("**a** and **b**"), "**a** and **b**");
    EXPECT_EQ(strip_outer_bold("****"), "");
    EXPECT_EQ(strip_outer_bold("***"), "***");
    EXPECT_EQ(strip_outer_brackets("[ Ana ]"), "Ana");
    EXPECT_EQ(strip_outer_brackets("[a] [b]"), "[a] [b]");
    EXPECT_EQ(strip_outer_brackets("["), "[");
    EXPECT_EQ(word_tokens("Don’t stop, Élan-42!"), (std::vector<std::string>{"don", "t", "stop", "elan", "42"}));
}

TEST(NotesParse, QuoteInTranscript) {
    const std::string transcript = "[0:01] [Me]: we will\n[0:02] [Speaker 1]: send\n[0:03] [Me]: the deck\n[0:04] x";
    // The quoted words need not be adjacent: line breaks, times and speaker labels may stand
    // between them, but their order must hold.
    EXPECT_TRUE(quote_in_transcript("we will send the deck", transcript));
    EXPECT_TRUE(quote_in_transcript("we send deck", transcript));
    EXPECT_FALSE(quote_in_transcript("deck the send will we", transcript));
    EXPECT_FALSE(quote_in_transcript("!!!", transcript));
    // Three of five words in order within three lines is enough, two is not.
    EXPECT_TRUE(quote_in_transcript("we will send zzz yyy", transcript));
    EXPECT_FALSE(quote_in_transcript("we will zzz yyy xxx", transcript));
    // The window holds three consecutive lines only.
    EXPECT_FALSE(quote_in_transcript("alpha omega", "alpha\nb\nc\nomega"));
    EXPECT_TRUE(quote_in_transcript("alpha omega", "alpha\nb\nomega"));
}

TEST(NotesParse, SummaryLines) {
    const std::vector<Section> sections{
        {"A", {Item{"**Budget:**", {"__20k__ total", "x"}, {}}, Item{"  ", {}, {}}, Item{"Plain", {}, {}}}},
        {"B", {Item{"Lone:", {}, {}}, Item{"Dangling:", {"**"}, {}}}}};
    // An item ending in a colon takes its first detail along. "Lone:" has none and the detail of
    // "Dangling:" is empty without its bold marks, so both stand alone; the blank item gives no
    // line.
    EXPECT_EQ(notes_summary_lines(sections),
              (std::vector<std::string>{"Budget: 20k total", "Plain", "Lone:", "Dangling:"}));
}

TEST(NotesParse, MarkdownRoundTrip) {
    Notes notes;
    notes.title = "Weekly sync";
    notes.sections = {
        Section{"Budget", {Item{"Main point", {"detail one", "detail two"}, 65.0}, Item{"Other", {}, {}}}},
        Section{"Risks", {Item{"Late vendor", {}, 3723.0}}}};
    notes.decisions = {"Ship the new release"};
    Action done;
    done.owner = "Speaker 2";
    done.task = "Call Ana";
    done.done = true;
    done.at = 65.0;
    // The done flag stays unset here: the writer puts no box for false, so false would come back
    // as unset and break the comparison.
    Action open;
    open.owner = "Ana";
    open.task = "Write memo";
    open.deadline = "Friday";
    notes.actions = {done, open};
    // The Markdown of notes with sections does not carry the summary. The parser derives it from
    // the sections again, so it must be filled the same way here to compare equal.
    notes.summary = notes_summary_lines(notes.sections);
    const auto back = parse_notes_markdown(notes_to_markdown(notes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, notes);
}

}  // namespace
