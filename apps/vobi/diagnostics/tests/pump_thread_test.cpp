// The diagnostics thread: its waits, its messages and its stop, against a
// loopback server and a clock the test sets.

#include "vobi-diagnostics/pump.hpp"

#include <gtest/gtest.h>
#include <testkit/http_server.hpp>
#include <testkit/testkit.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>

namespace fs = std::filesystem;
using namespace vobi;

namespace {

constexpr double may1 = 1714555800.0;  // 2024-05-01T09:30:00Z
// Long enough for any loaded machine; the waits end as soon as the server hears.
constexpr auto server_patience = std::chrono::seconds(60);

class SetClock final : public Clock {
public:
    explicit SetClock(double wall) : wall_(wall) {}
    double clock_now() const override { return wall_; }
    double clock_wall_now() const override { return wall_; }
    std::optional<std::chrono::duration<double>> clock_until(double deadline) const override {
        if (!(deadline > wall_)) return std::nullopt;
        return std::chrono::duration<double>(deadline - wall_);
    }

private:
    std::atomic<double> wall_;
};

// A loopback events server that lets the test wait for its requests.
class Server {
public:
    explicit Server(std::chrono::milliseconds delay = {})
        : server_([this, delay](const testkit::HttpRequest& request) {
              {
                  const std::lock_guard lock(mutex_);
                  rows_ += nlohmann::json::parse(request.body)["events"].size();
                  ++heard_;
              }
              changed_.notify_all();
              return testkit::HttpResponse{.status = 204, .body = {}, .headers = {}, .delay = delay};
          }) {}
    std::shared_ptr<const TelemetryTransport> transport() const {
        return std::make_shared<const TelemetryTransport>(make_test_events_transport(server_.base_url()));
    }
    // True once `requests` requests holding `rows` rows in all were heard.
    bool heard(std::size_t requests, std::size_t rows) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, server_patience, [&] { return heard_ >= requests && rows_ >= rows; });
    }
    std::size_t requests() const { return server_.requests().size(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t heard_ = 0;
    std::size_t rows_ = 0;
    testkit::HttpServer server_;
};

struct Folder {
    testkit::TempDir dir;
    DiagnosticsContext context{.support_dir = dir.path(),
                               .application_id = "app.vobi.Vobi",
                               .os = "linux",
                               .app_version = "0.2.5",
                               .os_version = "6.8.0"};
    Folder() { testkit::write_file(dir / "settings.json", R"({"shareDiagnostics":true})"); }
    void record(std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            ASSERT_TRUE(diagnostics_record_event(context, ModelsReady{.seconds = static_cast<double>(k)}, may1));
        }
    }
    std::size_t queued() const { return read_telemetry_queue(dir.path()).rows.size(); }
};

bool thread_named(std::string_view name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm = testkit::read_file(task.path() / "comm");
        if (comm.ends_with('\n')) comm.pop_back();
        if (comm == name) return true;
    }
    return false;
}

}  // namespace

TEST(DiagnosticsThread, WaitsBetweenPasses) {
    struct Case {
        BatchPlan plan;
        double wait;
    };
    const std::vector<Case> cases = {
        {WaitUntil{may1 - 10}, 1},
        {WaitUntil{may1}, 1},
        {WaitUntil{may1 + 30.5}, 30.5},
        {WaitUntil{may1 + 7200}, 3600},
        {WaitUntil{std::numeric_limits<double>::quiet_NaN()}, 1},
        {Idle{}, 3600},
    };
    for (const Case& c : cases) EXPECT_EQ(pump_wait_seconds(c.plan, may1), c.wait) << c.wait;
}

// The first pass runs at start; a Flush sends what waits at once; the stop
// sends one more batch.
TEST(DiagnosticsThread, PassesAtStartOnFlushAndAtStop) {
    Folder folder;
    folder.record(25);  // due at once by count
    Server server;
    auto clock = std::make_shared<SetClock>(may1);
    auto handle = start_diagnostics_pump(folder.context, clock, nullptr, server.transport());
    ASSERT_TRUE(handle->running());
    ASSERT_TRUE(server.heard(1, 25));
    EXPECT_TRUE(thread_named(pump_thread_name));

    // Three rows are not due for an hour; Flush sends them now.
    for (int k = 0; k < 3; ++k) diagnostics_track_event(*handle, ModelsReady{.seconds = 1});
    diagnostics_wake(*handle, PumpMessage::flush);
    ASSERT_TRUE(server.heard(2, 28));

    // Rows queued without a wake go with the stop's last pass.
    folder.record(2);
    EXPECT_EQ(diagnostics_stop(*handle), PumpStop::finished);
    EXPECT_TRUE(server.heard(3, 30));
    EXPECT_EQ(folder.queued(), 0u);
    EXPECT_FALSE(handle->running());

    // Stopped: events still queue, nothing wakes, a second stop does nothing.
    diagnostics_track_event(*handle, ModelsReady{.seconds = 1});
    diagnostics_wake(*handle, PumpMessage::flush);
    EXPECT_EQ(diagnostics_stop(*handle), PumpStop::not_running);
    EXPECT_EQ(folder.queued(), 1u);
    EXPECT_EQ(server.requests(), 3u);
}

// A server that never answers cannot hold the stop: it gives up at its
// limit, without a last pass.
TEST(DiagnosticsThread, StopDoesNotWaitForASilentNetwork) {
    Folder folder;
    folder.record(20);
    Server server(std::chrono::minutes(10));
    auto handle = start_diagnostics_pump(folder.context, std::make_shared<SetClock>(may1), nullptr, server.transport(),
                                         PumpOptions{.stop_limit = std::chrono::milliseconds(300)});
    ASSERT_TRUE(server.heard(1, 20));  // the thread is now inside the upload
    EXPECT_EQ(diagnostics_stop(*handle), PumpStop::abandoned);
    EXPECT_EQ(server.requests(), 1u);
}

// The thread keeps the crash switch in step with the settings at every pass.
TEST(DiagnosticsThread, AppliesTheCrashSwitch) {
    Folder folder;
    testkit::HttpServer crashes([](const testkit::HttpRequest&) { return testkit::HttpResponse{}; });
    const std::string host = crashes.base_url().substr(std::string("http://").size());
    auto reporter =
        init_crash_reporting(folder.context, CrashEndpoint{.dsn = "http://k@" + host + "/1", .mode = UploadMode::test});
    ASSERT_TRUE(reporter->on());
    testkit::write_file(folder.dir / "settings.json", R"({"shareDiagnostics":false})");
    Server server;
    auto handle =
        start_diagnostics_pump(folder.context, std::make_shared<SetClock>(may1), reporter, server.transport());
    EXPECT_EQ(diagnostics_stop(*handle), PumpStop::finished);  // its first pass has run
    EXPECT_FALSE(reporter->on());
}
