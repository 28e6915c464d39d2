// What the user typed is kept when it cannot be saved at once, in the real
// window under Xvfb with the call's folder made immutable (even root cannot
// write there) and then writable again: My notes stays held for its call
// and is saved on its own once the folder takes writes, whichever way the
// user went on (another call, a pause, the close button, which leaves the
// window open once); and the notes editor's open edit is saved on every road
// away from it, or stays open on its call with the error. The page's timers
// are in the test's hand, so "later" is a step of the test, never a wait.
// (A logout's SIGTERM: application_test.cpp.)
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vobi-core/records/meeting_store.hpp>

#include "../../core/tests/views_fixture.hpp"
#include "close_button.hpp"
#include "harness.hpp"

using namespace vobi::window;
using uitest::Harness;
using uitest::script;
using Json = nlohmann::json;

namespace {

// "m", the call the user types in, and "n", another one.
void add_calls(Harness& h) {
    for (const char* id : {"m", "n"}) {
        vobi::Meeting m = views_fixture::meeting({.id = id, .seconds = 600});
        m.model = "fast";
        m.scratchpad = std::string("agenda of ") + id;
        m.notes = vobi::Notes{.summary = {"Planning"}, .title = "Planning"};
        ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value());
    }
}

Json stored(Harness& h, std::string_view id = "m") {
    return Json::parse(testkit::read_file(h.support() / "Meetings" / std::string(id) / "meeting.json"));
}

std::string stored_pad(Harness& h) { return stored(h).value("scratchpad", ""); }

// The call's folder refuses every write while the optional holds it; false
// where the file system has no immutable folders.
bool refuse_writes(Harness& h, std::optional<testkit::Immutable>& frozen) {
    frozen.emplace(h.support() / "Meetings" / "m");
    return frozen->set();
}

constexpr const char* no_immutable = "no immutable folders on this file system";

// Types into My notes of the shown call as a keyboard does: the field has
// the focus and each change is an input event.
std::string type_in_my_notes(std::string_view text) {
    return script("const text = " + Json(std::string(text)).dump() + ";" + R"JS(
        await waitFor(() => document.querySelector('.call-page .scratchpad'));
        const pad = document.querySelector('.scratchpad');
        pad.closest('details').open = true;
        pad.focus();
        for (const ch of text) {
          pad.value += ch;
          pad.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: ch }));
        }
        return pad.value;
    )JS");
}

// The row of `id` clicked as a mouse clicks it: the focus moves to it
// first.
std::string click_row(std::string_view id) {
    return "const row = document.querySelector('.call-row[data-id=\"" + std::string(id) +
           "\"]'); row.focus(); row.click();";
}

// Resolves once the failure line has been shown `n` times.
std::string failure_shown(int n) {
    return "await waitFor(() => Number(document.querySelector('.failure-line:not([hidden])')?.dataset.shown ?? 0) >= " +
           std::to_string(n) + ");";
}

// What the window shows: the call page's call, the list's picked row, My
// notes' text and whether it is marked unsaved, and whether the editor is
// open (with its text) and marked.
constexpr std::string_view shown = R"JS(
    const pad = document.querySelector('.call-page .scratchpad');
    const editor = document.querySelector('.notes-editor');
    return [document.querySelector('.call-page')?.dataset.id ?? null,
            document.querySelector('.call-row[aria-current="true"]')?.dataset.id ?? null,
            pad?.value ?? null, pad?.getAttribute('aria-invalid') === 'true',
            editor ? editor.value : null, editor?.getAttribute('aria-invalid') === 'true'];
)JS";

std::string shown_now(Harness& h) { return h.run_js("notes", shown); }

bool window_open(Harness& h) {
    GtkWindow* window = h.shell().window("notes");
    return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
}

// The close button pressed; the page's answer has reached the shell by the
// time a script run after the failure line has answered (the page answers
// the close right after it shows the line, and its answers arrive in order).
void press_close_and_see_it_fail(Harness& h, int failures) {
    ASSERT_TRUE(uitest::press_close_button(h.shell().window("notes")));
    ASSERT_EQ(h.run_js("notes", script(failure_shown(failures) + "return 0;")), "0");
    ASSERT_EQ(h.run_js("notes", "return 0;"), "0");
}

// Text typed in My notes whose save failed stays held for its call: shown
// again when the call is, and sent again on its own until the folder takes
// it, also while another call is shown.
TEST(HeldNotes, MyNotesWhoseSaveFailedIsSavedOnItsOwnOnceTheFolderTakesWrites) {
    struct Case {
        const char* road;
        // Goes on after typing and makes the save fail; the page then shows
        // `after`.
        std::function<void(Harness&)> go_on;
        const char* after;
    };
    const Case cases[] = {
        {"another call picked",
         [](Harness& h) {
             ASSERT_EQ(h.run_js("notes", script(click_row("n") + failure_shown(1) + R"JS(
                 await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'n');
                 return 0;)JS")),
                       "0");
             // Back on the call while it still cannot be saved: the text is
             // there, marked; then away again.
             EXPECT_EQ(h.run_js("notes", script(click_row("m") + R"JS(
                 await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'm');)JS" +
                                                 std::string(shown))),
                       R"(["m","m","agenda of m: ask about the budget",true,null,false])");
             ASSERT_EQ(h.run_js("notes", script(click_row("n") + R"JS(
                 await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'n');
                 return 0;)JS")),
                       "0");
         },
         R"(["n","n","agenda of n",false,null,false])"},
        {"a pause in typing",
         [](Harness& h) {
             ASSERT_EQ(h.run_js("notes", "return window.__advance(1000);"), "1");
             ASSERT_EQ(h.run_js("notes", script(failure_shown(1) + "return 0;")), "0");
         },
         R"(["m","m","agenda of m: ask about the budget",true,null,false])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        Harness h(WindowTheme::none, {}, uitest::fake_timers);
        add_calls(h);
        ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
        std::optional<testkit::Immutable> frozen;
        if (!refuse_writes(h, frozen)) GTEST_SKIP() << no_immutable;
        ASSERT_EQ(h.run_js("notes", type_in_my_notes(": ask about the budget")), R"("agenda of m: ask about the budget")");
        c.go_on(h);
        EXPECT_EQ(shown_now(h), c.after);
        EXPECT_EQ(stored_pad(h), "agenda of m");

        // Writable again: the next try, a few seconds later, saves it with
        // nothing more from the user.
        frozen.reset();
        const long saves = h.count("notes:save_scratchpad");
        ASSERT_EQ(h.run_js("notes", "return window.__advance(3000);"), "1");
        ASSERT_TRUE(h.spin_until([&] { return stored_pad(h) == "agenda of m: ask about the budget"; }));
        EXPECT_EQ(h.count("notes:save_scratchpad"), saves + 1);
        EXPECT_EQ(stored(h, "n").value("scratchpad", ""), "agenda of n");
        // Nothing failed is left: the mark goes, and no try is waiting.
        EXPECT_EQ(h.run_js("notes", script(R"JS(
            await waitFor(() => !document.querySelector('.scratchpad[aria-invalid]'));
            return window.__pending();)JS")),
                  "1");  // the failure line's own timer
    }
}

// The close button while My notes cannot be saved: the window stays open on
// the call whose text failed (also when another call was shown), with the
// failure line and the text; the next close goes, saving what it can.
TEST(ClosingNotes, AFailedSaveAtTheCloseButtonKeepsTheWindowOpenOnItsCallOnce) {
    struct Case {
        const char* what;
        bool switched_first;   // another call was picked after typing
        bool writable_again;   // before the second close
        const char* kept;      // what the file keeps
    };
    const Case cases[] = {
        {"closed right after typing, then writable", false, true, "agenda of m: ask about the budget"},
        {"closed while another call is shown, then writable", true, true, "agenda of m: ask about the budget"},
        {"closed twice while it stays read-only", false, false, "agenda of m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(WindowTheme::none, {}, uitest::fake_timers);
        add_calls(h);
        ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
        std::optional<testkit::Immutable> frozen;
        if (!refuse_writes(h, frozen)) GTEST_SKIP() << no_immutable;
        ASSERT_EQ(h.run_js("notes", type_in_my_notes(": ask about the budget")), R"("agenda of m: ask about the budget")");
        int failures = 0;
        if (c.switched_first) {
            ASSERT_EQ(h.run_js("notes", script(click_row("n") + failure_shown(++failures) + R"JS(
                await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'n');
                return 0;)JS")),
                      "0");
        }
        press_close_and_see_it_fail(h, ++failures);
        EXPECT_TRUE(window_open(h));
        EXPECT_EQ(h.run_js("notes", script(R"JS(
            await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'm');)JS" + std::string(shown))),
                  R"(["m","m","agenda of m: ask about the budget",true,null,false])");
        EXPECT_EQ(stored_pad(h), "agenda of m");

        if (c.writable_again) frozen.reset();
        ASSERT_TRUE(uitest::press_close_button(h.shell().window("notes")));
        ASSERT_TRUE(h.spin_until([&] { return h.shell().window("notes") == nullptr; }));
        EXPECT_EQ(stored_pad(h), c.kept);
    }
}

// The notes editor's open edit, left by a road other than Save: saved as
// Save saves it, and the road goes on (the picked call is the one shown).
TEST(NotesEditor, AnOpenEditIsSavedOnEveryRoadAwayFromIt) {
    struct Case {
        const char* road;
        std::function<void(Harness&)> leave;
        const char* after;  // the call shown and the row picked, or null when closed
    };
    const Case cases[] = {
        {"another call picked in the list",
         [](Harness& h) { h.run_js("notes", click_row("n") + "return 0;"); }, R"(["n","n"])"},
        {"another call opened from outside (the tray)",
         [](Harness& h) { h.shell().open_window(WindowPage::notes("n")); }, R"(["n","n"])"},
        {"the People tab",
         [](Harness& h) { h.run_js("notes", "document.querySelector('.tab[data-key=\"people\"]').click(); return 0;"); },
         R"([null,null])"},
        {"the close button",
         [](Harness& h) { ASSERT_TRUE(uitest::press_close_button(h.shell().window("notes"))); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        Harness h(WindowTheme::none, {}, uitest::fake_timers);
        add_calls(h);
        ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
        ASSERT_EQ(h.run_js("notes", script(R"JS(
            await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'm');
            document.querySelector('[data-action="edit-notes"]').click();
            await waitFor(() => document.querySelector('.notes-editor'));
            const area = document.querySelector('.notes-editor');
            area.value = area.value.replace('- Planning', '- Planning the launch');
            area.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: 'h' }));
            return area.value.includes('- Planning the launch');)JS")),
                  "true");
        c.leave(h);
        ASSERT_TRUE(h.spin_until([&] { return stored(h)["notes"]["summary"] == Json{"Planning the launch"}; }));
        EXPECT_EQ(h.count("notes:save_notes_edit"), 1);
        if (c.after == nullptr) {
            ASSERT_TRUE(h.spin_until([&] { return h.shell().window("notes") == nullptr; }));
            continue;
        }
        EXPECT_EQ(h.run_js("notes", script(R"JS(
            await waitFor(() => !document.querySelector('.notes-editor') && !document.querySelector('.call-page[data-id="m"]')
              && (document.body.dataset.view === 'people' || document.querySelector('.call-page')));
            return [document.querySelector('.call-page')?.dataset.id ?? null,
                    document.querySelector('.call-row[aria-current="true"]')?.dataset.id ?? null];)JS")),
                  c.after);
    }
}

// An edit that cannot be saved, left for another call or by the close
// button: the editor stays open on its call with what was typed and the
// error, that call stays picked and the window open; once it can be saved
// it is, on its own or by the next close.
TEST(NotesEditor, AnEditThatCannotBeSavedStaysOpenOnItsCall) {
    struct Case {
        const char* why;
        bool folder_refuses;  // else the reader finds no notes in the text
        bool by_close;        // else another call is picked
    };
    const Case cases[] = {
        {"the folder refuses writes, another call picked", true, false},
        {"the folder refuses writes, the close button", true, true},
        {"no notes in the text, the close button", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Harness h(WindowTheme::none, {}, uitest::fake_timers);
        add_calls(h);
        ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
        const std::string before = testkit::read_file(h.support() / "Meetings" / "m" / "meeting.json");
        std::optional<testkit::Immutable> frozen;
        if (c.folder_refuses) {
            if (!refuse_writes(h, frozen)) GTEST_SKIP() << no_immutable;
        }
        const std::string edit = c.folder_refuses ? "# Planning\n\n## Summary\n- Planning the launch\n" : "";
        ASSERT_EQ(h.run_js("notes", script("const edit = " + Json(edit).dump() + ";" + R"JS(
            await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'm');
            document.querySelector('[data-action="edit-notes"]').click();
            await waitFor(() => document.querySelector('.notes-editor'));
            const area = document.querySelector('.notes-editor');
            area.value = edit;
            area.dispatchEvent(new InputEvent('input', { inputType: 'deleteContent' }));
            return 0;)JS")),
                  "0");
        if (c.by_close) {
            press_close_and_see_it_fail(h, 1);
            EXPECT_TRUE(window_open(h));
        } else {
            ASSERT_EQ(h.run_js("notes", script(click_row("n") + failure_shown(1) + "return 0;")), "0");
        }
        EXPECT_EQ(shown_now(h), Json::array({"m", "m", "agenda of m", false, edit, true}).dump());
        EXPECT_EQ(testkit::read_file(h.support() / "Meetings" / "m" / "meeting.json"), before);

        if (!c.folder_refuses) {
            // The next close goes; the edit, which holds no notes, is not
            // saved over the notes.
            ASSERT_TRUE(uitest::press_close_button(h.shell().window("notes")));
            ASSERT_TRUE(h.spin_until([&] { return h.shell().window("notes") == nullptr; }));
            EXPECT_EQ(testkit::read_file(h.support() / "Meetings" / "m" / "meeting.json"), before);
            continue;
        }
        // Writable again: a few seconds later the edit is saved on its own,
        // and the editor closes on the call's saved notes.
        frozen.reset();
        ASSERT_EQ(h.run_js("notes", "return window.__advance(3000);"), "1");
        ASSERT_TRUE(h.spin_until([&] { return stored(h)["notes"]["summary"] == Json{"Planning the launch"}; }));
        EXPECT_EQ(h.run_js("notes", script(R"JS(
            await waitFor(() => !document.querySelector('.notes-editor') && document.querySelector('.call-page .bullet'));
            return [document.querySelector('.call-page').dataset.id,
                    document.querySelector('.call-row[aria-current="true"]').dataset.id,
                    document.querySelector('.call-page .bullet').textContent];)JS")),
                  R"(["m","m","Planning the launch"])");
        if (c.by_close) {
            ASSERT_TRUE(uitest::press_close_button(h.shell().window("notes")));
            ASSERT_TRUE(h.spin_until([&] { return h.shell().window("notes") == nullptr; }));
        }
    }
}

}  // namespace
