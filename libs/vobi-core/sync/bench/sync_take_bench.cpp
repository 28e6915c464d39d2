// The pieces of writing back a long call's meeting that arrived, on a take
// of 330,000 turns (about 46 MB, as in the session benchmark of the LAN
// library), each reported in MB of take per second:
//
//   BM_TakeHash              SHA-256 of the take's bytes, as checked when the
//                            blob arrives (meeting.json's mark hashes its
//                            written text, which is about a third longer)
//   BM_MeetingFileFromTake   the take's text read and meeting.json's text
//                            built from it with the meeting's rows

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_meeting_files.hpp"
#include "vobi-core/sync/sync_take.hpp"

namespace {

using namespace vobi::sync;
using nlohmann::json;

constexpr std::size_t turn_count = 330'000;

const std::string& take_text() {
    static const std::string text = [] {
        json turns = json::array();
        for (std::size_t k = 0; k < turn_count; ++k) {
            turns.push_back(json{{"speaker", k % 2 == 0 ? "Me" : "Speaker 1"},
                                 {"start", static_cast<double>(k) * 2.0},
                                 {"end", static_cast<double>(k) * 2.0 + 1.5},
                                 {"text", "and so we went through the plan for the next release, item by item, once " +
                                              std::to_string(k)}});
        }
        return take_to_json_text(
            Take{.turns = std::move(turns), .labels = std::vector<std::string>{"Me", "Speaker 1"}});
    }();
    return text;
}

Row cell(std::string field, json value, RowType ty = RowType::register_) {
    return Row{.id = {.kind = "meeting", .object = "1700000000-0000001", .field = std::move(field), .key = ""},
               .ty = ty,
               .value = std::move(value),
               .stamp = {.ms = 1, .device = {}}};
}

void BM_TakeHash(benchmark::State& state) {
    const std::string& text = take_text();
    for (auto _ : state) benchmark::DoNotOptimize(blob_hash_hex(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TakeHash)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeetingFileFromTake(benchmark::State& state) {
    const std::string& text = take_text();
    const std::optional<std::string> take = text;
    const std::vector<Row> rows{cell("app", "Zoom"), cell("status", "ready"), cell("startedAt", "2024-05-01T09:30:00Z"),
                                cell("scratchpad", "notes"), cell("take", take_blob_hash(text), RowType::blob)};
    std::size_t written = 0;
    for (auto _ : state) {
        auto built = build_meeting_files("1700000000-0000001", rows, take, std::nullopt, {}, true);
        if (!built) state.SkipWithError("no meeting");
        written = built ? built->text.size() : 0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["meeting_json_mb"] = static_cast<double>(written) / 1e6;
}
BENCHMARK(BM_MeetingFileFromTake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
