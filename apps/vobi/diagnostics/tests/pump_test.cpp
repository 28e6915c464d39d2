// Passes of the diagnostics pump against a loopback server, with a clock the
// test moves by hand.

#include "vobi-diagnostics/pump.hpp"

#include <gtest/gtest.h>
#include <testkit/http_server.hpp>
#include <testkit/testkit.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vobi;

namespace {

constexpr double may1 = 1714555800.0;  // 2024-05-01T09:30:00Z

// Wall time moves only when the test says so.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double wall) : wall_(wall) {}
    double clock_now() const override { return wall_; }
    double clock_wall_now() const override { return wall_; }
    // A deadline equal to the present has passed already and gives nullopt. The negated comparison
    // sends NaN the same way.
    std::optional<std::chrono::duration<double>> clock_until(double deadline) const override {
        if (!(deadline > wall_)) return std::nullopt;
        return std::chrono::duration<double>(deadline - wall_);
    }
    // A load and then a store, not one atomic step: two threads advancing together could lose a
    // move, so one thread should drive the clock.
    void advance(double seconds) { wall_ = wall_ + seconds; }
    void set(double wall) { wall_ = wall; }

private:
    std::atomic<double> wall_;
};

// A loopback events server answering from a script (204 once it runs out).
class EventsServer {
public:
    explicit EventsServer(std::vector<int> statuses = {})
        : script_(statuses.begin(), statuses.end()), server_([this](const testkit::HttpRequest&) {
              // Requests may be handled off the test thread, so taking the next status is done
              // under the lock. With {503, 429, 204} the first request gets 503 and the fourth the
              // default 204.
              const std::lock_guard lock(mutex_);
              int status = 204;
              if (!script_.empty()) {
                  status = script_.front();
                  script_.pop_front();
              }
              return testkit::HttpResponse{.status = status, .body = {}, .headers = {}};
          }) {}

    TelemetryTransport transport() const { return make_test_events_transport(server_.base_url()); }
    std::vector<testkit::HttpRequest> requests() const { return server_.requests(); }
    // Every row the server received, in arrival order.
    std::vector<nlohmann::json> rows() const {
        // Counts deliveries, not distinct events: a batch that was refused and sent again appears
        // once for each attempt.
        std::vector<nlohmann::json> all;
        for (const auto& r : requests()) {
            const auto body = nlohmann::json::parse(r.body);
            EXPECT_EQ(body["schema"], 1);
            for (const auto& row : body["events"]) all.push_back(row);
        }
        return all;
    }

private:
    std::mutex mutex_;
    std::deque<int> script_;
    // Declared last so that the mutex and script exist before the handler can run, and outlive the
    // server when this object is destroyed.
    testkit::HttpServer server_;
};

// A support folder whose user agreed to share diagnostics.
struct Consenting {
    // Must come before context, whose initializer reads dir.path(); members are initialized in the
    // order they are declared.
    testkit::TempDir dir;
    DiagnosticsContext context{
        .support_dir = dir.path(),
        .application_id = "app.vobi.Vobi",
        .os = "linux",
        .app_version = "0.2.5",
        .os_version = "6.8.0",
    };
    Consenting() { testkit::write_file(dir / "settings.json", R"({"shareDiagnostics":true})"); }

    void record(std::size_t count, double now) {
        for (std::size_t k = 0; k < count; ++k) {
            // The index as seconds makes the rows differ. A failed ASSERT returns from this helper
            // only, and the calling test goes on.
            ASSERT_TRUE(diagnostics_record_event(context, ModelsReady{.seconds = static_cast<double>(k)}, now)) << k;
        }
    }
    std::size_t queued() const { return read_telemetry_queue(dir.path()).rows.size(); }
};

}  // namespace

TEST(DiagnosticsPump, RetriesWithBackOff) {
    Consenting folder;
    folder.record(20, may1);  // due at once by count
    EventsServer server({503, 429, 204});
    ManualClock clock(may1);
    const TelemetryTransport transport = server.transport();
    const auto pass = [&] { return diagnostics_pump_pass(folder.context, clock, TakeMode::when_due, transport, 10); };

    // The first failure waits 300 seconds from the clock's time and the second twice that, 600,
    // which gives may1 + 900. The 204 then empties the queue and the plan turns Idle.
    EXPECT_EQ(pass(), BatchPlan{WaitUntil{may1 + 300}});
    clock.advance(299);
    EXPECT_EQ(pass(), BatchPlan{WaitUntil{may1 + 300}});  // nothing sent before the retry time
    EXPECT_EQ(server.requests().size(), 1u);
    clock.advance(1);
    EXPECT_EQ(pass(), BatchPlan{WaitUntil{may1 + 300 + 600}});
    clock.advance(600);
    EXPECT_EQ(pass(), BatchPlan{Idle{}});

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // A retry repeats the first body exactly, so the batch is kept as it was built until the
    // server accepts it.
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(requests[2].body, requests[0].body);
    EXPECT_EQ(server.rows().size(), 60u);  // the same 20 rows, three times
    EXPECT_EQ(folder.queued(), 0u);
    EXPECT_EQ(read_telemetry_queue(folder.dir.path()).failures, 0u);
}

TEST(DiagnosticsPump, APassSendsAtMostTenBatches) {
    Consenting folder;
    folder.record(500, may1);
    EventsServer server;
    ManualClock clock(may1 + 10);
    const TelemetryTransport transport = server.transport();
    // The plan names the clock's present time, meaning another pass is due at once: this one
    // stopped at its limit of ten requests. The next call is the one that reaches Idle, with all
    // 500 rows delivered.
    EXPECT_EQ(diagnostics_pump_pass(folder.context, clock, TakeMode::when_due, transport, pass_batches),
              BatchPlan{WaitUntil{may1 + 10}});
    EXPECT_EQ(server.requests().size(), 10u);
    EXPECT_EQ(diagnostics_pump_pass(folder.context, clock, TakeMode::when_due, transport, pass_batches),
              BatchPlan{Idle{}});
    EXPECT_EQ(server.rows().size(), 500u);
}

TEST(DiagnosticsPump, FewerThanTwentyRowsWaitAnHour) {
    Consenting folder;
    // 119 rows leave 19 after the first 100 go, one short of the twenty that are due by count.
    folder.record(119, may1);
    EventsServer server;
    ManualClock clock(may1 + 10);
    const TelemetryTransport transport = server.transport();
    // The hour runs from the pass at may1 + 10, not from the recording at may1; the ten seconds
    // between them tell the two apart.
    EXPECT_EQ(diagnostics_pump_pass(folder.context, clock, TakeMode::when_due, transport, pass_batches),
              BatchPlan{WaitUntil{may1 + 10 + 3600}});
    EXPECT_EQ(server.rows().size(), 100u);
    // One second early, the pass must return the same deadline. If each pass started the hour
    // afresh, the rows would never come due.
    clock.advance(3599);
    EXPECT_EQ(diagnostics_pump_pass(folder.context, clock, TakeMode::when_due, transport, pass_batches),
              BatchPlan{WaitUntil{may1 + 10 + 3600}});
    clock.advance(1);
    EXPECT_EQ(diagnostics_pump_pass(folder.context, clock, TakeMode::when_due, transport, pass_batches),
              BatchPlan{Idle{}});
    EXPECT_EQ(server.rows().size(), 119u);
}

TEST(DiagnosticsPump, AForcedPassSendsOneBatchNow) {
    Consenting folder;
    EventsServer server;
    ManualClock clock(may1);
    const TelemetryTransport transport = server.transport();
    EXPECT_EQ(diagnostics_pump_pass(folder.context, clock, TakeMode::now, transport, 1), BatchPlan{Idle{}});
    folder.record(3, may1);
    // Three rows are far below twenty, yet a forced pass sends them. It ends at its limit of one
    // batch, so it answers with the present time although the queue is now empty; only a pass that
    // finds nothing, like the one above, answers Idle.
    EXPECT_EQ(diagnostics_pump_pass(folder.context, clock, TakeMode::now, transport, 1), BatchPlan{WaitUntil{may1}});
    EXPECT_EQ(server.rows().size(), 3u);
    EXPECT_EQ(folder.queued(), 0u);
}

TEST(DiagnosticsPump, NothingGoesWithoutConsent) {
    Consenting folder;
    // Enough rows to be due by count, and the pass below is forced as well, so only the withdrawn
    // consent can hold them back. The pass also deletes them: the queue ends empty with no request
    // made.
    folder.record(25, may1);
    testkit::write_file(folder.dir / "settings.json", R"({"shareDiagnostics":false})");
    EventsServer server;
    ManualClock clock(may1);
    EXPECT_EQ(diagnostics_pump_pass(folder.context, clock, TakeMode::now, server.transport(), 10), BatchPlan{Idle{}});
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(folder.queued(), 0u);
}

TEST(DiagnosticsPump, AQueueErrorWaitsAnHour) {
    Consenting folder;
    // A directory in place of the lock file makes the queue unusable. The error must not look like
    // an empty queue, so the plan is to try again in 3600 seconds rather than Idle.
    fs::create_directories(telemetry_lock_path(folder.dir.path()));
    EventsServer server;
    ManualClock clock(may1);
    EXPECT_EQ(diagnostics_pump_pass(folder.context, clock, TakeMode::now, server.transport(), 10),
              BatchPlan{WaitUntil{may1 + 3600}});
    EXPECT_TRUE(server.requests().empty());
}
