// The window program's application in this process: its first page, the
// run-event handler that stops the diagnostics thread at exit, and a
// logout's SIGTERM, which closes the windows as their close buttons do, also
// while a dialog of theirs is open.
#include <gtest/gtest.h>
#include <testkit/http_server.hpp>
#include <testkit/testkit.hpp>
#include <vobi-core/telemetry/queue.hpp>

#include "vobi-window/shell/application.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtk/gtkunixprint.h>

#include "../../core/tests/stand_ins.hpp"
#include "close_button.hpp"
#include "vobi-window/shell/printing.hpp"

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

// A call with notes, so that its page offers every share.
void add_call_with_notes(const std::filesystem::path& support) {
    vobi::Meeting m = views_fixture::meeting({.id = "m", .seconds = 600});
    m.model = "fast";
    m.notes = vobi::Notes{.summary = {"Planning"}, .title = "Planning"};
    ASSERT_TRUE(vobi::create_meeting(support, m).has_value());
}

Vobi window_state(const std::filesystem::path& support) {
    Vobi state;
    state.support = support;
    state.words = kit::words::load_words(kit::words::kProductSet, "en");
    state.clock = std::make_shared<SystemClock>();
    return state;
}

// A page script that clicks the first element matching `selector` once it
// is there.
std::string click_when_drawn(std::string_view selector) {
    return "const wanted = " + nlohmann::json(std::string(selector)).dump() + R"JS(;
      new MutationObserver((_, observer) => {
        const target = document.querySelector(wanted);
        if (!target) return;
        observer.disconnect();
        target.click();
      }).observe(document, { subtree: true, childList: true });
    )JS";
}

// The windows of this process still on the screen.
int mapped_windows() {
    int mapped = 0;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) mapped += gtk_widget_get_mapped(GTK_WIDGET(it->data)) ? 1 : 0;
    g_list_free(toplevels);
    return mapped;
}

// How long the program may take to end after the signal. The bound of a
// close is close_wait_seconds, which a page that answers never reaches.
constexpr guint end_bound_seconds = 10;

struct PrintDialogWatch {
    bool seen = false;
    bool gave_up = false;
    guint deadline = 0;
};

gboolean give_up_on_the_end(gpointer data) {
    auto* watch = static_cast<PrintDialogWatch*>(data);
    watch->gave_up = true;
    watch->deadline = 0;
    close_every_window(nullptr);
    return G_SOURCE_REMOVE;
}

// The logout comes once the print dialog is on the screen.
gboolean signal_when_the_print_dialog_maps(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* watch = static_cast<PrintDialogWatch*>(data);
    if (watch->seen || !GTK_IS_PRINT_UNIX_DIALOG(g_value_get_object(&params[0]))) return TRUE;
    watch->seen = true;
    watch->deadline = g_timeout_add_seconds(end_bound_seconds, give_up_on_the_end, watch);
    ::kill(::getpid(), SIGTERM);
    return TRUE;
}

// Save as PDF opens the print dialog, a loop of its own; a logout's SIGTERM
// then answers it with cancel, and the program ends with nothing left on
// the screen and nothing printed.
TEST(WindowApplication, SigtermWithTheSaveAsPdfDialogOpenCancelsItAndEnds) {
    testkit::TempDir support;
    add_call_with_notes(support.path());
    // The dialog offers its PDF in a documents folder of the test's own,
    // and lists GTK's file printer only: no print server is asked.
    testkit::TempDir home;
    const std::filesystem::path documents = home / "Documents";
    std::filesystem::create_directories(documents);
    std::filesystem::create_directories(home / "config");
    testkit::write_file(home / "config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + documents.string() + "\"\n");
    testkit::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (home / "config").string());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    g_object_set(gtk_settings_get_default(), "gtk-print-backends", "file", nullptr);

    Vobi state = window_state(support.path());
    ShellOptions options;
    options.user_script = click_when_drawn("[data-action=\"save-pdf\"]");
    PrintDialogWatch watch;
    const guint map = g_signal_lookup("map", GTK_TYPE_WIDGET);
    const gulong hook = g_signal_add_emission_hook(map, 0, signal_when_the_print_dialog_maps, &watch, nullptr);
    // A page that never prints must fail the test, not hang it.
    const guint never_printed = g_timeout_add_seconds(60, close_every_window, nullptr);
    EXPECT_EQ(run_window_application(state, WindowPage::notes("m"), std::move(options)), 0);
    g_signal_remove_emission_hook(map, hook);
    if (watch.seen) g_source_remove(never_printed);
    if (watch.deadline != 0) g_source_remove(watch.deadline);
    ASSERT_TRUE(watch.seen) << "the print dialog never opened";
    EXPECT_FALSE(watch.gave_up) << "still running " << end_bound_seconds << " s after the signal";
    EXPECT_EQ(mapped_windows(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(documents));
}

// A file chooser the window waits for (zenity) when the window closes: by
// the close button while the import's chooser is open (the window still
// takes input then), and by a logout's SIGTERM while the import's chooser
// or the Save as Markdown one (which holds the window until it is answered)
// is open. The chooser is ended as a cancel, no other one is asked, and the
// program ends.
TEST(WindowApplication, ClosingWithAFileChooserOpenEndsItAndTheProgram) {
    enum class Road { close_button, sigterm };
    const struct {
        const char* name;
        const char* selector;
        Road road;
    } cases[] = {
        {"import, close button", ".notes-import", Road::close_button},
        {"import, SIGTERM", ".notes-import", Road::sigterm},
        {"save as Markdown, SIGTERM", "[data-action=\"save-markdown\"]", Road::sigterm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir support;
        add_call_with_notes(support.path());
        stand_in::Tools tools;
        tools.answer("kdialog", (support / "chosen.wav").string() + "\n");
        // A chooser that tells the test it is up, then waits for the user.
        const std::filesystem::path zenity = tools.bin() / "zenity";
        testkit::write_file(zenity, "#!/bin/sh\nprintf '%s\\n' \"$$\" > \"$(dirname \"$0\")/zenity.fifo\"\nexec sleep 60\n");
        ::chmod(zenity.c_str(), 0755);
        ASSERT_EQ(::mkfifo((tools.bin() / "zenity.fifo").c_str(), 0600), 0);
        testkit::ScopedEnv env;
        env.set("PATH", tools.path());

        Vobi state = window_state(support.path());
        ShellOptions options;
        options.user_script = click_when_drawn(c.selector);

        std::mutex mutex;
        std::condition_variable ended_cv;
        bool ended = false;
        bool gave_up = false;
        pid_t chooser = 0;
        std::thread user([&] {
            const std::string line = tools.piped_line("zenity");
            {
                const std::lock_guard lock(mutex);
                chooser = line.empty() ? 0 : std::stoi(line);
            }
            if (chooser <= 0) return;
            if (c.road == Road::sigterm) {
                ::kill(::getpid(), SIGTERM);
            } else {
                g_main_context_invoke(
                    nullptr,
                    [](gpointer) -> gboolean {
                        GList* toplevels = gtk_window_list_toplevels();
                        for (GList* it = toplevels; it != nullptr; it = it->next) {
                            if (g_strcmp0(gtk_window_get_role(GTK_WINDOW(it->data)), "notes") == 0) {
                                EXPECT_TRUE(uitest::press_close_button(GTK_WINDOW(it->data)));
                            }
                        }
                        g_list_free(toplevels);
                        return G_SOURCE_REMOVE;
                    },
                    nullptr);
            }
            // The deadline: past it the chooser is ended from here and the
            // windows closed, so that the test fails rather than waits.
            std::unique_lock lock(mutex);
            if (!ended_cv.wait_for(lock, std::chrono::seconds(end_bound_seconds), [&] { return ended; })) {
                gave_up = true;
                ::kill(chooser, SIGKILL);
                g_main_context_invoke(nullptr, close_every_window, nullptr);
            }
        });
        // A page that never opens the chooser must fail the test, not hang
        // it: the pipe the test waits on is given an empty line.
        const std::string fifo = (tools.bin() / "zenity.fifo").string();
        const guint never_chosen = g_timeout_add_seconds(
            60,
            [](gpointer path) -> gboolean {
                if (const int fd = ::open(static_cast<const char*>(path), O_WRONLY | O_NONBLOCK); fd >= 0) {
                    (void)!::write(fd, "\n", 1);
                    ::close(fd);
                }
                close_every_window(nullptr);
                return G_SOURCE_REMOVE;
            },
            const_cast<char*>(fifo.c_str()));
        const int status = run_window_application(state, WindowPage::notes("m"), std::move(options));
        {
            const std::lock_guard lock(mutex);
            ended = true;
        }
        ended_cv.notify_all();
        user.join();
        if (chooser > 0) g_source_remove(never_chosen);
        ASSERT_GT(chooser, 0) << "the chooser never opened";
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(gave_up) << "still running " << end_bound_seconds << " s after the close";
        // Ended and reaped: its window is gone with it.
        EXPECT_EQ(::kill(chooser, 0), -1);
        EXPECT_EQ(tools.runs("kdialog"), std::vector<std::string>{});
        EXPECT_EQ(mapped_windows(), 0);
        std::vector<std::string> calls;
        for (const auto& entry : std::filesystem::directory_iterator(support / "Meetings")) calls.push_back(entry.path().filename());
        EXPECT_EQ(calls, std::vector<std::string>{"m"});
    }
}

}  // namespace
