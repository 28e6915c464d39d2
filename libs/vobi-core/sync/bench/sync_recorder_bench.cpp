// The recorder over a support folder of 1,000 meetings, each with 60 turns,
// three voices and notes, already recorded and written back:
//
//   BM_RefreshNothingChanged  sync_refresh_local_rows with no file changed:
//                             what every session pays before it exchanges
//                             anything (the target is under 50 ms)
//   BM_FullRescan             sync_rescan_all on a new recorder: the first
//                             write-back of a session, which compares every
//                             meeting folder with its rows
//   BM_FirstRecording         the 1,000 meeting folders recorded into an
//                             empty store: a device's first session
//
// Each reports the meetings per second and the peak resident memory.

#include <sys/resource.h>

#include <string>

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/sync/sync_local_sources.hpp"
#include "vobi-core/sync/sync_recorder.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using nlohmann::json;

constexpr int meeting_count = 1000;
constexpr int turns_per_meeting = 60;
constexpr double now_s = 1'700'000'000.0;

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

DeviceId device(std::uint8_t n) {
    DeviceId d{};
    d.fill(n);
    return d;
}

json meeting_value(int k) {
    const std::string id = std::to_string(1'690'000'000 + k) + "-" + std::to_string(10'000 + k);
    json turns = json::array();
    for (int t = 0; t < turns_per_meeting; ++t) {
        turns.push_back({{"speaker", t % 3 == 0 ? "Me" : "Speaker " + std::to_string(t % 3)},
                         {"start", t * 4.5},
                         {"end", t * 4.5 + 4.0},
                         {"text", "A sentence of the meeting that someone said, number " + std::to_string(t)}});
    }
    return {{"id", id},
            {"app", "Zoom"},
            {"status", "ready"},
            {"startedAt", "2024-05-01T09:30:00Z"},
            {"endedAt", "2024-05-01T10:30:00Z"},
            {"scratchpad", "notes typed during the call"},
            {"turns", turns},
            {"voices", json::array({{{"label", "Me"}},
                                    {{"label", "Speaker 1"}, {"name", "Ann Lee"}, {"person", "P-ANN"}},
                                    {{"label", "Speaker 2"}, {"suggestion", "Bob"}, {"why", "said hello Bob"}}})},
            {"notes",
             {{"title", "Weekly planning " + std::to_string(k)},
              {"summary", json::array({"We planned the week.", "We agreed on the release."})},
              {"decisions", json::array({"Ship on Friday"})},
              {"actions", json::array({{{"owner", "Ann"}, {"task", "Write the notes"}}})}}}};
}

// A support folder holding the meetings' files, recorded and written back.
struct Folder {
    testkit::TempDir dir;
    Folder() {
        for (int k = 0; k < meeting_count; ++k) {
            const json m = meeting_value(k);
            const std::string id = m.at("id").get<std::string>();
            (void)ensure_private_dir(meeting_dir(dir.path(), id));
            (void)write_file_atomically(meeting_dir(dir.path(), id) / "meeting.json", meeting_text_from_value(m, true),
                                        {.durability = Durability::unsynced});
        }
    }
};

Folder& recorded_folder() {
    static Folder folder;
    static const bool recorded = [] {
        auto recorder = sync_store_open(folder.dir.path(), device(1));
        if (!recorder || !sync_refresh_local_rows(*recorder, now_s)) std::abort();
        // The first refresh's write-back rewrote the files it normalised;
        // the next one finds nothing.
        return sync_refresh_local_rows(*recorder, now_s + 1).has_value();
    }();
    if (!recorded) std::abort();
    return folder;
}

void BM_RefreshNothingChanged(benchmark::State& state) {
    Folder& folder = recorded_folder();
    auto recorder = sync_store_open(folder.dir.path(), device(1));
    if (!recorder) {
        state.SkipWithError(recorder.error().message().c_str());
        return;
    }
    double now = now_s + 10;
    for (auto _ : state) {
        auto count = sync_refresh_local_rows(*recorder, now += 1);
        if (!count || *count != 0) state.SkipWithError("the refresh recorded something");
    }
    state.SetItemsProcessed(state.iterations() * meeting_count);
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_RefreshNothingChanged)->Unit(benchmark::kMillisecond);

void BM_FullRescan(benchmark::State& state) {
    Folder& folder = recorded_folder();
    for (auto _ : state) {
        state.PauseTiming();
        auto recorder = sync_store_open(folder.dir.path(), device(1));
        if (!recorder) {
            state.SkipWithError(recorder.error().message().c_str());
            return;
        }
        recorder->now = now_s + 20;
        state.ResumeTiming();
        auto written = sync_rescan_all(*recorder);
        if (!written || !written->empty()) state.SkipWithError("the rescan wrote a meeting");
    }
    state.SetItemsProcessed(state.iterations() * meeting_count);
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_FullRescan)->Unit(benchmark::kMillisecond);

void BM_FirstRecording(benchmark::State& state) {
    static Folder folder;
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        std::filesystem::remove_all(folder.dir.path() / "sync", ec);
        auto recorder = sync_store_open(folder.dir.path(), device(1));
        if (!recorder) {
            state.SkipWithError(recorder.error().message().c_str());
            return;
        }
        recorder->recording = true;  // the recording alone, without the write-back
        state.ResumeTiming();
        auto count = sync_record_changed_files(*recorder, now_s);
        if (!count || *count != static_cast<std::size_t>(meeting_count)) state.SkipWithError("meetings not recorded");
    }
    state.SetItemsProcessed(state.iterations() * meeting_count);
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_FirstRecording)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
