// The window's diagnostics on a real support folder: the thread, the usage
// queue it reads, a loopback events server it uploads to, and what the
// diagnostics switch does to them and to the crash reporter.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>

#include <gtest/gtest.h>
#include <testkit/http_server.hpp>
#include <testkit/testkit.hpp>
#include <vobi-core/telemetry/queue.hpp>
#include <vobi-diagnostics/crash_capture.hpp>

#include "views_fixture.hpp"
#include "vobi-window/dispatcher.hpp"
#include "vobi-window/settings_edit.hpp"
#include "vobi-window/state.hpp"

namespace fs = std::filesystem;
using namespace vobi;
using namespace vobi::window;

namespace {

// Long enough for any loaded machine; every wait ends as soon as its event
// comes.
constexpr int patience_ms = 60'000;

// Heard events in arrival order. The stop waits for its upload, so a test
// reads them after it without waiting; an upload of the running thread is
// waited for with wait_for_events.
class EventsServer {
public:
    EventsServer()
        : server_([this](const testkit::HttpRequest& request) {
              {
                  const nlohmann::json body = nlohmann::json::parse(request.body);
                  const std::lock_guard lock(mutex_);
                  for (const auto& row : body["events"]) {
                      events_.push_back(row["event"].get<std::string>());
                  }
              }
              heard_.notify_all();
              return testkit::HttpResponse{.status = 204, .body = {}, .headers = {}, .delay = {}};
          }) {}
    std::shared_ptr<const TelemetryTransport> transport() const {
        return std::make_shared<const TelemetryTransport>(make_test_events_transport(server_.base_url()));
    }
    std::vector<std::string> events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    // True once `count` events in all were heard.
    bool wait_for_events(std::size_t count) {
        std::unique_lock lock(mutex_);
        return heard_.wait_for(lock, std::chrono::milliseconds(patience_ms), [&] { return events_.size() >= count; });
    }
    std::size_t requests() const { return server_.requests().size(); }

private:
    std::mutex mutex_;
    std::condition_variable heard_;
    std::vector<std::string> events_;
    testkit::HttpServer server_;
};

// Tells when something in a folder was written or replaced (an atomic write
// renames its temporary file into place), so a test can wait for a write of
// another thread.
class FolderWrites {
public:
    explicit FolderWrites(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
        if (fd_ >= 0) (void)::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~FolderWrites() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderWrites(const FolderWrites&) = delete;
    FolderWrites& operator=(const FolderWrites&) = delete;

    // Checks `done` now and after every write; false when nothing was written
    // for the whole patience.
    bool wait_until(const std::function<bool()>& done) const {
        while (!done()) {
            pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
            if (fd_ < 0 || ::poll(&ready, 1, patience_ms) <= 0) return false;
            alignas(inotify_event) char events[4096];
            (void)::read(fd_, events, sizeof events);
        }
        return true;
    }

private:
    int fd_;
};

std::vector<std::string> queued_events(const fs::path& support) {
    std::vector<std::string> events;
    for (const QueuedRow& row : read_telemetry_queue(support).rows) events.push_back(row.row["event"]);
    return events;
}

// `count` valid rows of today, as a queue file holds them.
TelemetryQueue queue_of(const DiagnosticsContext& context, std::size_t count) {
    const double now = SystemClock().clock_wall_now();
    const UsageContext usage = diagnostics_event_context(context);
    const std::string reference = new_reference_value();
    TelemetryQueue queue;
    for (std::size_t k = 0; k < count; ++k) {
        auto row = build_usage_event_row(ModelsReady{.seconds = 5}, usage, utc_day_text(now), reference);
        if (row) queue.rows.push_back({queue.next_row_id++, std::move(*row)});
    }
    queue.since = now;
    return queue;
}

// A window state on a support folder of its own, as start-up builds it.
struct Window {
    testkit::TempDir support;
    Vobi state;
    explicit Window(bool test_mode, std::optional<std::string> settings = R"({"shareDiagnostics":true})") {
        if (settings) testkit::write_file(support / "settings.json", *settings);
        state.support = support.path();
        state.words = kit::words::load_words(kit::words::kProductSet, "en");
        state.clock = std::make_shared<SystemClock>();
        state.diagnostics.context = window_diagnostics_context(state.support, test_mode);
    }
    // A command as the settings page calls it, through the dispatcher.
    CommandReply call(std::string_view name, std::string args) const {
        NoWindows host;
        return views_fixture::dispatched(state, host, name, std::move(args), "main");
    }
};

TEST(WindowDiagnostics, StartUpQueuesAppOpenedAndExitSendsItInTheLastPass) {
    Window window(false);
    EventsServer server;
    start_window_diagnostics(window.state, server.transport());
    ASSERT_NE(window.state.diagnostics.thread, nullptr);
    EXPECT_TRUE(window.state.diagnostics.thread->running());
    EXPECT_EQ(window.state.diagnostics.context.application_id, "app.vobi.Vobi");
    // One row is not due for an hour: it waits for the exit.
    EXPECT_EQ(queued_events(window.support.path()), std::vector<std::string>{"app_opened"});

    EXPECT_EQ(stop_window_diagnostics(window.state.diagnostics), PumpStop::finished);
    EXPECT_FALSE(window.state.diagnostics.thread->running());
    EXPECT_EQ(server.events(), std::vector<std::string>{"app_opened"});
    EXPECT_EQ(queued_events(window.support.path()), std::vector<std::string>{});

    // After the exit hook: events still reach the queue, a second stop does nothing.
    window_log_usage_event(window.state, NoteShared{.way = "share"});
    EXPECT_EQ(queued_events(window.support.path()), std::vector<std::string>{"note_shared"});
    EXPECT_EQ(stop_window_diagnostics(window.state.diagnostics), PumpStop::not_running);
    EXPECT_EQ(server.requests(), 1u);
}

TEST(WindowDiagnostics, NothingIsQueuedForATestRunOrWithoutConsent) {
    struct Case {
        std::string name;
        bool test_mode;
        std::optional<std::string> settings;
    };
    const Case cases[] = {
        {"test run", true, R"({"shareDiagnostics":true})"},
        {"consent refused", false, R"({"shareDiagnostics":false})"},
        {"consent never given", false, std::nullopt},
    };
    for (const Case& c : cases) {
        Window window(c.test_mode, c.settings);
        EventsServer server;
        start_window_diagnostics(window.state, server.transport());
        EXPECT_EQ(queued_events(window.support.path()), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(stop_window_diagnostics(window.state.diagnostics), PumpStop::finished) << c.name;
        EXPECT_EQ(server.requests(), 0u) << c.name;
    }
}

TEST(WindowDiagnostics, WithoutAThreadEventsGoStraightToTheQueue) {
    Window window(false);
    window_log_usage_event(window.state, NoteShared{.way = "share"});
    window_log_usage_event(window.state, AppOpened{});
    EXPECT_EQ(queued_events(window.support.path()), (std::vector<std::string>{"note_shared", "app_opened"}));
    EXPECT_EQ(stop_window_diagnostics(window.state.diagnostics), PumpStop::not_running);

    // A state put together without a context records nowhere.
    Vobi bare;
    window_log_usage_event(bare, AppOpened{});
    EXPECT_FALSE(fs::exists(telemetry_queue_path(bare.support)));
}

// The thread waits out its interval (an hour when it found nothing to send);
// turning sharing on wakes it, so what is due in the queue goes at once.
TEST(WindowDiagnostics, SharingOnWakesTheWaitingThreadSoDueEventsGoAtOnce) {
    Window window(false, R"({"shareDiagnostics":false})");
    EventsServer server;
    const DiagnosticsContext& context = window.state.diagnostics.context;
    // The thread's first pass, with sharing off, empties a queue that holds
    // a row: that write says the pass is over and the thread is waiting.
    ASSERT_TRUE(write_telemetry_queue(window.support.path(), queue_of(context, 1)));
    const FolderWrites writes(window.support.path());
    window.state.diagnostics.crash_reporter = init_crash_reporting(context, std::nullopt);
    window.state.diagnostics.thread = start_diagnostics_pump(
        context, window.state.clock, window.state.diagnostics.crash_reporter, server.transport());
    ASSERT_TRUE(writes.wait_until([&] { return read_telemetry_queue(window.support.path()).rows.empty(); }));

    // Twenty rows are due at once by their number alone.
    ASSERT_TRUE(write_telemetry_queue(window.support.path(), queue_of(context, 20)));
    const CommandReply reply = window.call("set_diagnostics", R"({"on":true})");
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(server.wait_for_events(20)) << "the thread was not woken";
    EXPECT_EQ(server.events(), std::vector<std::string>(20, "models_ready"));
    EXPECT_EQ(server.requests(), 1u);

    EXPECT_EQ(stop_window_diagnostics(window.state.diagnostics), PumpStop::finished);
    EXPECT_EQ(queued_events(window.support.path()), std::vector<std::string>{});
    EXPECT_EQ(server.requests(), 1u);
}

// Crash reporting follows the switch when the command returns, not at the
// thread's next pass (this window has none); off also empties the queue and
// drops the crash reports waiting to go. A switch whose save failed touches
// neither.
TEST(WindowDiagnostics, TheSwitchTellsTheCrashReporterAtOnce) {
    Window window(false, R"({"shareDiagnostics":false})");
    testkit::HttpServer crashes([](const testkit::HttpRequest&) { return testkit::HttpResponse{}; });
    const std::string host = crashes.base_url().substr(std::string("http://").size());
    const CrashEndpoint endpoint{.dsn = "http://k@" + host + "/1", .mode = UploadMode::test};
    auto reporter = init_crash_reporting(window.state.diagnostics.context, endpoint);
    window.state.diagnostics.crash_reporter = reporter;
    ASSERT_FALSE(reporter->on());

    ASSERT_TRUE(window.call("set_diagnostics", R"({"on":true})"));
    EXPECT_TRUE(reporter->on());
    EXPECT_TRUE(crash_capture_armed());

    const fs::path report = crash_report_dir(window.support.path()) / "earlier.crash";
    fs::create_directories(report.parent_path());
    testkit::write_file(report, "left by a run that crashed");
    ASSERT_TRUE(write_telemetry_queue(window.support.path(), queue_of(window.state.diagnostics.context, 2)));
    const fs::path settings = window.support / "settings.json";
    testkit::write_file(settings, "{\"shareDiagnostics\":");
    const CommandReply failed = window.call("set_diagnostics", R"({"on":false})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), unreadable_settings_text(window.support.path()));
    EXPECT_TRUE(reporter->on());
    EXPECT_TRUE(fs::exists(report));
    EXPECT_EQ(queued_events(window.support.path()).size(), 2u);

    testkit::write_file(settings, R"({"shareDiagnostics":true})");
    ASSERT_TRUE(window.call("set_diagnostics", R"({"on":false})"));
    EXPECT_FALSE(reporter->on());
    EXPECT_FALSE(crash_capture_armed());
    EXPECT_FALSE(fs::exists(report)) << "a report kept under withdrawn consent";
    EXPECT_EQ(queued_events(window.support.path()), std::vector<std::string>{});
    EXPECT_TRUE(crashes.requests().empty());
}

}  // namespace
