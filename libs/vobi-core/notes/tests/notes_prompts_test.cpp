/*
 * Pins the exact text that goes into the notes model and the text made from its results. The
 * prompt tests follow the input: template and language are chosen, names and context become a
 * block, a long transcript is cut into overlapping parts, and part, final and ask prompts are put
 * together from these. The output tests cover time labels, compact and exported Markdown, the view
 * read from JSON and the error texts. Wording and line breaks are compared literally, so a changed
 * prompt needs a changed test.
 */
#include "vobi-core/notes/notes_prompts.hpp"

#include <gtest/gtest.h>

#include "vobi-core/notes/notes_error.hpp"
#include "vobi-core/notes/notes_output.hpp"

namespace {

using namespace vobi;

// Gives exactly count words on one line with no space at the end, so the tests can hit a word
// limit precisely; zero gives an empty string.
std::string repeat_words(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "w" : " w";
    return out;
}

TEST(NotesPrompts, TemplateNames) {
    EXPECT_EQ(parse_notes_template("one_on_one"), NotesTemplate::OneOnOne);
    EXPECT_EQ(parse_notes_template("deal"), NotesTemplate::Deal);
    EXPECT_EQ(parse_notes_template("Concise"), std::nullopt);
    EXPECT_EQ(parse_notes_template("one-on-one"), std::nullopt);
    EXPECT_EQ(parse_notes_template(""), std::nullopt);
}

TEST(NotesPrompts, LanguageGuess) {
    struct Case {
        const char* text;
        std::optional<std::string> language;
    };
    // Three Hangul characters win over three kana. Two Han characters lose to three English words,
    // but three win over two. Without a deciding script, two known words are too few, as in "the
    // cat and", and a tie of three English and three French words gives no guess. Case and a
    // leading bracket do not hide a word, and a repeated word counts again.
    const Case cases[] = {
        {"ひらがな", "Japanese"},          {"あいう 한국어", "Korean"},
        {"한국어입니다", "Korean"},        {"中文字 the and", "Chinese"},
        {"中文 the and you", "English"},   {"the cat and", std::nullopt},
        {"The (the Don’t cat", "English"}, {"the and you je tu il", std::nullopt},
        {"je tu il elle", "French"},       {"der die das", "German"},
        {"não você isso", "Portuguese"},   {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(guess_language(c.text), c.language) << c.text;
}

TEST(NotesPrompts, ContextBlock) {
    EXPECT_EQ(notes_context_block({}, {}, {}, std::nullopt), "");
    // A name equal to its label tells nothing new and a blank name is no name, so neither gives a
    // line.
    EXPECT_EQ(notes_context_block({{"Speaker 1", "Speaker 1"}, {"Me", "  "}}, {}, {}, "  "), "");
    EXPECT_EQ(notes_context_block({{"Speaker 1", " Ana "}}, {}, {}, std::nullopt),
              "Known speakers: [Speaker 1] is Ana\n");
    // Speakers are given out of order and come out sorted by label. The order of the lines in the
    // block is fixed too.
    EXPECT_EQ(notes_context_block({{"Speaker 2", "Bob"}, {"Me", "Zoe"}, {"Speaker 1", "Ana"}}, {"a@x", "b@y"},
                                  {"Vobi", "GGUF"}, " met last week "),
              "Invited (calendar): a@x, b@y\nDictionary (preferred spelling): Vobi, GGUF\n"
              "Known speakers: [Me] is Zoe; [Speaker 1] is Ana; [Speaker 2] is Bob\n"
              "Prior context with these participants:\nmet last week\n");
}

TEST(NotesPrompts, SplitTranscript) {
    std::string transcript;
    for (int i = 0; i < 200; ++i) transcript += repeat_words(10) + "\n";
    const auto parts = split_transcript_parts(transcript, 1500, 3);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(std::count(parts[0].begin(), parts[0].end(), '\n'), 149);  // lines 0..149
    EXPECT_EQ(std::count(parts[1].begin(), parts[1].end(), '\n'), 52);   // lines 147..199
    EXPECT_TRUE(split_transcript_parts(" \n\t\n", 1500, 3).empty());
    // A line is never cut, even when it alone exceeds the limit.
    EXPECT_EQ(split_transcript_parts(repeat_words(2000), 1500, 3), std::vector<std::string>{repeat_words(2000)});
    // Carriage returns and blank lines go, while the spaces inside a kept line stay.
    EXPECT_EQ(split_transcript_parts("a b\r\n\n  c  \n", 10, 3), std::vector<std::string>{"a b\n  c  "});
    // Heavy lines: each part holds one line and moves on by at least one.
    EXPECT_EQ(split_transcript_parts("a b c\nd e f\ng h i", 2, 3),
              (std::vector<std::string>{"a b c", "d e f", "g h i"}));
    // The third part already reaches the last line, so no fourth part follows that would only
    // repeat "d".
    EXPECT_EQ(split_transcript_parts("a\nb\nc\nd", 2, 1), (std::vector<std::string>{"a\nb", "b\nc", "c\nd"}));
}

TEST(NotesPrompts, PartPromptExact) {
    NotesOptions options;
    options.live_notes = "  budget  ";
    // The part index counts from zero and is shown from one: index 1 of 3 reads "2/3". Live notes
    // are trimmed, but the segment keeps its trailing space.
    const PromptPair pair =
        analyst_part_prompt("[0:05] [Me]: hi ", 1, 3, {{"Speaker 1", "Ana"}}, {}, {}, options, std::nullopt);
    EXPECT_EQ(pair.system,
              "You are an expert meeting analyst extracting factual notes from part 2/3 of a call transcript.\n"
              "Write in the exact language spoken in the transcript.\n"
              "Rules:\n"
              "- Preserve EVERY concrete fact: numbers, percentages, rates, amounts, law articles, legal/technical "
              "terms, option names, conditions, trade-offs, risks, deadlines, and external people/organizations.\n"
              "- Group findings under short topic headings (`## Topic`), with bullet points (`- ... [m:ss]`) and "
              "nested sub-bullets (`  - ...`) for supporting details, conditions, or caveats.\n"
              "- Include a `## Decisions` section only for decisions explicitly agreed in this segment.\n"
              "- Include a `## Next steps` section for every explicit post-call commitment in this segment using: "
              "`- [Speaker] | <verb-first task> | <deadline or none> | <short exact quote> [m:ss]`.\n"
              "- Wherever you refer to a call speaker, keep their bracketed label exactly as in the transcript "
              "(`[Me]`, `[Speaker 1]`, ...).\n"
              "- Do not invent anything not supported by the transcript. Start immediately with `## ` (no "
              "preamble).");
    EXPECT_EQ(pair.user,
              "Known speakers: [Speaker 1] is Ana\n"
              "User's live notes (pay special attention to these topics):\nbudget\n\n"
              "Transcript segment 2/3:\n[0:05] [Me]: hi ");
    const PromptPair french = analyst_part_prompt("x", 0, 1, {}, {}, {}, {}, std::string("French"));
    EXPECT_NE(french.system.find("part 1/1 of"), std::string::npos);
    EXPECT_NE(french.system.find("\nWrite exclusively in French.\nRules:\n"), std::string::npos);
    EXPECT_EQ(french.user, "Transcript segment 1/1:\nx");
}

TEST(NotesPrompts, FinalPrompt) {
    NotesOptions options;
    const PromptPair plain = final_notes_prompt("hello", std::nullopt, {}, {}, {}, options);
    EXPECT_EQ(plain.user, "Transcript:\nhello");
    // Skips the first line of the system prompt and compares only what stands between it and the
    // output format: the language rule and the depth rule.
    const std::size_t first_break = plain.system.find('\n');
    EXPECT_EQ(plain.system.substr(first_break + 1, plain.system.find("\n\nOutput format") - first_break - 1),
              "Write the ENTIRE output in the exact language the meeting was held in.\n"
              "Scale depth to the call: use 1 to 3 clear thematic `## ` sections with concrete bullets and nested "
              "details where helpful, without padding.");
    EXPECT_TRUE(
        plain.system.ends_with("\n6. Only state facts supported by the transcript. Use preferred spellings "
                               "from the Dictionary when clearly meant."));
    EXPECT_NE(plain.system.find("\n\nOutput format (strict Markdown, start immediately with `# `, no preamble, no "
                                "code fences):\n# <Short concrete meeting title>\n\n## <Thematic Section 1>\n"),
              std::string::npos);
    EXPECT_NE(plain.system.find("\n## Next steps\n- [SpeakerLabel] | <Short task starting with a verb> | <Deadline "
                                "if mentioned, else none> | <Short exact quote from transcript> [m:ss]\n\nCritical "
                                "rules:\n1. NEVER"),
              std::string::npos);

    const std::string substantive = "This is a substantive call:";
    // Either measure is enough to call the meeting substantive: 1000 words here, or 600 seconds
    // below with a single word. 999 words at 599.9 seconds miss both limits.
    EXPECT_NE(final_notes_prompt(repeat_words(1000), std::nullopt, {}, {}, {}, options).system.find(substantive),
              std::string::npos);
    options.duration = 599.9;
    EXPECT_EQ(final_notes_prompt(repeat_words(999), std::nullopt, {}, {}, {}, options).system.find(substantive),
              std::string::npos);
    // A duration that is not a number must not count as a long call.
    options.duration = std::nan("");
    EXPECT_EQ(final_notes_prompt("x", std::nullopt, {}, {}, {}, options).system.find(substantive), std::string::npos);
    options.duration = 600.0;
    EXPECT_NE(final_notes_prompt("x", std::nullopt, {}, {}, {}, options).system.find(substantive), std::string::npos);

    options = {};
    options.live_notes = " \t ";
    // Blank live notes count as none, so both the rule in the system prompt and the section in the
    // user prompt are left out.
    const PromptPair blank_notes = final_notes_prompt("x", std::nullopt, {}, {}, {}, options);
    EXPECT_EQ(blank_notes.system.find("HUMAN NOTES ANCHOR"), std::string::npos);
    EXPECT_EQ(blank_notes.user, "Transcript:\nx");

    options.live_notes = " ship it ";
    options.notes_template = NotesTemplate::Concise;
    // When part notes are given they take the place of the transcript in the user prompt. The
    // transcript still serves to guess the language, here English from its known words.
    const PromptPair anchored =
        final_notes_prompt("the and you that is", std::vector<std::string>{" a \n", "b"}, {}, {}, {}, options);
    EXPECT_NE(anchored.system.find("\nWrite the ENTIRE output (title, headings, bullets, decisions, tasks) in "
                                   "English.\nProduce crisp, scannable executive notes with 1 to 3 short `## ` "
                                   "sections (3 to 5 bullets per section max), focusing on core outcomes, key "
                                   "numbers, decisions, and next steps.\n- HUMAN NOTES ANCHOR: The user wrote "
                                   "shorthand notes during the call."),
              std::string::npos);
    EXPECT_EQ(anchored.user,
              "User's live notes (anchor and expand these):\nship it\n\n"
              "Extracted chronological notes from the full call (merge, deduplicate, and synthesize "
              "into one cohesive structured document):\n\n"
              "--- Part 1/2 ---\na\n\n--- Part 2/2 ---\nb\n\n");
}

TEST(NotesPrompts, AskPrompt) {
    const PromptPair question = ask_prompt(AskRecipe::Question, "  What did we decide?  ", std::nullopt, "t", {});
    EXPECT_EQ(question.system,
              "You are Vobi, a private local meeting assistant answering a question strictly grounded in one "
              "recorded call.\n"
              "Answer in the language of the user's question (or the meeting's language).\n"
              "Rules:\n"
              "- Answer concisely and directly in clean Markdown.\n"
              "- Cite timestamps as `[m:ss]` when referencing specific facts or quotes from the transcript.\n"
              "- Use the real speaker names provided in Known speakers when writing prose/emails.\n"
              "- If the transcript does not contain the answer, say so clearly instead of guessing.");
    EXPECT_EQ(question.user, "Transcript:\nt\n\nRequest:\nWhat did we decide?");

    // Empty notes render to an empty text, so their heading is left out too.
    EXPECT_EQ(ask_prompt(AskRecipe::Question, "q", Notes{}, "t", {}).user, "Transcript:\nt\n\nRequest:\nq");
    Notes notes;
    notes.title = "T";
    const PromptPair with_notes =
        ask_prompt(parse_ask_recipe("executive_brief"), "ignored", notes, "je tu il elle", {{"Me", "Zoe"}});
    EXPECT_NE(with_notes.system.find("\nAnswer in French.\n"), std::string::npos);
    // Four line breaks follow the title: two end the Markdown of the notes and two separate the
    // blocks.
    EXPECT_EQ(with_notes.user,
              "Known speakers: [Me] is Zoe\nExisting meeting notes:\n# T\n\n\n\nTranscript:\nje tu "
              "il elle\n\nRequest:\nWrite a tight 5-bullet executive brief (under 150 words) "
              "suitable for pasting into Slack or sending to a partner who missed the call.");
    // An unknown name falls back to Question instead of failing.
    EXPECT_EQ(parse_ask_recipe("executive-brief"), AskRecipe::Question);
    EXPECT_EQ(parse_ask_recipe("follow_up_email"), AskRecipe::FollowUpEmail);
    EXPECT_EQ(parse_ask_recipe("compare_options"), AskRecipe::CompareOptions);
    EXPECT_EQ(parse_ask_recipe("risks_and_questions"), AskRecipe::RisksAndQuestions);
}

TEST(NotesOutput, TimestampLabels) {
    struct Case {
        double seconds;
        const char* label;
    };
    // Fractions are cut, not rounded, so 59.9 stays below a minute. Negative and NaN values become
    // zero. 1e300 is held at the largest unsigned 64-bit number: 5124095576030431 * 3600 + 15 =
    // 18446744073709551615.
    const Case cases[] = {
        {5, "[0:05]"},       {250, "[4:10]"}, {59.9, "[0:59]"},         {3600, "[1:00:00]"},
        {3723, "[1:02:03]"}, {-3, "[0:00]"},  {std::nan(""), "[0:00]"}, {1e300, "[5124095576030431:00:15]"}};
    for (const Case& c : cases) EXPECT_EQ(format_timestamp_label(c.seconds), c.label) << c.seconds;
}

TEST(NotesOutput, CompactMarkdown) {
    EXPECT_EQ(notes_to_markdown(Notes{}), "");
    Notes title;
    title.title = " T ";
    EXPECT_EQ(notes_to_markdown(title), "# T\n\n");

    Notes notes;
    // A section without a heading writes its items directly, with no "## " line.
    notes.sections = {Section{"", {Item{" a ", {" d "}, 59.9}}}, Section{"B", {Item{"b", {}, {}}}}};
    notes.summary = {"ignored while sections exist"};
    notes.decisions = {" Ship "};
    Action label;
    label.owner = "Speaker 2";
    label.task = " Call Ana ";
    label.deadline = "  ";
    label.done = true;
    label.at = 65;
    Action named = label;
    named.owner = "Ana";
    // In compact Markdown false writes no box, just as an unset flag would; the export further
    // down does write "[ ]".
    named.done = false;
    named.deadline = " Fri ";
    named.at.reset();
    Action plural = named;
    // Only a real speaker label such as "Speaker 2" gets brackets. "Speakers" starts alike but is
    // written as a plain name.
    plural.owner = "Speakers";
    plural.deadline.reset();
    notes.actions = {label, named, plural};
    EXPECT_EQ(notes_to_markdown(notes),
              "- a [0:59]\n  - d\n\n## B\n- b\n\n## Decisions\n- Ship\n\n## Next steps\n"
              "- [x] [Speaker 2] | Call Ana [1:05]\n- Ana | Call Ana | Fri\n"
              "- Speakers | Call Ana\n");
    Notes summary_only;
    summary_only.summary = {" one ", "two"};
    EXPECT_EQ(notes_to_markdown(summary_only), "## Summary\n- one\n- two\n\n");
}

TEST(NotesOutput, ExportOfACall) {
    ExportCall call;
    call.title = "Weekly";
    call.date_text = "Mon 3 May, 10:00";
    call.minutes = 42;
    // The transcript is asked for, but the call has no lines, so no empty heading appears. The
    // text also ends without a line break.
    EXPECT_EQ(export_meeting_markdown(call, {}, true), "# Weekly\n\nMon 3 May, 10:00 \u00B7 42 min");
    call.call_app = "Zoom";
    call.participants = {{"Ana", "mailto:ana@x"}, {"Bob", std::nullopt}};
    ExportCall::Notes notes;
    notes.summary = {"ignored with sections"};
    // The blank heading of the first section is exported as "Summary", and the separate summary
    // list is not written while sections exist.
    notes.sections = {{" ", {{"Point", {"detail"}}}}, {"Risks", {{"Late", {}}}}};
    notes.decisions = {"Ship"};
    notes.actions = {{"Call Ana", "Bob", std::string(" Fri "), true}, {"Write memo", "Ana", std::string("  "), false}};
    call.notes = notes;
    call.lines = {{"Ana", "0:05", "Hello"}};
    // Translates one heading and returns nothing for the others, which then keep their English
    // text, as "Decisions" and "Transcript" do below.
    const BaseLabel french = [](std::string_view english) -> std::optional<std::string> {
        if (english == "Next steps") return std::string("Prochaines étapes");
        return std::nullopt;
    };
    // The trimmed deadline follows the owner in the brackets; a blank one is left out together
    // with its comma.
    EXPECT_EQ(export_meeting_markdown(call, french, true),
              "# Weekly\n\nMon 3 May, 10:00 \u00B7 42 min \u00B7 Zoom\n[Ana](mailto:ana@x), Bob\n"
              "\n## Summary\n- Point\n  - detail\n\n## Risks\n- Late\n\n## Decisions\n- Ship\n"
              "\n## Prochaines étapes\n- [x] Call Ana (Bob, Fri)\n- [ ] Write memo (Ana)\n"
              "\n## Transcript\n\n**Ana** 0:05  \nHello\n");
    EXPECT_TRUE(export_meeting_markdown(call, {}, false)
                    .ends_with("## Next steps\n- [x] Call Ana (Bob, Fri)\n- [ ] Write memo (Ana)"));
    // Without sections the export falls back to the summary list under the same heading.
    call.notes->sections.clear();
    EXPECT_NE(export_meeting_markdown(call, {}, false).find("\n\n## Summary\n- ignored with sections\n"),
              std::string::npos);
}

TEST(NotesOutput, NotesViewFromValue) {
    // Fields are strict to different degrees. A done flag that is not a boolean is treated as
    // unset, an integer time is read as a double, null names count as absent, and sections are
    // passed on as raw JSON whatever they hold.
    const auto view = notes_view_from_value(nlohmann::json::parse(
        R"({"title":"T","summary":["s"],"decisions":[],"names":null,"sections":[1],
            "actions":[{"owner":"Me","task":"Do","done":"yes","at":5,"deadline":"Fri"},{"owner":"A","task":"B","done":true,"at":1.5}]})"));
    ASSERT_TRUE(view);
    ASSERT_EQ(view->actions.size(), 2u);
    EXPECT_EQ(view->actions[0].done, std::nullopt);
    EXPECT_EQ(view->actions[0].at, 5.0);
    EXPECT_EQ(view->actions[0].deadline, "Fri");
    EXPECT_EQ(view->actions[1].done, true);
    // Each action gets its own id although the JSON carries none.
    EXPECT_NE(view->actions[0].id, view->actions[1].id);
    EXPECT_EQ(view->names, std::nullopt);
    EXPECT_EQ(view->sections, nlohmann::json::parse("[1]"));
    // A fault in a required field rejects the whole view: no actions list, an action without a
    // task, a summary entry that is no string, no title, and a value that is not an object.
    for (const char* bad : {R"({"title":"T","summary":[],"decisions":[]})",
                            R"({"title":"T","summary":[],"decisions":[],"actions":[{"owner":"Me"}]})",
                            R"({"title":"T","summary":[1],"decisions":[],"actions":[]})",
                            R"({"summary":[],"decisions":[],"actions":[]})", "[]"})
        EXPECT_FALSE(notes_view_from_value(nlohmann::json::parse(bad))) << bad;
}

TEST(NotesOutput, ErrorTexts) {
    using kit::llm::LlmError;
    using kit::llm::LlmErrorKind;
    EXPECT_EQ(llm_error_text(LlmError{LlmErrorKind::CantLoad, 0}), "can't load the model");
    EXPECT_EQ(llm_error_text(LlmError{LlmErrorKind::CantStart, 0}), "can't start the model");
    // The number in LlmError shows up in the text for ModelFailed; the other kinds have a fixed
    // text.
    EXPECT_EQ(llm_error_text(LlmError{LlmErrorKind::ModelFailed, -3}), "the model failed (-3)");
    EXPECT_EQ(llm_error_text(LlmError{LlmErrorKind::GrammarInvalid, 0}), "the grammar does not parse");
    EXPECT_EQ(llm_error_text(LlmError{LlmErrorKind::InvalidSampling, 0}), "the model produced invalid sampling output");
    // The text grows in layers: the model's own text, then "the notes model: " in front of it,
    // then "vobi-core: " in message().
    const NotesError failed = NotesError::from_llm(LlmError{LlmErrorKind::ModelFailed, 2});
    EXPECT_EQ(failed.kind, NotesErrorKind::ModelFailed);
    EXPECT_EQ(notes_error_text(failed), "the notes model: the model failed (2)");
    EXPECT_EQ(failed.message(), "vobi-core: the notes model: the model failed (2)");
    EXPECT_EQ(NotesError::no_notes().text(), "The notes model gave no notes");
    EXPECT_EQ(NotesError::stopped().text(), "The notes were stopped before their end");
}

}  // namespace
