// The usage events "--process" queues, read back from the queue file of a
// support folder whose user shares diagnostics.
#include "vobi-app/engine/diagnostics_setup.hpp"

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/time_text.hpp>
#include <vobi-core/telemetry/queue.hpp>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <optional>
#include <string>
#include <vector>

using namespace vobi;
using namespace vobi::app;

namespace {

// Drives usage events end to end: each test reports an outcome or a ready model through the
// engine's own functions, then reads the queue file back and compares its rows. The folder ties
// the models and the diagnostics context to one temporary directory, so what a report writes there
// is what the rows are read from. The sharing setting is on disk before a test reports anything.
struct Folder {
    // Declared first because members initialise in order and the two below read its path.
    testkit::TempDir dir;
    AppModels models{.support = dir.path(), .dirs = {}, .clock = std::make_shared<SystemClock>()};
    DiagnosticsContext context = make_diagnostics_context(dir.path(), "0.2.5", DiagnosticsMode::normal);
    Folder() {
        context.os_version = "6.8.0";  // whatever kernel runs the test
        testkit::write_file(dir / "settings.json", R"({"shareDiagnostics":true})");
    }
    // Reads the file anew at each call, so rows taken before a report don't show it.
    std::vector<nlohmann::json> rows() const {
        std::vector<nlohmann::json> out;
        for (const auto& r : read_telemetry_queue(dir.path()).rows) out.push_back(r.row);
        return out;
    }
};

// Ends five minutes before now and starts the given minutes earlier: 20 gives now - 1500 to now -
// 300, which is 1200 s and lands in "15-30".
Meeting meeting_of(double minutes, double now) {
    Meeting m = new_meeting("zoom", time_from_seconds(now - minutes * 60 - 300));
    m.ended_at = time_from_seconds(now - 300);
    return m;
}

}  // namespace

TEST(ReportProcessResult, QueuesTheEventOfTheOutcome) {
    struct Case {
        const char* name;
        std::optional<const char*> failure;  // a failed meeting on disk with this word
        bool ready;
        bool nothing_said;
        double processing_seconds;
        // Empty when nothing may be queued.
        std::optional<nlohmann::json> row;  // event and its own keys
    };
    const std::vector<Case> cases = {
        {"ready", std::nullopt, true, false, 42.0,
         nlohmann::json{{"event", "notes_written"}, {"minutes", "15-30"}, {"seconds", "30-60"}}},
        {"nothing said", std::nullopt, false, true, 3.0, std::nullopt},
        {"failed", "disk", false, false, 3.0, nlohmann::json{{"event", "notes_failed"}, {"code", "disk"}}},
        {"failed without a word", "", false, false, 3.0, nlohmann::json{{"event", "notes_failed"}, {"code", "other"}}},
        {"gone", std::nullopt, false, false, 3.0, nlohmann::json{{"event", "notes_failed"}, {"code", "other"}}},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so the row count is that case's alone.
        Folder folder;
        const double now = folder.models.clock->clock_wall_now();
        Meeting meeting = meeting_of(20, now);
        // The failing cases all pass this same error; their codes differ only by what the disk
        // holds for the meeting.
        std::expected<ProcessOutcome, std::string> result = std::unexpected(std::string("failed"));
        if (c.ready) result = ProcessReady{.meeting = meeting};
        if (c.nothing_said) result = ProcessNothingSaid{.seconds = 5};
        if (c.failure) {
            meeting.status = MeetingStatus::failed;
            // An empty word stores a failed meeting with no failure set, which is reported as
            // "other", like a meeting that was never stored.
            if (**c.failure != '\0') meeting.failure = *c.failure;
            ASSERT_TRUE(create_meeting(folder.dir.path(), meeting)) << c.name;
        }
        report_process_result(folder.context, folder.models, meeting.id, result, c.processing_seconds);

        const auto rows = folder.rows();
        if (!c.row) {
            EXPECT_TRUE(rows.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << c.name;
        // Compares just the keys the case lists; the row carries others too.
        for (const auto& [key, value] : c.row->items()) EXPECT_EQ(rows[0][key], value) << c.name << " " << key;
        EXPECT_EQ(rows[0]["version"], "0.2.5");
        EXPECT_EQ(rows[0]["platform"], "linux");
    }
}

// A test run's events are never queued: its identifier empties the queue.
TEST(ReportProcessResult, ATestRunQueuesNothing) {
    Folder folder;
    report_models_ready(folder.context, folder.models, 12);
    // Shows a row was there, so the empty queue at the end means it was removed.
    ASSERT_EQ(folder.rows().size(), 1u);
    EXPECT_EQ(folder.rows()[0]["event"], "models_ready");
    const EngineDiagnostics test_run = set_up_diagnostics(folder.models, DiagnosticsMode::test);
    EXPECT_TRUE(test_run.context.application_id.ends_with(".test"));
    EXPECT_FALSE(test_run.crash_reporting->on());  // no endpoint: off whatever the setting
    report_models_ready(test_run.context, folder.models, 12);
    EXPECT_TRUE(folder.rows().empty());
}
