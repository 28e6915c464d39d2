// What the user typed in My notes is kept however the notes window goes: its
// close button pressed right after typing, and a crash of its web process
// after a pause in typing, after which the page comes back. (A logout's
// SIGTERM: application_test.cpp.)
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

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

// The web processes this process started (WebKit names them so), found
// through the parent of each process on the system.
std::vector<pid_t> web_processes() {
    std::map<pid_t, pid_t> parent;
    std::vector<pid_t> named;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the name may hold spaces, so it ends at
        // the last parenthesis.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        const pid_t pid = std::stoi(name);
        parent[pid] = ppid;
        if (line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) named.push_back(pid);
    }
    std::vector<pid_t> ours;
    for (const pid_t pid : named) {
        for (pid_t up = parent[pid]; up > 1; up = parent[up]) {
            if (up == ::getpid()) {
                ours.push_back(pid);
                break;
            }
        }
    }
    return ours;
}

// The web process of the notes window is killed after the user typed in My
// notes of a call picked in the list, and paused: the page comes back by
// itself on that call, with the text, and takes typing again.
TEST(ClosingNotes, APageWhoseWebProcessDiedComesBackOnItsCallAndTakesTyping) {
    Harness h;
    add_call(h);
    vobi::Meeting other = views_fixture::meeting({.id = "n", .start = 1709737620, .seconds = 600});
    other.model = "fast";
    other.scratchpad = "budget";
    other.notes = vobi::Notes{.summary = {"Budget"}, .title = "Budget"};
    ASSERT_TRUE(vobi::create_meeting(h.support(), other).has_value());
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
    ASSERT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-row[data-id="n"]'));
        document.querySelector('.call-row[data-id="n"]').click();
        await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'n');
        const pad = document.querySelector('.scratchpad');
        pad.closest('details').open = true;
        pad.focus();
        pad.value += ' for May';
        pad.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: 'y' }));
        return pad.value;
    )JS")),
              R"("budget for May")");
    const auto stored = [&] {
        return Json::parse(testkit::read_file(h.support() / "Meetings" / "n" / "meeting.json")).value("scratchpad", "");
    };
    ASSERT_TRUE(h.spin_until([&] { return stored() == "budget for May"; }));

    WebKitWebView* view = h.shell().web_view("notes");
    std::optional<WebKitWebProcessTerminationReason> ended;
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer out) {
                         *static_cast<std::optional<WebKitWebProcessTerminationReason>*>(out) = reason;
                     }),
                     &ended);
    const std::vector<pid_t> killed = web_processes();
    ASSERT_FALSE(killed.empty());
    const long fits = h.count("notes:fit");
    for (const pid_t pid : killed) ::kill(pid, SIGKILL);
    ASSERT_TRUE(h.spin_until([&] { return ended.has_value(); }));
    EXPECT_EQ(*ended, WEBKIT_WEB_PROCESS_CRASHED);

    // Drawn again by itself on the call it showed, in the same window.
    ASSERT_TRUE(h.spin_until([&] { return h.count("notes:fit") > fits; }));
    EXPECT_EQ(h.shell().web_view("notes"), view);
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page .scratchpad')
          && document.querySelector('.call-row[aria-current="true"]'));
        const pad = document.querySelector('.scratchpad');
        pad.focus();
        return [document.querySelector('.call-page').dataset.id, pad.value,
          document.querySelector('.call-row[aria-current="true"]').dataset.id];
    )JS")),
              R"(["n","budget for May","n"])");
    const std::string log = testkit::read_file(h.support() / "vobi.log");
    EXPECT_NE(log.find(" window page=notes reloading=notes.html?call=n web process=crashed\n"), std::string::npos) << log;

    // Keys pressed in the window go into the field, and are saved after the
    // pause.
    ASSERT_TRUE(uitest::type_keys(h.shell().window("notes"), ", June"));
    EXPECT_TRUE(h.spin_until([&] { return stored() == "budget for May, June"; })) << stored();
}

}  // namespace
