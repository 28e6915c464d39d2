// The notes window's `calls` list over 1,000 meetings whose meeting.json
// files are about 500 KB each (most of it transcript): the page asks for it
// every five seconds while a call is unfinished, so the warm list (nothing
// changed since the last one) is the figure that counts; target under 20 ms.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>

#include <vobi-core/records/json_write.hpp>
#include <vobi-core/records/meeting_store.hpp>

#include "vobi-window/calls_list.hpp"
#include "vobi-window/state.hpp"

namespace {

using namespace vobi;

Meeting ready_call(const std::string& id, std::size_t turn_count) {
    Meeting m;
    m.id = id;
    m.app = "Zoom";
    m.status = MeetingStatus::ready;
    m.model = "fast";
    m.started_at = *parse_time_text("2024-05-01T09:30:00Z");
    m.ended_at = *parse_time_text("2024-05-01T10:30:00Z");
    m.notes = Notes{.decisions = {"Ship it"}, .summary = {"Planned the release"}, .title = "Release planning"};
    std::vector<Turn> turns;
    double t = 0;
    for (std::size_t k = 0; k < turn_count; ++k) {
        Turn turn;
        turn.speaker = k % 3 == 0 ? "Me" : "Speaker " + std::to_string(k % 3 + 1);
        turn.start = t;
        for (int w = 0; w < 12; ++w) {
            turn.text += w == 0 ? "" : " ";
            turn.text += "planning";
            turn.words.push_back(WordSpan{t, t + 0.3});
            t += 0.35;
        }
        turn.end = t;
        turns.push_back(std::move(turn));
    }
    m.turns = std::move(turns);
    return m;
}

// The meeting.json text of a ready call of about `bytes`, with notes.
std::string meeting_json(const std::string& id, std::size_t bytes) {
    const std::size_t probe = 100;
    const std::size_t per_turn = meeting_text(ready_call(id, probe))->size() / probe;
    return *meeting_text(ready_call(id, bytes / per_turn));
}

struct Library {
    testkit::TempDir dir;
    std::size_t count = 0;
    std::size_t file_bytes = 0;
    std::chrono::system_clock::time_point written;

    Library(std::size_t meetings, std::size_t bytes) : count(meetings) {
        const std::string first = "1714555800000-0a1b2c3d";
        const std::string text = meeting_json(first, bytes);
        const std::size_t id_at = text.find("\"" + first + "\"") + 1;
        file_bytes = text.size();
        for (std::size_t k = 0; k < count; ++k) {
            const std::string id = std::to_string(1714555800000LL + static_cast<long long>(k) * 60000LL) + "-0a1b2c3d";
            std::string file = text;
            file.replace(id_at, id.size(), id);
            std::filesystem::create_directories(dir / "Meetings" / id);
            testkit::write_file(dir / "Meetings" / id / "meeting.json", file);
        }
        written = std::chrono::system_clock::now();
    }
};

// 1,000 calls of an hour each.
const Library& library() {
    static const Library fixture(1000, 500'000);
    return fixture;
}

// 10,000 short calls: the answer is over a megabyte of rows.
const Library& many() {
    static const Library fixture(10'000, 4'000);
    return fixture;
}

window::Vobi state_of(const Library& fixture) {
    window::Vobi state;
    state.support = fixture.dir.path();
    state.words = kit::words::load_words(kit::words::kProductSet, "en");
    state.meetings = std::make_shared<MeetingSummaryCache>(state.support);
    state.calls_list = std::make_shared<window::CallsListCache>();
    return state;
}

// The first list of a window: every meeting.json read.
void BM_CallsCold(benchmark::State& bench) {
    const Library& fixture = library();
    std::size_t rows = 0;
    for (auto _ : bench) {
        const window::Vobi state = state_of(fixture);
        rows = window::build_calls_list(state)["rows"].size();
    }
    if (rows != fixture.count) bench.SkipWithError("a meeting did not list");
    bench.counters["file_kb"] = static_cast<double>(fixture.file_bytes) / 1000.0;
}
BENCHMARK(BM_CallsCold)->Unit(benchmark::kMillisecond)->Iterations(2);

// Every later list while nothing changed, as the page's poll gets it: the
// answer's text.
void warm(benchmark::State& bench, const Library& fixture) {
    const window::Vobi state = state_of(fixture);
    // Files are kept once their last change is older than the settle time.
    std::this_thread::sleep_until(fixture.written + MeetingSummaryCache::Options{}.settle);
    window::build_calls_list(state);
    const std::size_t primed = state.meetings->files_read();
    std::size_t rows = 0;
    std::size_t bytes = 0;
    for (auto _ : bench) {
        const auto list = window::build_calls_list(state);
        rows = list["rows"].size();
        bytes = vobi::json::write_compact_json(list).size();
    }
    if (rows != fixture.count) bench.SkipWithError("a meeting did not list");
    bench.counters["files_read"] = static_cast<double>(state.meetings->files_read() - primed);
    bench.counters["lists_built"] = static_cast<double>(state.calls_list->built() - 1);
    bench.counters["answer_kb"] = static_cast<double>(bytes) / 1000.0;
}

void BM_CallsWarm(benchmark::State& bench) { warm(bench, library()); }
BENCHMARK(BM_CallsWarm)->Unit(benchmark::kMillisecond);

// Target under 20 ms at 10,000 meetings (it took 100 to 140 ms).
void BM_CallsWarmTenThousand(benchmark::State& bench) { warm(bench, many()); }
BENCHMARK(BM_CallsWarmTenThousand)->Unit(benchmark::kMillisecond);

}  // namespace
