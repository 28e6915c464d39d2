// Several threads in each of two processes append to one queue at once: the
// mutex orders the threads, the flock the processes, and no row is lost.

#include "vobi-core/telemetry/queue.hpp"

#include <gtest/gtest.h>
#include <kit-process/process.hpp>
#include <testkit/testkit.hpp>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace vobi;

namespace {

constexpr double may1 = 1714555800.0;  // 2024-05-01T09:30:00Z
// Two processes with 4 threads of 25 events make 200 rows, well below the cap of 500, so a missing
// row can only mean a lost write.
constexpr std::size_t threads_per_process = 4;
constexpr std::size_t events_per_thread = 25;

const UsageContext consenting{
    .platform = "linux",
    .application_id = "app.vobi.Vobi",
    .app_version = "0.2.5",
    .os_version = "6.8.0",
    .sharing = Sharing::on,
};

UsageEvent event_number(std::size_t n) {
    // Three sources and seven lengths give 21 different pairs, so rows repeat within the 100
    // numbers and have to be counted, not just looked up.
    static constexpr double lengths[] = {0, 60, 300, 900, 1800, 3600, 7200};
    return RecordingSaved{.source = n % 3 == 0   ? "call"
                                    : n % 3 == 1 ? "import"
                                                 : "microphone",
                          .seconds = lengths[n % 7]};
}

// Each row without its reference (made by whichever writer came first).
std::string row_key(const nlohmann::json& row) {
    nlohmann::json copy = row;
    copy.erase("reference");
    return copy.dump();
}

}  // namespace

// The child's part: write this process's share of events from its threads.
TEST(TelemetryQueueWriters, ChildWrites) {
    // The variable is both the switch and the path of the shared folder. In an ordinary run it is
    // not set and the test skips.
    const char* support = std::getenv("VOBI_TEST_QUEUE_WRITER");
    if (support == nullptr) GTEST_SKIP() << "helper of TelemetryQueueWriters.TwoProcessesLoseNothing";
    // A jthread joins when it is destroyed, so the test does not end before its writers have.
    std::vector<std::jthread> writers;
    for (std::size_t t = 0; t < threads_per_process; ++t) {
        writers.emplace_back([support, t] {
            for (std::size_t k = 0; k < events_per_thread; ++k) {
                // Each thread has its own stretch of numbers: thread 2 writes 50 to 74.
                auto added = telemetry_enqueue(support, event_number(t * events_per_thread + k), consenting, may1);
                ASSERT_TRUE(added) << added.error().message;
                ASSERT_TRUE(*added);
            }
        });
    }
}

TEST(TelemetryQueueWriters, TwoProcessesLoseNothing) {
    testkit::TempDir dir;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    kit::process::Command child{.program = self, .args = {"--gtest_filter=TelemetryQueueWriters.ChildWrites"}};
    child.env["VOBI_TEST_QUEUE_WRITER"] = dir.path().string();
    child.stdout_mode = kit::process::Stdio::pipe;
    std::vector<kit::process::Child> children;
    // Both children are started before either is waited for, so that their writes can overlap.
    for (int k = 0; k < 2; ++k) {
        auto started = kit::process::spawn(child);
        ASSERT_TRUE(started) << started.error().message;
        children.push_back(std::move(*started));
    }
    for (auto& c : children) {
        // The pipe is drained before the wait, since a child blocked on a full pipe would not
        // exit.
        auto out = c.take_stdout()->read_to_end();
        auto status = c.wait();
        ASSERT_TRUE(status && status->success()) << (out ? *out : "");
        // A skipped test also exits with success, so the output must show that one test really
        // passed.
        EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
    }

    std::map<std::string, int> wanted;
    // Both processes write the same numbers, so each row is expected twice as often as one process
    // writes it.
    for (int process = 0; process < 2; ++process) {
        for (std::size_t n = 0; n < threads_per_process * events_per_thread; ++n) {
            const auto row = build_usage_event_row(event_number(n), consenting, "2024-05-01", std::string(32, '0'));
            ASSERT_TRUE(row);
            ++wanted[row_key(*row)];
        }
    }
    const TelemetryQueue q = read_telemetry_queue(dir.path());
    std::map<std::string, int> found;
    std::vector<std::uint64_t> ids;
    for (const QueuedRow& r : q.rows) {
        ++found[row_key(r.row)];
        ids.push_back(r.id);
        EXPECT_EQ(r.row["reference"], q.reference->value);
    }
    EXPECT_EQ(found, wanted);
    ASSERT_EQ(ids.size(), 2 * threads_per_process * events_per_thread);
    // Ids from 1 to 200 without a gap or a repeat show that no two writers started from the same
    // stored queue.
    for (std::size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(ids[k], k + 1);
}
