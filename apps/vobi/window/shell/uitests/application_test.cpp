// The window program's application in this process: its first page, the
// run-event handler that stops the diagnostics thread at exit, and a
// logout's SIGTERM, which closes the windows as their close buttons do.
#include <gtest/gtest.h>
#include <testkit/http_server.hpp>
#include <testkit/testkit.hpp>
#include <vobi-core/telemetry/queue.hpp>

#include "vobi-window/shell/application.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <vobi-core/records/meeting_store.hpp>

#include "../../core/tests/views_fixture.hpp"
#include "harness.hpp"

using namespace vobi;
using namespace vobi::window;

namespace {

std::vector<std::string> queued_events(const std::filesystem::path& support) {
    std::vector<std::string> events;
    for (const QueuedRow& row : read_telemetry_queue(support).rows) events.push_back(row.row["event"]);
    return events;
}

gboolean close_every_window(gpointer) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
    g_list_free(toplevels);
    return G_SOURCE_REMOVE;
}

TEST(WindowApplication, ClosingTheLastWindowStopsTheDiagnosticsAfterTheirLastPass) {
    testkit::TempDir support;
    testkit::write_file(support / "settings.json", R"({"shareDiagnostics":true})");
    testkit::HttpServer server([](const testkit::HttpRequest&) {
        return testkit::HttpResponse{.status = 204, .body = {}, .headers = {}, .delay = {}};
    });

    Vobi state;
    state.support = support.path();
    state.words = kit::words::load_words(kit::words::kProductSet, "en");
    state.clock = std::make_shared<SystemClock>();
    state.diagnostics.context = window_diagnostics_context(state.support, false);
    start_window_diagnostics(state,
                             std::make_shared<const TelemetryTransport>(make_test_events_transport(server.base_url())));
    ASSERT_EQ(queued_events(support.path()), std::vector<std::string>{"app_opened"});

    // The user closes the window as soon as its page has asked to be shown.
    std::vector<std::string> calls;
    bool closing = false;
    ShellOptions options;
    options.on_call = [&](std::string_view label, std::string_view name) {
        calls.push_back(std::string(label) + ":" + std::string(name));
        if (name == "fit" && !closing) {
            closing = true;
            g_idle_add(close_every_window, nullptr);
        }
    };
    // A page that never asks must fail the test, not hang it.
    const guint give_up = g_timeout_add_seconds(30, close_every_window, nullptr);
    EXPECT_EQ(run_window_application(state, WindowPage::welcome(), std::move(options)), 0);
    if (closing) g_source_remove(give_up);
    ASSERT_TRUE(closing) << "the welcome page never called fit";
    EXPECT_NE(std::find(calls.begin(), calls.end(), "welcome:fit"), calls.end());

    // The handler ran: the thread is stopped and its last pass sent the row.
    EXPECT_FALSE(state.diagnostics.thread->running());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["events"][0]["event"], "app_opened");
    EXPECT_EQ(queued_events(support.path()), std::vector<std::string>{});
}

// SIGTERM right after typing in My notes or editing the notes: what was
// typed is saved before the window goes, and the program ends with its last
// window; a save that fails holds nothing up (a close by a signal tries
// once). The page types through a script of the test, then posts a message
// that is no command, which tells the test that the text is in its field.
TEST(WindowApplication, SigtermRightAfterTypingSavesWhatWasTypedAndEnds) {
    struct Case {
        const char* what;
        const char* typing;  // page script, run once the call page is drawn
        bool folder_refuses;
        const char* scratchpad;  // in the file afterwards
        const char* summary;
    };
    const Case cases[] = {
        {"My notes typed", R"JS(
            const pad = document.querySelector('.scratchpad');
            pad.closest('details').open = true;
            pad.focus();
            pad.value = 'typed before the logout';
            pad.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: 't' }));
         )JS",
         false, "typed before the logout", "Planning"},
        {"the notes editor open with an edit", R"JS(
            document.querySelector('[data-action="edit-notes"]').click();
            await waitFor(() => document.querySelector('.notes-editor'));
            const area = document.querySelector('.notes-editor');
            area.value = area.value.replace('- Planning', '- Planning the launch');
            area.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: 'h' }));
         )JS",
         false, "", "Planning the launch"},
        {"My notes typed into a folder that refuses writes", R"JS(
            const pad = document.querySelector('.scratchpad');
            pad.focus();
            pad.value = 'typed before the logout';
            pad.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: 't' }));
         )JS",
         true, "", "Planning"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir support;
        vobi::Meeting m = views_fixture::meeting({.id = "m", .seconds = 600});
        m.model = "fast";
        m.notes = vobi::Notes{.summary = {"Planning"}, .title = "Planning"};
        ASSERT_TRUE(vobi::create_meeting(support.path(), m).has_value());
        std::optional<testkit::Immutable> frozen;
        if (c.folder_refuses) {
            frozen.emplace(support / "Meetings" / "m");
            if (!frozen->set()) GTEST_SKIP() << "no immutable folders on this file system";
        }

        Vobi state;
        state.support = support.path();
        state.words = kit::words::load_words(kit::words::kProductSet, "en");
        state.clock = std::make_shared<SystemClock>();
        ShellOptions options;
        options.user_script = std::string("(async () => {") + uitest::wait_for_script + R"JS(
            await waitFor(() => document.querySelector('.call-page .scratchpad'));
          )JS" + c.typing + R"JS(
            webkit.messageHandlers.vobi.postMessage({ cmd: 'typed', args: {} }).catch(() => {});
          })();)JS";
        bool signalled = false;
        options.on_call = [&](std::string_view, std::string_view name) {
            if (name == "typed" && !signalled) {
                signalled = true;
                ::kill(::getpid(), SIGTERM);
            }
        };
        const guint give_up = g_timeout_add_seconds(60, close_every_window, nullptr);
        EXPECT_EQ(run_window_application(state, WindowPage::notes("m"), std::move(options)), 0);
        if (signalled) g_source_remove(give_up);
        ASSERT_TRUE(signalled) << "the page never typed";
        frozen.reset();
        const auto saved = nlohmann::json::parse(testkit::read_file(support / "Meetings" / "m" / "meeting.json"));
        EXPECT_EQ(saved.value("scratchpad", ""), c.scratchpad);
        EXPECT_EQ(saved["notes"]["summary"], nlohmann::json{c.summary});
    }
}

}  // namespace
