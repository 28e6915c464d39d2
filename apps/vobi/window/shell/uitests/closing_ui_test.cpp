// What the user typed in My notes is kept however the notes window goes: its
// close button pressed right after typing, and a crash of its web process
// after a pause in typing. (A logout's SIGTERM: application_test.cpp.)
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

void add_call(Harness& h) {
    vobi::Meeting m = views_fixture::meeting({.id = "m", .seconds = 600});
    m.model = "fast";
    m.scratchpad = "agenda";
    m.notes = vobi::Notes{.summary = {"Planning"}, .title = "Planning"};
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value());
}

std::optional<std::string> stored_scratchpad(Harness& h) {
    const Json m = Json::parse(testkit::read_file(h.support() / "Meetings" / "m" / "meeting.json"));
    if (!m.contains("scratchpad")) return std::nullopt;
    return m["scratchpad"].get<std::string>();
}

// Types `text` in My notes as a keyboard does: the field has the focus and
// each change is an input event.
constexpr std::string_view type_in_my_notes = R"JS(
    await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'm');
    const pad = document.querySelector('.scratchpad');
    pad.closest('details').open = true;
    pad.focus();
    for (const ch of text) {
      pad.value += ch;
      pad.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: ch }));
    }
    return [pad.value, document.activeElement === pad];
)JS";

std::string typing(std::string_view text) {
    return script("const text = " + Json(std::string(text)).dump() + ";" + std::string(type_in_my_notes));
}

// Pressed at once after typing, the close button closes the window only
// once the text is saved. The page's timers stand still, so the pause in
// typing cannot be what saved it.
TEST(ClosingNotes, TextTypedJustBeforeTheCloseButtonIsSaved) {
    Harness h(WindowTheme::none, {}, uitest::fake_timers);
    add_call(h);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
    ASSERT_EQ(h.run_js("notes", typing(": ask about the budget")), R"(["agenda: ask about the budget",true])");
    ASSERT_TRUE(uitest::press_close_button(h.shell().window("notes")));
    ASSERT_TRUE(h.spin_until([&] { return h.shell().window("notes") == nullptr; }));
    EXPECT_EQ(stored_scratchpad(h), "agenda: ask about the budget");
    EXPECT_EQ(h.count("notes:save_scratchpad"), 1);
}

// After a short pause in typing the text is saved with no other sign from
// the user, so a web process that dies then loses nothing: the window
// opened again shows the text.
TEST(ClosingNotes, TextIsSavedAfterAPauseInTypingAndOutlivesACrashOfThePage) {
    Harness h;
    add_call(h);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
    ASSERT_EQ(h.run_js("notes", typing(", then the dates")), R"(["agenda, then the dates",true])");
    // The save is a page call handled in this loop: waiting for the file to
    // change is waiting for that call.
    ASSERT_TRUE(h.spin_until([&] { return stored_scratchpad(h) == "agenda, then the dates"; }));
    EXPECT_EQ(h.run_js("notes", "return document.activeElement === document.querySelector('.scratchpad');"), "true");

    WebKitWebView* view = h.shell().web_view("notes");
    bool ended = false;
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer flag) {
                         *static_cast<bool*>(flag) = true;
                     }),
                     &ended);
    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(h.spin_until([&] { return ended; }));
    EXPECT_EQ(stored_scratchpad(h), "agenda, then the dates");

    // The window that lost its page goes; the one opened again shows the text.
    gtk_widget_destroy(GTK_WIDGET(h.shell().window("notes")));
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page .scratchpad'));
        return document.querySelector('.scratchpad').value;
    )JS")),
              R"("agenda, then the dates")");
}

}  // namespace
