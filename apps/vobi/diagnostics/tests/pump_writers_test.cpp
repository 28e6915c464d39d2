// Both programs record events from several threads while each runs its own
// pump against the same queue: every event reaches the server exactly once.

#include "vobi-diagnostics/pump.hpp"

#include <gtest/gtest.h>
#include <kit-process/process.hpp>
#include <testkit/http_server.hpp>
#include <testkit/testkit.hpp>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace vobi;

namespace {

// Three writers of 30 events make 90 for each program and 180 for the two.
constexpr std::size_t writer_threads = 3;
constexpr std::size_t events_per_writer = 30;

// The child programs and the parent share this context, so the rows the parent builds for
// comparison carry the same values as those the children queue.
DiagnosticsContext consenting_context(const fs::path& support) {
    return DiagnosticsContext{
        .support_dir = support,
        .application_id = "app.vobi.Vobi",
        .os = "linux",
        .app_version = "0.2.5",
        .os_version = "6.8.0",
    };
}

// Distinct enough to tell rows apart as a multiset.
UsageEvent event_number(std::size_t n) {
    // The numbers 0 and 1 give a saved recording and written notes, 2 a "disk" failure and 5 a
    // "transcription" one. Failures carry no number, so 2 and 8 give equal events and the
    // comparison has to count rows, not just look for them.
    switch (n % 3) {
        case 0:
            return RecordingSaved{.source = "call", .seconds = static_cast<double>(n * 60)};
        case 1:
            return NotesWritten{.recorded_seconds = static_cast<double>(n * 30),
                                .processing_seconds = static_cast<double>(n)};
        default:
            return NotesFailed{.reason = n % 2 == 0 ? "disk" : "transcription"};
    }
}

// A row without what depends on the day the test runs.
std::string row_key(nlohmann::json row) {
    // The parent builds its rows with a fixed day and reference, while the children record by the
    // real clock; with these left in, equal events would not match. The dump sorts its keys, so
    // equal rows give equal text.
    row.erase("day");
    row.erase("reference");
    return row.dump();
}

}  // namespace

// One program's part: writer threads record; a pump thread passes after every
// event it hears of, and once more when the writers are done.
TEST(DiagnosticsPumpWriters, ChildRecordsAndUploads) {
    // This test doubles as the body of the child programs. In an ordinary run the two variables
    // are unset and it skips.
    const char* support = std::getenv("VOBI_TEST_PUMP_SUPPORT");
    const char* origin = std::getenv("VOBI_TEST_PUMP_ORIGIN");
    if (support == nullptr || origin == nullptr)
        GTEST_SKIP() << "helper of DiagnosticsPumpWriters.TwoProgramsSendEachEventOnce";
    const DiagnosticsContext context = consenting_context(support);
    const TelemetryTransport transport = make_test_events_transport(origin);
    const SystemClock clock;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t recorded = 0;
    bool writers_done = false;
    // Declared after the mutex, the condition and the counters it uses, because a jthread joins
    // when destroyed and locals go in reverse order.
    std::jthread pump([&] {
        std::size_t seen = 0;
        for (;;) {
            bool last = false;
            {
                std::unique_lock lock(mutex);
                // Compares counts instead of trusting notifications: an event recorded during a
                // pass leaves recorded different from seen, so the next wait returns at once. One
                // pass may cover several events.
                changed.wait(lock, [&] { return recorded != seen || writers_done; });
                seen = recorded;
                // Read under the same lock as the count, before the pass: when it is true the
                // writers have finished, so the pass below comes after their last event. The lock
                // is released first so that writers can go on during an upload.
                last = writers_done;
            }
            diagnostics_pump_pass(context, clock, TakeMode::when_due, transport, pass_batches);
            if (last) return;
        }
    });
    {
        // The writers are joined where this block ends, so writers_done cannot be set while one is
        // still recording.
        std::vector<std::jthread> writers;
        for (std::size_t t = 0; t < writer_threads; ++t) {
            writers.emplace_back([&, t] {
                for (std::size_t k = 0; k < events_per_writer; ++k) {
                    // Writer 0 takes 0 to 29, writer 1 30 to 59 and writer 2 60 to 89, so a
                    // program records each number once.
                    EXPECT_TRUE(diagnostics_record_event(context, event_number(t * events_per_writer + k),
                                                         clock.clock_wall_now()));
                    const std::lock_guard lock(mutex);
                    ++recorded;
                    changed.notify_one();
                }
            });
        }
    }
    {
        const std::lock_guard lock(mutex);
        writers_done = true;
    }
    changed.notify_one();
}

TEST(DiagnosticsPumpWriters, TwoProgramsSendEachEventOnce) {
    testkit::TempDir dir;
    testkit::write_file(dir / "settings.json", R"({"shareDiagnostics":true})");
    testkit::HttpServer server(
        [](const testkit::HttpRequest&) { return testkit::HttpResponse{.status = 204, .body = {}, .headers = {}}; });

    // Runs this same test binary again, filtered down to the child test; the variables below keep
    // that test from skipping.
    kit::process::Command program{.program = fs::read_symlink("/proc/self/exe").string(),
                                  .args = {"--gtest_filter=DiagnosticsPumpWriters.ChildRecordsAndUploads"}};
    program.env["VOBI_TEST_PUMP_SUPPORT"] = dir.path().string();
    program.env["VOBI_TEST_PUMP_ORIGIN"] = server.base_url();
    program.stdout_mode = kit::process::Stdio::pipe;
    std::vector<kit::process::Child> programs;
    // Both are started before either is waited for, so that their writers and pumps can overlap on
    // the one queue.
    for (int k = 0; k < 2; ++k) {
        auto started = kit::process::spawn(program);
        ASSERT_TRUE(started) << started.error().message;
        programs.push_back(std::move(*started));
    }
    for (auto& p : programs) {
        // The output is read to its end before the wait, since a child blocked on a full pipe
        // would never exit.
        auto out = p.take_stdout()->read_to_end();
        auto status = p.wait();
        ASSERT_TRUE(status && status->success()) << (out ? *out : "");
        // A skipped test also exits with success but is not counted as passed, so this line proves
        // the child did its work.
        EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
    }

    // What is left (fewer than 20 rows wait for their hour) goes now.
    const DiagnosticsContext context = consenting_context(dir.path());
    const TelemetryTransport transport = make_test_events_transport(server.base_url());
    const SystemClock clock;
    // A forced pass limited to one batch answers WaitUntil even when that batch was the last, so
    // the loop runs until a pass finds nothing. Ten rounds bound it if the sends keep failing.
    for (int k = 0;
         k < 10 && !std::holds_alternative<Idle>(diagnostics_pump_pass(context, clock, TakeMode::now, transport, 1));
         ++k) {
    }
    EXPECT_TRUE(read_telemetry_queue(dir.path()).rows.empty());

    std::map<std::string, int> wanted;
    for (int program_number = 0; program_number < 2; ++program_number) {
        // Both programs record the same 90 numbers, so each is added twice. Comparing counts
        // catches both faults: a lost event leaves its count too low, one sent twice makes it too
        // high.
        for (std::size_t n = 0; n < writer_threads * events_per_writer; ++n) {
            const auto row = build_usage_event_row(event_number(n), diagnostics_event_context(context), "2024-05-01",
                                                   std::string(32, 'a'));
            ASSERT_TRUE(row);
            ++wanted[row_key(*row)];
        }
    }
    std::map<std::string, int> received;
    std::size_t batches = 0;
    for (const auto& request : server.requests()) {
        const auto body = nlohmann::json::parse(request.body);
        for (const auto& row : body["events"]) ++received[row_key(row)];
        ++batches;
    }
    EXPECT_EQ(received, wanted);
    EXPECT_GT(batches, 2u);  // the programs' own pumps sent along the way
}
