// The window's diagnostics on a real support folder: the thread, the usage
// queue it reads and a loopback events server it uploads to.
#include <gtest/gtest.h>
#include <testkit/http_server.hpp>
#include <testkit/testkit.hpp>
#include <vobi-core/telemetry/queue.hpp>

#include "vobi-window/state.hpp"

namespace fs = std::filesystem;
using namespace vobi;
using namespace vobi::window;

namespace {

// Heard events in arrival order; the stop waits for its upload, so the test
// reads them after it without waiting.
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
              return testkit::HttpResponse{.status = 204, .body = {}, .headers = {}, .delay = {}};
          }) {}
    std::shared_ptr<const TelemetryTransport> transport() const {
        return std::make_shared<const TelemetryTransport>(make_test_events_transport(server_.base_url()));
    }
    std::vector<std::string> events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t requests() const { return server_.requests().size(); }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    testkit::HttpServer server_;
};

std::vector<std::string> queued_events(const fs::path& support) {
    std::vector<std::string> events;
    for (const QueuedRow& row : read_telemetry_queue(support).rows) events.push_back(row.row["event"]);
    return events;
}

// A window state on a support folder of its own, as start-up builds it.
struct Window {
    testkit::TempDir support;
    Vobi state;
    explicit Window(bool test_mode, std::optional<std::string> settings = R"({"shareDiagnostics":true})") {
        if (settings) testkit::write_file(support / "settings.json", *settings);
        state.support = support.path();
        state.clock = std::make_shared<SystemClock>();
        state.diagnostics.context = window_diagnostics_context(state.support, test_mode);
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

}  // namespace
