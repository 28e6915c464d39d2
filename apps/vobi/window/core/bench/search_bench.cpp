// A search typed into the notes page over years of calls: 10,000 finished
// meetings on disk, each with notes and 24 turns of talk drawn from a
// vocabulary of a few thousand words, all in the index. Each keystroke runs
// the command `search` whole as the window runs it (the kept connection
// searched while the sync with the folders runs behind every 5 s, the
// passages found, ranked and shaped, the calls' titles read); the
// per-keystroke times are reported as p50 and p99 over several typed texts.
// BM_TypedSearchOf and BM_BareStatement set the command beside the ranking
// statement alone, for a whole word and for one letter.

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <kit-sql/sqlite.hpp>
#include <vobi-core/memory/memory_index.hpp>
#include <testkit/testkit.hpp>
#include <vobi-core/records/json_write.hpp>
#include <vobi-core/records/meeting_store.hpp>

#include "vobi-window/memory_access.hpp"
#include "vobi-window/memory_search.hpp"
#include "vobi-window/people_views.hpp"
#include "vobi-window/state.hpp"

namespace {

using namespace vobi::window;

constexpr int meeting_count = 10000;
constexpr int turns_per_meeting = 24;
constexpr int vocabulary_size = 4000;

std::vector<std::string> vocabulary() {
    // Made-up words of 3 to 9 letters, plus the words the typed texts use.
    std::mt19937 rng(7);
    std::vector<std::string> words;
    const std::string letters = "abcdefghijklmnoprstuvw";
    for (int k = 0; k < vocabulary_size; ++k) {
        std::string w;
        const int length = 3 + static_cast<int>(rng() % 7);
        for (int c = 0; c < length; ++c) w += letters[rng() % letters.size()];
        words.push_back(std::move(w));
    }
    for (const char* w : {"budget", "review", "the", "launch", "customer", "quarterly", "numbers", "plan"})
        words.emplace_back(w);
    return words;
}

struct Library {
    testkit::TempDir dir;
    Vobi state;

    Library() {
        state.support = dir.path();
        state.words = kit::words::load_words(kit::words::kProductSet, "en");
        // As the window holds it: the index connection kept, the sync with
        // the folders behind the keystrokes.
        state.search_sync = std::make_shared<SearchSync>();
        const std::vector<std::string> words = vocabulary();
        std::mt19937 rng(11);
        // Common words far more often than rare ones, as in speech.
        std::discrete_distribution<std::size_t> pick = [&] {
            std::vector<double> weights;
            for (std::size_t k = 0; k < words.size(); ++k) weights.push_back(1.0 / static_cast<double>(k % 500 + 1));
            return std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
        }();
        const auto sentence = [&](int length) {
            std::string s;
            for (int k = 0; k < length; ++k) s += (k == 0 ? "" : " ") + words[pick(rng)];
            return s + ".";
        };
        for (int m = 0; m < meeting_count; ++m) {
            char id[16];
            std::snprintf(id, sizeof id, "%05d-m", m);
            nlohmann::json turns = nlohmann::json::array();
            for (int t = 0; t < turns_per_meeting; ++t)
                turns.push_back({{"start", t * 20.0}, {"end", t * 20.0 + 18}, {"speaker", "Speaker 1"},
                                 {"text", sentence(12 + static_cast<int>(rng() % 20))}});
            const nlohmann::json notes = {{"title", sentence(4)},
                                          {"summary", {sentence(10), sentence(10)}},
                                          {"decisions", nlohmann::json::array()},
                                          {"actions", nlohmann::json::array()},
                                          {"sections", nlohmann::json::array()}};
            const nlohmann::json meeting = {{"id", id},          {"app", "Talk"},
                                            {"startedAt", "2024-06-03T14:05:00Z"},
                                            {"endedAt", "2024-06-03T14:45:00Z"},
                                            {"status", "ready"}, {"notes", notes},
                                            {"turns", turns}};
            std::filesystem::create_directories(dir / "Meetings" / id);
            testkit::write_file(dir / "Meetings" / id / "meeting.json", vobi::json::sorted_pretty_text(meeting));
        }
        // The first search asks for the sync that indexes every meeting (and
        // reads their records behind), as a window open for a while has.
        if (!build_search_view(state, "budget")) throw std::runtime_error("search bench: the index did not open");
        if (!state.search_sync->wait_for_sync(state.search_sync->asked(), std::chrono::minutes(10)))
            throw std::runtime_error("search bench: the index was not built");
    }
};

Library& library() {
    static Library lib;
    return lib;
}

// Every prefix of each text, as the field holds it after each keystroke.
std::vector<std::string> keystrokes() {
    std::vector<std::string> typed;
    for (const std::string text : {"budget review", "the quarterly numbers", "launch plan", "customer"})
        for (std::size_t k = 1; k <= text.size(); ++k) typed.push_back(text.substr(0, k));
    return typed;
}

void BM_TypedSearch(benchmark::State& state) {
    Library& lib = library();
    const std::vector<std::string> typed = keystrokes();
    std::vector<double> micros;
    std::size_t k = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto view = build_search_view(lib.state, typed[k++ % typed.size()]);
        benchmark::DoNotOptimize(view);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(micros);
    const auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
    state.counters["p50_ms"] = at(0.50) / 1000.0;
    state.counters["p99_ms"] = at(0.99) / 1000.0;
}
BENCHMARK(BM_TypedSearch)->Unit(benchmark::kMillisecond)->Iterations(400);

// The texts the two benchmarks below compare: a whole word, and one letter
// that begins most of the words said.
constexpr const char* compared_texts[] = {"budget", "b"};

// The command `search` whole for one text, again and again.
void BM_TypedSearchOf(benchmark::State& state) {
    Library& lib = library();
    const char* text = compared_texts[state.range(0)];
    for (auto _ : state) {
        auto view = build_search_view(lib.state, text);
        if (!view) state.SkipWithError(view.error().c_str());
        benchmark::DoNotOptimize(view);
    }
    state.SetLabel(text);
}
BENCHMARK(BM_TypedSearchOf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

// The ranking statement alone on the same index, as SQLite runs it: every
// match ranked by BM25, the best 80 rows read, nothing shaped.
void BM_BareStatement(benchmark::State& state) {
    Library& lib = library();
    auto db = kit::sql::Database::open(vobi::memory_index_path(lib.state.support));
    if (!db) {
        state.SkipWithError(db.error().message.c_str());
        return;
    }
    const char* text = compared_texts[state.range(0)];
    const std::string query = vobi::memory_fts_query(text).value_or("");
    for (auto _ : state) {
        auto st = db->prepare_cached(
            "SELECT passages.meeting, passages.at, passages.kind, highlight(passages, 0, char(1), char(2))\n"
            "                 FROM passages JOIN meetings ON meetings.id = passages.meeting\n"
            "                 WHERE passages MATCH ? AND meetings.left_out = 0 ORDER BY bm25(passages) LIMIT ?");
        std::size_t rows = 0;
        if (!st || !st->bind_all(query, std::int64_t{80}) ||
            !kit::sql::for_each_row(*st, [&](const kit::sql::Statement&) { ++rows; }))
            state.SkipWithError("the statement failed");
        benchmark::DoNotOptimize(rows);
    }
    state.SetLabel(text);
}
BENCHMARK(BM_BareStatement)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

// The same keystrokes against an open index: the passages found, marked and
// shaped, without opening the index or reading the calls' titles.
void BM_TypedIndexSearch(benchmark::State& state) {
    Library& lib = library();
    auto index = memory_index_open_or_reset(lib.state.support);
    const std::vector<std::string> typed = keystrokes();
    std::size_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(memory_index_search(*index, typed[k++ % typed.size()], 80));
}
BENCHMARK(BM_TypedIndexSearch)->Unit(benchmark::kMillisecond);

// Only the index's own search, as the memory library's benchmark runs it.
void BM_TypedPassages(benchmark::State& state) {
    Library& lib = library();
    auto index = memory_index_open_or_reset(lib.state.support);
    const std::vector<std::string> typed = keystrokes();
    std::size_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(vobi::search_passages(*index, typed[k++ % typed.size()], 80));
}
BENCHMARK(BM_TypedPassages)->Unit(benchmark::kMillisecond);
