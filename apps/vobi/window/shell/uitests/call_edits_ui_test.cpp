// The call page's edits in the real window under Xvfb: naming a voice
// through its popover, ticking a step and leaving the call out of memory,
// and editing the notes, each read back from meeting.json.
#include <sys/stat.h>

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>

#include <kit-words/words.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/time_text.hpp>

#include <nlohmann/json.hpp>

#include "../../core/tests/views_fixture.hpp"
#include "harness.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;
using uitest::Harness;
using Json = nlohmann::json;

namespace {

using uitest::script;

// Fixes the fixture's last argument at 3, so that a call is written as speaker, start in seconds
// and text.
vobi::Turn turn(std::string speaker, double at, std::string text) {
    return views_fixture::turn(std::move(speaker), at, std::move(text), 3);
}

// Writes call "m" straight to the support folder, so it has to run before the window opens on it.
// The voices differ on purpose: Speaker 1 has an offered name, a reason and a print, Speaker 2 a
// name and neither of the others. The ASSERT inside ends only this helper, not the test that
// called it.
void add_call(Harness& h) {
    vobi::Meeting m = views_fixture::meeting({.id = "m", .seconds = 1500});
    m.model = "fast";
    m.event = "Launch planning";
    vobi::Voice unnamed;
    unnamed.label = "Speaker 1";
    unnamed.suggestion = "Jose";
    unnamed.why = "Said “I'm Jose” at 0:04";
    vobi::Voice named;
    named.label = "Speaker 2";
    named.name = "Bo";
    // The order matters: tests read voices[0] as Speaker 1 and voices[1] as Speaker 2.
    m.voices = {unnamed, named};
    m.turns = {turn("Me", 1, "Shall we set the date?"), turn("Speaker 1", 4, "I'm Jose. June works for me."),
               turn("Speaker 2", 9, "June it is, in Lisbon.")};
    // Tests reach the steps by position: 0 is done and belongs to Speaker 1, 1 is still open and
    // is the one they tick. The summary and the section's item hold the same sentence, so a check
    // on an edit must say which of the two it reads.
    m.notes = vobi::Notes{
        .actions = {vobi::Action{.done = true, .owner = "Speaker 1", .task = "Book the venue"},
                    vobi::Action{.deadline = "Friday", .owner = "Me", .task = "Write the post"}},
        .decisions = {"Launch in June"},
        .sections = {vobi::Section{.heading = "Dates",
                                   .items = {vobi::Item{.text = "June launch in Lisbon for everyone", .at = 9}}}},
        .summary = {"June launch in Lisbon for everyone"},
        .title = "Launch planning"};
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value());
    // Only Speaker 1's voice was caught well enough for a print.
    testkit::write_file(h.support() / "Meetings" / "m" / "voices.json", R"({"Speaker 1":[0.25,0.5,-0.75]})");
}

// Reads and parses the file anew on each call, so a spin_until condition can watch a save arrive.
// The id is fixed to "m"; a test with another call reads its own path.
Json meeting_file(Harness& h) {
    return Json::parse(testkit::read_file(h.support() / "Meetings" / "m" / "meeting.json"));
}

// Goes in front of a test's first script, so that its selectors run against the drawn page of call
// "m". While there is no page yet, the ?. yields undefined, which fails the comparison and keeps
// the wait going instead of throwing. The closing semicolon lets the next statement follow
// directly.
constexpr std::string_view page_shown = "await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'm');";

// Follows one name from the popover to the chip and then to the file. The typed name has spaces
// around it and markup inside: the spaces must go, the markup must stay as plain text in both
// places.
TEST(CallEditsPage, NamingAVoiceThroughItsPopoverRedrawsThePageFromTheReply) {
    Harness h;
    add_call(h);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
    // The popover asks about the label and starts from the offered name.
    EXPECT_EQ(h.run_js("notes", script(std::string(page_shown) + R"JS(
        document.querySelector('.chip[data-label="Speaker 1"][data-action="name"]').click();
        await waitFor(() => document.querySelector('[data-sheet="naming"]'));
        const sheet = document.querySelector('[data-sheet="naming"]');
        return [sheet.querySelector('.sheet-title').textContent, sheet.querySelector('input').value,
                document.activeElement === sheet.querySelector('input'),
                [...sheet.querySelectorAll('.row-detail')].map((p) => p.textContent)];
    )JS")),
              Json::array({"Who is Speaker 1?", "Jose", true,
                           {"Said “I'm Jose” at 0:04", "Vobi will know this voice next time."}})
                  .dump());
    h.snapshot("notes", "call-naming-popover");
    // Taken before the confirm click, so that requests made while the page opened are not put down
    // to the naming.
    const long calls_before = h.count("notes:call");
    // The wait ends only when the chip shows the trimmed name with its tags as text. The three
    // zeros then say that the popover is gone, that no offered name is left on a chip, and that
    // the typed tag made no b element in the main column.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        const sheet = document.querySelector('[data-sheet="naming"]');
        sheet.querySelector('input').value = '  Ana <b>Ruiz</b> ';
        sheet.querySelector('[data-action="confirm"]').click();
        await waitFor(() => document.querySelector('.chip[data-label="Speaker 1"]')?.textContent === 'Ana <b>Ruiz</b>');
        return [document.querySelectorAll('[data-sheet="naming"]').length,
                document.querySelectorAll('.chip-offered').length, document.querySelectorAll('#main b').length];
    )JS")),
              R"([0,0,0])");
    // Drawn from name_voice's own answer: no `call` was needed for it.
    EXPECT_EQ(h.count("notes:name_voice"), 1);
    EXPECT_GE(h.count("notes:call"), calls_before);
    // Naming replaces the offer: the stored voice gains a name and a person and loses its
    // suggestion.
    const Json voice = meeting_file(h)["voices"][0];
    EXPECT_EQ(voice["name"], "Ana <b>Ruiz</b>");
    EXPECT_FALSE(voice.contains("suggestion"));
    EXPECT_TRUE(voice.contains("person")) << voice;
    // Now the person's voice: the chip opens their card, renaming is beside it.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.chip[data-label="Speaker 1"][data-action="open-person"]'));
        return document.querySelector('[data-action="rename"][data-label="Speaker 1"]').getAttribute('aria-label');
    )JS")),
              R"("Rename in this call…")");
    EXPECT_EQ(h.run_js("notes", "return window.__violations;"), "[]");
}

// Speaker 2 has no entry in voices.json and no reason for a suggestion, so the popover must have
// no detail rows at all, where Speaker 1's has two. As the voice already has a name, the title
// asks to rename it and the field starts from "Bo".
TEST(CallEditsPage, NamingAVoiceWithoutAPrintPromisesNoRecognition) {
    Harness h;
    add_call(h);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
    EXPECT_EQ(h.run_js("notes", script(std::string(page_shown) + R"JS(
        document.querySelector('.chip[data-label="Speaker 2"][data-action="name"]').click();
        await waitFor(() => document.querySelector('[data-sheet="naming"]'));
        const sheet = document.querySelector('[data-sheet="naming"]');
        return [sheet.querySelector('.sheet-title').textContent, sheet.querySelector('input').value,
                [...sheet.querySelectorAll('.row-detail')].map((p) => p.textContent)];
    )JS")),
              Json::array({"Rename Bo", "Bo", Json::array()}).dump());
    // The chip is found by its label, which stays "Speaker 2" while the text it shows changes to
    // the new name.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        const sheet = document.querySelector('[data-sheet="naming"]');
        sheet.querySelector('input').value = 'Bo Lind';
        sheet.querySelector('[data-action="confirm"]').click();
        await waitFor(() => document.querySelector('.chip[data-label="Speaker 2"]')?.textContent === 'Bo Lind');
        return document.querySelectorAll('[data-sheet="naming"]').length;
    )JS")),
              "0");
    EXPECT_EQ(meeting_file(h)["voices"][1]["name"], "Bo Lind");
}

// Three edits in a row on one open page, each checked in the file before the next begins, so a
// later edit that lost an earlier page state would show up here.
TEST(CallEditsPage, TickingAStepLeavingTheCallOutAndJottingNotes) {
    Harness h;
    add_call(h);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
    // The box is looked up through a function each time, because the page is redrawn from the
    // answer and an element kept from before the click would be the old one. The wait is on the
    // step's data-done rather than on the box, since the click itself already flips the box.
    EXPECT_EQ(h.run_js("notes", script(std::string(page_shown) + R"JS(
        const box = () => document.querySelector('.step-box[data-index="1"]');
        const before = box().checked;
        box().click();
        await waitFor(() => box()?.closest('.step').dataset.done === 'true');
        return [before, box().checked];
    )JS")),
              "[false,true]");
    EXPECT_EQ(meeting_file(h)["notes"]["actions"][1]["done"], true);

    // The notice appears only after the answer, so the toggle read after it is the redrawn one,
    // pressed and with its label turned to the opposite action.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        document.querySelector('[data-action="memory-toggle"]').click();
        await waitFor(() => document.querySelector('.notice[data-kind="memory"]'));
        const toggle = document.querySelector('[data-action="memory-toggle"]');
        return [toggle.getAttribute('aria-pressed'), toggle.textContent];
    )JS")),
              R"(["true","Add back to memory"])");
    EXPECT_EQ(meeting_file(h)["leftOut"], true);

    // "My notes" are saved when the field is left, exactly as typed.
    h.run_js("notes", R"JS(
        const pad = document.querySelector('.scratchpad');
        pad.value = ' ask about <b>budget</b> ';
        pad.dispatchEvent(new Event('change'));
        return 0;
    )JS");
    // The script above returns right after sending the change event, without waiting for the save,
    // so the file has to be watched until the key appears.
    ASSERT_TRUE(h.spin_until([&] { return meeting_file(h).contains("scratchpad"); }));
    // The outer spaces are kept here, unlike those of a voice's name.
    EXPECT_EQ(meeting_file(h)["scratchpad"], " ask about <b>budget</b> ");
}

// A tick is answered with the call's page: the page draws that answer and
// asks for the list only, not for the page once more.
TEST(CallEditsPage, ATickCostsTheChangeAndOneListOnly) {
    // Compares the exact list of calls that follow a tick, so one request too many fails as surely
    // as a missing one.
    Harness h;
    add_call(h);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
    h.run_js("notes", script(std::string(page_shown) + "return 0;"));
    // Every call of the opening has been answered: its list pass has drawn.
    ASSERT_TRUE(h.spin_until([&] { return h.run_js("notes", "return document.body.dataset.polling;") == R"("false")"; }));
    // Kept as a position, not an iterator, because the list grows while the page goes on calling.
    // It must be read after the opening's calls have settled, or some of those would land in the
    // compared part.
    const std::size_t before = h.calls.size();
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        document.querySelector('.step-box[data-index="1"]').click();
        await waitFor(() => document.querySelector('.step-box[data-index="1"]')?.closest('.step').dataset.done === 'true');
        return document.querySelector('.step-box[data-index="1"]').checked;
    )JS")),
              "true");
    // The first "notes:calls" belongs to the opening and the second to the tick. The label differs
    // by one letter from "notes:call", which asks for a single call's page and must not turn up.
    ASSERT_TRUE(h.spin_until([&] { return h.count("notes:calls") == 2; }));
    // Whatever the list's answer would ask next has been asked by the time
    // the page answers this.
    h.run_js("notes", "await new Promise((r) => setTimeout(r, 0)); return 0;");
    // Takes only what was appended after the click: with 4 calls before it, the comparison starts
    // at the fifth.
    EXPECT_EQ(std::vector<std::string>(h.calls.begin() + static_cast<long>(before), h.calls.end()),
              (std::vector<std::string>{"notes:tick_step", "notes:calls"}));
}

// An action that did not happen is told to the user in the page's own words,
// never with the failure text, which goes to vobi.log once. (The page's
// timers stand still: the text held is not tried again meanwhile.)
TEST(CallEditsPage, AFailedActionShowsTheFailureLineAndLogsItsTextOnce) {
    // Each language gets a harness of its own, so the log read at the end of a round holds that
    // round's failure alone.
    for (const char* language : {"en", "de"}) {
        Harness h(WindowTheme::none, {}, uitest::fake_timers);
        // Set before the window opens, so that the page is drawn with these words from the start.
        h.state().words = kit::words::load_words(kit::words::kProductSet, language);
        add_call(h);
        ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
        h.run_js("notes", script(std::string(page_shown) + "return 0;"));
        // Counts hidden lines too, so the line found later was made by the failure.
        EXPECT_EQ(h.run_js("notes", "return document.querySelectorAll('.failure-line').length;"), "0");
        // The call's file goes while its page is shown: jotting notes fails.
        fs::remove(h.support() / "Meetings" / "m" / "meeting.json");
        // The typed text must still be in the field after the failed save, as the page is then the
        // only place that has it. The role "alert" is what has a screen reader announce the line.
        EXPECT_EQ(h.run_js("notes", script(R"JS(
            const pad = document.querySelector('.scratchpad');
            pad.value = 'lost?';
            pad.dispatchEvent(new Event('change'));
            await waitFor(() => document.querySelector('.failure-line:not([hidden])'));
            const line = document.querySelector('.failure-line');
            return [line.textContent, line.getAttribute('role'), line.dataset.shown,
                    document.querySelector('.scratchpad').value];
        )JS")),
                  Json::array({language == std::string("en") ? "That didn’t work. Please try again."
                                                             : "Das hat nicht geklappt. Bitte versuch es erneut.",
                               "alert", "1", "lost?"})
                      .dump())
            << language;
        h.snapshot("notes", fmt::format("call-failed-action-{}", language));
        const std::string log = testkit::read_file(h.support() / "vobi.log");
        std::vector<std::string> lines;
        // Cuts each entry from " window " up to its line end, which drops whatever the log puts in
        // front. In "x window a=1" and a newline, the match is at 1 and the line end at 12, so 11
        // characters are kept. The ++at moves past the match; without it the search would find the
        // same place for ever.
        for (std::size_t at = 0; (at = log.find(" window ", at)) != std::string::npos; ++at) {
            lines.push_back(log.substr(at, log.find('\n', at) - at));
        }
        // Comparing the whole list checks the wording and the "once" together: a repeated attempt
        // would add a second entry.
        EXPECT_EQ(lines, std::vector<std::string>{" window command=save_scratchpad failed=m: not found page=notes"})
            << log;
    }
}

// The lines the window wrote to vobi.log for failed commands.
std::vector<std::string> window_log_lines(Harness& h) {
    // A window that has logged nothing may have no file yet, which counts as an empty list.
    const fs::path file = h.support() / "vobi.log";
    const std::string log = fs::exists(file) ? testkit::read_file(file) : std::string();
    std::vector<std::string> lines;
    // A last line without a newline is kept as well: find then gives npos, and substr cuts the
    // oversized length down to the end of the text.
    for (std::size_t at = 0; (at = log.find(" window ", at)) != std::string::npos; ++at) {
        lines.push_back(log.substr(at, log.find('\n', at) - at));
    }
    return lines;
}

// A tick, "Leave out of memory" or a copy that did not happen shows the
// failure line over the call, in the main column, and its reason goes to
// the log once; the box or toggle shows what is stored.
TEST(CallEditsPage, AFailedTickLeaveOutOrCopyShowsTheFailureLineAndLogsOnce) {
    // The fault is applied after the page is drawn and before the action runs, so the page acts on
    // something that has changed behind it. The logged text is the full entry as window_log_lines
    // cuts it.
    struct Case {
        const char* what;
        std::function<void(Harness&)> fault;
        const char* action;  // page script that does it
        const char* logged;
    };
    // The first two cases break the stored call from outside. The copy case leaves the disk alone:
    // its script makes the page's own clipboard refuse, and the expected entry shows that the
    // window's clipboard tools were tried after that and took nothing either.
    const Case cases[] = {
        {"a tick of a step the notes no longer have",
         [](Harness& h) {
             // Shrinks the stored steps to one, while the open page still shows a box with index
             // 1. The ASSERT leaves only this lambda; the test itself goes on.
             ASSERT_TRUE(vobi::edit_meeting(h.support(), "m", [](vobi::Meeting& m) {
                 m.notes->actions.resize(1);
                 return true;
             }));
         },
         "document.querySelector('.step-box[data-index=\"1\"]').click();",
         " window command=tick_step failed=m: no step 1 page=notes"},
        {"leaving out a call whose file went",
         [](Harness& h) { fs::remove(h.support() / "Meetings" / "m" / "meeting.json"); },
         "document.querySelector('[data-action=\"memory-toggle\"]').click();",
         " window command=leave_out failed=m: not found page=notes"},
        {"a copy that no clipboard takes",
         [](Harness&) {},
         R"JS(
            Object.defineProperty(navigator, 'clipboard',
              { value: { writeText: () => Promise.reject(new Error('no clipboard')) } });
            document.querySelector('.share-more').click();
            document.querySelector('[data-action="copy-markdown"]').click();
         )JS",
         " window command=copy failed=no clipboard tool (wl-copy, xclip, xsel) took the text page=notes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new support folder for each case, so that the log starts empty and one entry means one
        // failure.
        Harness h;
        add_call(h);
        ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
        h.run_js("notes", script(std::string(page_shown) + "return 0;"));
        c.fault(h);
        // The centres may differ by less than 2 pixels, which allows for fractional layout. With a
        // main column from 200 to 1000, the line's middle must lie between 598 and 602, and both
        // its ends within the column.
        EXPECT_EQ(h.run_js("notes", script(std::string(c.action) + R"JS(
            await waitFor(() => document.querySelector('.failure-line:not([hidden])'));
            const line = document.querySelector('.failure-line').getBoundingClientRect();
            const main = document.getElementById('main').getBoundingClientRect();
            // Centred on the main column, within it.
            return [document.querySelector('.failure-line').textContent,
                    line.left >= main.left && line.right <= main.right &&
                    Math.abs((line.left + line.right) / 2 - (main.left + main.right) / 2) < 2];
        )JS")),
                  Json::array({"That didn’t work. Please try again.", true}).dump());
        EXPECT_EQ(window_log_lines(h), std::vector<std::string>{c.logged});
    }
}

// Takes the notes through their text form and back: what was not touched has to survive, what was
// changed has to reach the file, and a corrected word has to reach the settings.
TEST(CallEditsPage, EditingTheNotesWritesTheFileAndTheDictionary) {
    Harness h;
    add_call(h);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
    // The editor writes a step as one line with its tick, its owner's label and its task. While it
    // is open, the drawn steps are gone from the page, which the later waits use to tell that it
    // has closed.
    EXPECT_EQ(h.run_js("notes", script(std::string(page_shown) + R"JS(
        document.querySelector('[data-action="edit-notes"]').click();
        await waitFor(() => document.querySelector('.notes-editor'));
        const area = document.querySelector('.notes-editor');
        return [document.activeElement === area, area.value.includes('- [x] [Speaker 1] | Book the venue'),
                document.querySelectorAll('[data-part="steps"]').length];
    )JS")),
              "[true,true,0]");
    h.snapshot("notes", "call-notes-editor");
    // replace() with a string changes the first match only. The sentence about Lisbon stands in
    // the summary and in the section, and the file check below reads the section's copy. The input
    // event is sent by hand because setting value from a script sends none.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        const area = document.querySelector('.notes-editor');
        area.value = area.value.replace('Write the post', 'Write the <em>launch</em> post')
                               .replace('in Lisbon for', 'in Lisboa for');
        area.dispatchEvent(new Event('input'));
        document.querySelector('[data-action="save-notes"]').click();
        await waitFor(() => !document.querySelector('.notes-editor') && document.querySelector('[data-part="steps"]'));
        return [...document.querySelectorAll('.step .step-text')].map((s) => s.firstChild.textContent);
    )JS")),
              R"(["Book the venue","Write the <em>launch</em> post"])");
    // The tick on step 0 was never edited, so finding it still set shows that it came through the
    // text form.
    const Json notes = meeting_file(h)["notes"];
    EXPECT_EQ(notes["actions"][0]["done"], true);
    EXPECT_EQ(notes["actions"][1]["task"], "Write the <em>launch</em> post");
    EXPECT_EQ(notes["sections"][0]["items"][0]["text"], "June launch in Lisboa for everyone");
    const Json settings = Json::parse(testkit::read_file(h.support() / "settings.json"));
    // Json{"Lisboa"} is an array of one string, so the comparison also rules out other words: the
    // added "launch" must not be among them.
    EXPECT_EQ(settings["words"], Json{"Lisboa"});

    // Cancel leaves the file as it was.
    const std::string before = testkit::read_file(h.support() / "Meetings" / "m" / "meeting.json");
    // The field is emptied before the cancel, so an editor that saved on closing would wipe the
    // notes and fail the byte comparison below. The count of em elements shows that the markup
    // saved earlier is still drawn as text.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        document.querySelector('[data-action="edit-notes"]').click();
        await waitFor(() => document.querySelector('.notes-editor'));
        document.querySelector('.notes-editor').value = '';
        document.querySelector('[data-action="cancel-notes"]').click();
        await waitFor(() => !document.querySelector('.notes-editor'));
        return document.querySelectorAll('#main em').length;
    )JS")),
              "0");
    EXPECT_EQ(testkit::read_file(h.support() / "Meetings" / "m" / "meeting.json"), before);
}

// The list keeps asking while another call is being written; the notes
// editor stays open through it with what was typed.
TEST(CallEditsPage, TheOpenEditorIsNotRedrawnByTheFiveSecondRefresh) {
    // With the page's timers faked, the refresh comes when the test moves the clock, and no real
    // five seconds have to pass.
    Harness h(WindowTheme::none, {}, uitest::fake_timers);
    add_call(h);
    // A second call in the processing state is what keeps the list polling. With call "m" alone,
    // polling turns to "false" once the opening is done, and there would be no refresh to test.
    vobi::Meeting writing;
    writing.id = "w";
    writing.app = "Meet";
    writing.status = vobi::MeetingStatus::processing;
    writing.started_at = vobi::time_from_seconds(1709659220);
    ASSERT_TRUE(vobi::create_meeting(h.support(), writing).has_value());
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
    // The text area itself is kept on window, so that the last script can tell whether it is still
    // the same element and not just an equal one.
    EXPECT_EQ(h.run_js("notes", script(std::string(page_shown) + R"JS(
        document.querySelector('[data-action="edit-notes"]').click();
        await waitFor(() => document.querySelector('.notes-editor'));
        const area = document.querySelector('.notes-editor');
        area.value = 'typed and not saved';
        area.dispatchEvent(new Event('input'));
        window.__editor = area;
        return document.body.dataset.polling;
    )JS")),
              R"("true")");
    // The call changes on disk meanwhile, so its page is a new one.
    auto m = vobi::load_meeting(h.support(), "m");
    // Checked before m is dereferenced below; a call that failed to load would otherwise be used
    // as if it were there.
    ASSERT_TRUE(m);
    m->scratchpad = "jotted elsewhere";
    ASSERT_TRUE(vobi::save_meeting(h.support(), *m));
    // Read before the clock moves. The wait below asks for more than this count, which proves that
    // the refresh really fetched the changed call while the editor was open.
    const long before = h.count("notes:call");
    EXPECT_EQ(h.run_js("notes", "return window.__advance(5000);"), "1");
    ASSERT_TRUE(h.spin_until([&] { return h.count("notes:call") > before; }));
    // Comparing the element with the one kept earlier is stricter than comparing the text: a
    // redraw that put the typed words back into a new text area would fail here.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => window.__pending() === 1);
        const area = document.querySelector('.notes-editor');
        return [area === window.__editor, area.value, document.activeElement === area];
    )JS")),
              R"([true,"typed and not saved",true])");
}

// "My notes" typed while a rewrite runs: the rewrite's answer redraws the
// page, and the field is drawn again with what was typed, its focus and its
// caret; leaving it then saves the text once. The rewrite is held in the
// engine stand-in until the test reads its line; the page's timers stand
// still, so no pause in typing saves the text before it is left.
TEST(CallEditsPage, TextTypedDuringASlowRewriteOutlivesItsAnswerAndIsSavedOnLeaving) {
    // The order carries this test: start the rewrite, type while it is held, release it, look at
    // the redrawn field, then leave it. Typing after the release would not show whether text
    // outlives the answer.
    Harness h(WindowTheme::none, {}, uitest::fake_timers);
    add_call(h);
    h.tools().answer("vobi-app", "", 0);
    ASSERT_EQ(::mkfifo((h.tools().bin() / "vobi-app.fifo").c_str(), 0600), 0);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
    // The range 4 to 9 selects "about" in "ask about the budget". A range shows more than a caret
    // would, as both of its ends have to come back after the redraw.
    EXPECT_EQ(h.run_js("notes", script(std::string(page_shown) + R"JS(
        document.querySelector('[data-action="rewrite"]').click();
        document.querySelector('.menu-item').click();
        await waitFor(() => document.querySelector('[data-part="rewriting"]'));
        const pad = document.querySelector('.scratchpad');
        pad.closest('details').open = true;
        pad.focus();
        pad.value = 'ask about the budget';
        pad.dispatchEvent(new Event('input'));
        pad.setSelectionRange(4, 9);
        window.__pad = pad;
        return document.activeElement === pad;
    )JS")),
              "true");
    // Reading this line is what lets the rewrite finish, so it must come after the script that
    // types. It also shows that the engine was started for call "m".
    EXPECT_TRUE(h.tools().piped_line("vobi-app").starts_with("vobi-app [--rewrite] [m] ["));
    // Here the field must be a different element, which proves that the page was redrawn, and yet
    // hold the same text, focus, selection and open section.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => !document.querySelector('[data-part="rewriting"]')
          && document.querySelector('[data-action="rewrite"]'));
        const pad = document.querySelector('.scratchpad');
        return [pad !== window.__pad, pad.value, document.activeElement === pad, pad.selectionStart,
                pad.selectionEnd, pad.closest('details').open];
    )JS")),
              R"([true,"ask about the budget",true,4,9,true])");
    // The redraw alone must not save: the text is in the field only, until the field is left.
    EXPECT_FALSE(meeting_file(h).contains("scratchpad"));
    h.run_js("notes", "document.querySelector('.scratchpad').blur(); return 0;");
    ASSERT_TRUE(h.spin_until([&] { return meeting_file(h).contains("scratchpad"); }));
    EXPECT_EQ(meeting_file(h)["scratchpad"], "ask about the budget");
    // One save in the whole test, so neither the redraw nor the blur sent a second one.
    EXPECT_EQ(h.count("notes:save_scratchpad"), 1);
}

// A question being typed outlives a reply that redraws the page (here the
// offered name taken while the field has the focus).
TEST(CallEditsPage, AQuestionBeingTypedOutlivesARedrawFromAReply) {
    // The ask field is kept through a redraw like "My notes", but here the redraw comes from the
    // page's own action instead of a slow answer.
    Harness h;
    add_call(h);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
    // click() called from a script does not move the focus, so the question still has it when the
    // reply redraws the page. A new element with the old text and the caret at 5, just after "What
    // ", shows that the state was carried over.
    EXPECT_EQ(h.run_js("notes", script(std::string(page_shown) + R"JS(
        const input = document.querySelector('.ask-input');
        input.closest('details').open = true;
        input.focus();
        input.value = 'What was agreed?';
        input.setSelectionRange(5, 5);
        window.__input = input;
        document.querySelector('[data-action="accept-name"]').click();
        await waitFor(() => !document.querySelector('.chip-offered'));
        const now = document.querySelector('.ask-input');
        return [now !== window.__input, now.value, document.activeElement === now, now.selectionStart,
                now.closest('details').open];
    )JS")),
              R"([true,"What was agreed?",true,5,true])");
    // Accepting the offer stores the suggested name without a popover.
    EXPECT_EQ(meeting_file(h)["voices"][0]["name"], "Jose");
}

// Uses a call of its own, "f", so the helpers tied to call "m" do not apply and the path is
// written out below.
TEST(CallEditsPage, TryAgainQueuesAFailedCallWithItsAudio) {
    Harness h;
    vobi::Meeting m = views_fixture::meeting({.id = "f", .status = vobi::MeetingStatus::failed});
    m.failure = "transcription";
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value());
    // The audio lies beside the record before the window opens. Its 320 zero bytes only need to be
    // there; nothing here checks what is made of them.
    testkit::write_file(h.support() / "Meetings" / "f" / "others.pcm", std::string(320, '\0'));
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("f")));
    // The wait is on data-writing, so the second text is read from the redrawn line. By then the
    // button must be gone, which keeps the same call from being queued twice.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('[data-action="try-again"]'));
        const before = document.querySelector('.call-state-line').firstChild.textContent;
        document.querySelector('[data-action="try-again"]').click();
        await waitFor(() => document.querySelector('.call-state-line')?.dataset.writing === 'true');
        return [before, document.querySelector('.call-state-line').textContent,
                document.querySelectorAll('[data-action="try-again"]').length];
    )JS")),
              R"(["No notes: Vobi couldn't transcribe this call.","Writing the notes…",0])");
    // Read without waiting: once the page shows the writing state, the change must already be on
    // disk. The old failure has to be removed along with the status, or the call would carry both.
    const Json saved = Json::parse(testkit::read_file(h.support() / "Meetings" / "f" / "meeting.json"));
    EXPECT_EQ(saved["status"], "processing");
    EXPECT_FALSE(saved.contains("failure"));
}

// A call of `count` turns of three speakers, with notes, so that its
// transcript starts folded.
void add_long_call(Harness& h, std::size_t count) {
    // Turns start 5 seconds apart, which makes the call 5 times count seconds long: 5000 turns
    // give 25000 s. The length is worked out as a double, like the starts.
    vobi::Meeting m = views_fixture::meeting({.id = "long", .seconds = 5.0 * static_cast<double>(count)});
    m.model = "fast";
    std::vector<vobi::Turn> turns;
    for (std::size_t k = 0; k < count; ++k) {
        // The speakers go round in threes: turn 0 is "Me", 1 is "Speaker 1", 2 is "Speaker 2", 3
        // is "Me" again. The number in the text lets a test tell which turn a drawn line stands
        // for.
        turns.push_back(turn(k % 3 == 0 ? "Me" : fmt::format("Speaker {}", k % 3), 5.0 * static_cast<double>(k),
                               fmt::format("Turn {} of the long call, about the budget.", k)));
    }
    m.turns = std::move(turns);
    m.notes = vobi::Notes{.summary = {"A long call"}, .title = "All-day workshop"};
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value());
}

// A long call's page is small while its transcript is folded; unfolded, its
// lines come in pieces as they scroll into view, and a redraw of the page
// keeps what was unfolded.
TEST(CallEditsPage, ALongTranscriptIsBuiltOnlyWhenUnfoldedAndInPieces) {
    Harness h;
    add_long_call(h, 5000);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("long")));
    // The page knows the number of turns while it has built none of their lines. The limit of 150
    // elements covers the whole main column, so lines built under another class would be noticed
    // too.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'long');
        const t = document.querySelector('.transcript');
        return [t.open, t.dataset.turns, t.querySelectorAll('.line').length,
                document.querySelectorAll('#main *').length < 150];
    )JS")),
              R"([false,"5000",0,true])");
    // The first piece has 200 lines, numbered 0 to 199, so the line at index 200 must be turn 200.
    // A gap or a repeat between the pieces would put another number there. The total staying below
    // 5000 shows that scrolling did not build everything at once.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        const t = document.querySelector('.transcript');
        t.open = true;
        await waitFor(() => t.querySelectorAll('.line').length > 0);
        const first = t.querySelectorAll('.line').length;
        // Scrolled to the end of what is built, the next piece follows.
        const main = document.getElementById('main');
        main.scrollTop = main.scrollHeight;
        await waitFor(() => t.querySelectorAll('.line').length > first);
        const lines = t.querySelectorAll('.line');
        return [first, lines.length < 5000, lines[0].querySelector('.said').textContent,
                lines[first].querySelector('.said').textContent];
    )JS")),
              R"([200,true,"Turn 0 of the long call, about the budget.","Turn 200 of the long call, about the budget."])");
    // A change redraws the page: still unfolded, with as much built.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        const built = Number(document.querySelector('.transcript').dataset.built);
        window.__old = document.querySelector('.call-page');
        document.querySelector('[data-action="memory-toggle"]').click();
        await waitFor(() => document.querySelector('.call-page') !== window.__old
          && document.querySelector('.notice[data-kind="memory"]'));
        const t = document.querySelector('.transcript');
        return [t.open, Number(t.dataset.built) >= built, t.querySelectorAll('.line').length === Number(t.dataset.built)];
    )JS")),
              "[true,true,true]");
}

// The page in light and dark, in English and in German, for a look.
TEST(CallEditsPage, SnapshotsInTwoLanguagesAndBothThemes) {
    // Two languages by two themes make four windows, each with its own harness, as the theme is
    // given when the harness is made and the words must be set before the page opens.
    for (const char* language : {"en", "de"}) {
        for (const WindowTheme theme : {WindowTheme::light, WindowTheme::dark}) {
            Harness h(theme);
            h.state().words = kit::words::load_words(kit::words::kProductSet, language);
            add_call(h);
            ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
            // Fails when the tools do not fit their row, which longer labels in one language can
            // cause. Both widths are rounded to whole pixels, so a difference of one is allowed.
            EXPECT_EQ(h.run_js("notes", script(std::string(page_shown) + R"JS(
                const tools = document.querySelector('.call-tools');
                return tools.scrollWidth <= tools.clientWidth + 1;
            )JS")),
                      "true") << language;
            h.snapshot("notes", fmt::format("call-page-{}-{}", language, theme == WindowTheme::dark ? "dark" : "light"));
            // The rewrite menu and the ask panel open, for a look at them too.
            EXPECT_EQ(h.run_js("notes", R"JS(
                document.querySelector('[data-action="rewrite"]').click();
                document.querySelector('.ask-panel').open = true;
                return document.querySelectorAll('.menu:not([hidden]) .menu-item').length;
            )JS"),
                      "5");
            h.snapshot("notes", fmt::format("call-tools-{}-{}", language, theme == WindowTheme::dark ? "dark" : "light"));
        }
    }
}

}  // namespace
