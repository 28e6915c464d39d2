// The sync store at the size of a first exchange with a peer that holds
// years of calls: 100,000 incoming rows (4,000 meetings of 25 cells, from
// two origins) applied in batches as they arrive, and the same rows
// exported for a peer that has none of them.
//
//   BM_ApplyIncomingRows    sync_apply_incoming, batch after batch, into a new store
//   BM_PlainSqliteInsert    the reference: the same rows into the same table
//                           by a plain loop of one prepared INSERT, one
//                           transaction per batch, values already as text
//   BM_ExportRowsForPeer    sync_rows_for_peer with an empty vector, and the
//                           rows written as the session's JSON
//   BM_OneRowApplyBesideHeldBackRows
//                           sync_apply_incoming of one row while 200,000 rows
//                           from a peer whose clock runs a day ahead wait in
//                           quarantine (goal: under 5 ms an apply)
//
// Each reports rows per second and the peak resident memory.

#include <sys/resource.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>

#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_row_table.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace {

using namespace vobi::sync;
using nlohmann::json;

constexpr std::size_t row_count = 100'000;
constexpr std::size_t cells_per_meeting = 25;
// Rows per apply: what one envelope of a session carries at most.
constexpr std::size_t batch_rows = 1000;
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

// Meeting cells as the recorder makes them: texts, numbers, voice fields,
// notes versions with a small object, a take naming a blob.
std::vector<Row> incoming_rows() {
    std::vector<Row> rows;
    rows.reserve(row_count);
    std::uint64_t seq[2] = {0, 0};
    for (std::size_t k = 0; rows.size() < row_count; ++k) {
        const std::string id = std::to_string(1'690'000'000 + k) + "-" + std::to_string(10'000'000 + k);
        const int origin = static_cast<int>(k % 2);
        for (std::size_t c = 0; c < cells_per_meeting && rows.size() < row_count; ++c) {
            Row r;
            r.id = RowId{"meeting", id, "", ""};
            if (c == 0) {
                r.id.field = "title";
                r.value = "Weekly sync on the release plan " + std::to_string(k);
            } else if (c == 1) {
                r.id.field = "startedAt";
                r.value = "2024-05-01T09:30:00Z";
            } else if (c < 8) {
                r.id.field = "voice/Speaker " + std::to_string(c) + "/name";
                r.value = "Ann Example";
            } else if (c < 14) {
                r.id.field = "notes/versions";
                r.id.key = "v" + std::to_string(c);
                r.value = json{{"id", r.id.key}, {"rank", 2}, {"made_at", 1.7e9}, {"by", "someone"}};
            } else {
                r.id.field = "field" + std::to_string(c);
                r.value = static_cast<std::int64_t>(c * k);
            }
            r.ty = row_type_of(r.id.kind, r.id.field);
            r.stamp = Stamp{1'690'000'000'000 + k * 1000 + c, 0, device(static_cast<std::uint8_t>(2 + origin))};
            r.seq = ++seq[origin];
            rows.push_back(std::move(r));
        }
    }
    return rows;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> all = incoming_rows();
    return all;
}

SyncStore open_store(const std::filesystem::path& path) {
    auto store = sync_store_open_at(path, device(1));
    if (!store) throw std::runtime_error(store.error().message());
    return std::move(*store);
}

void apply_all(SyncStore& store) {
    const std::vector<Row>& all = rows();
    for (std::size_t at = 0; at < all.size(); at += batch_rows) {
        const std::size_t n = std::min(batch_rows, all.size() - at);
        auto outcome = sync_apply_incoming(store, std::span(all).subspan(at, n), now_s);
        if (!outcome || outcome->applied.size() != n) throw std::runtime_error("apply failed");
    }
}

void BM_ApplyIncomingRows(benchmark::State& state) {
    rows();
    for (auto _ : state) {
        state.PauseTiming();
        testkit::TempDir dir;
        SyncStore store = open_store(sync_store_path(dir.path()));
        state.ResumeTiming();
        apply_all(store);
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(row_count), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ApplyIncomingRows)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainSqliteInsert(benchmark::State& state) {
    // The values as the store writes them, made before the clock starts.
    struct Prepared {
        std::string value;
        std::string device;
    };
    std::vector<Prepared> texts;
    for (const Row& r : rows()) {
        texts.push_back(
            {compact_json_text(r.value), std::string(reinterpret_cast<const char*>(r.stamp.device.data()), 32)});
    }
    for (auto _ : state) {
        state.PauseTiming();
        testkit::TempDir dir;
        SyncStore store = open_store(sync_store_path(dir.path()));
        auto st = store.db.prepare(
            "INSERT OR REPLACE INTO rows (kind, object, field, key, ty, value, ms, counter, device, seq, prev) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        if (!st) throw std::runtime_error(st.error().message);
        state.ResumeTiming();
        const std::vector<Row>& all = rows();
        for (std::size_t at = 0; at < all.size(); at += batch_rows) {
            if (!store.db.exec("BEGIN IMMEDIATE")) throw std::runtime_error("begin");
            for (std::size_t k = at; k < std::min(at + batch_rows, all.size()); ++k) {
                const Row& r = all[k];
                const std::span<const std::byte> dev(reinterpret_cast<const std::byte*>(texts[k].device.data()), 32);
                auto bound = st->bind_all(r.id.kind, r.id.object, r.id.field, r.id.key, static_cast<std::int64_t>(r.ty),
                                          texts[k].value, static_cast<std::int64_t>(r.stamp.ms),
                                          static_cast<std::int64_t>(r.stamp.counter), dev,
                                          static_cast<std::int64_t>(r.seq), nullptr);
                if (!bound || !st->run()) throw std::runtime_error("insert");
                st->reset();
            }
            if (!store.db.exec("COMMIT")) throw std::runtime_error("commit");
        }
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(row_count), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_PlainSqliteInsert)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ExportRowsForPeer(benchmark::State& state) {
    testkit::TempDir dir;
    SyncStore store = open_store(sync_store_path(dir.path()));
    apply_all(store);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = sync_rows_for_peer(store, {});
        if (!out) throw std::runtime_error(out.error().message());
        if (out->rows.size() != row_count) throw std::runtime_error("exported " + std::to_string(out->rows.size()));
        std::string text;
        for (const Row& r : out->rows) write_sync_row(text, r);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(row_count), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["json_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ExportRowsForPeer)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OneRowApplyBesideHeldBackRows(benchmark::State& state) {
    constexpr std::size_t held_back = 200'000;
    testkit::TempDir dir;
    SyncStore store = open_store(sync_store_path(dir.path()));
    // A day ahead of the wall clock: every one of them waits.
    const std::uint64_t ahead_ms = static_cast<std::uint64_t>(now_s * 1000) + 86'400'000;
    std::vector<Row> batch;
    for (std::size_t k = 0; k < held_back; ++k) {
        Row r;
        r.id =
            RowId{"meeting", std::to_string(1'690'000'000 + k / 20) + "-ahead", "field" + std::to_string(k % 20), ""};
        r.ty = RowType::register_;
        r.value = "written on a clock that runs ahead";
        r.stamp = Stamp{ahead_ms + k, 0, device(9)};
        r.seq = k + 1;
        batch.push_back(std::move(r));
        if (batch.size() == batch_rows || k + 1 == held_back) {
            auto outcome = sync_apply_incoming(store, batch, now_s);
            if (!outcome || outcome->quarantined.size() != batch.size()) throw std::runtime_error("hold back failed");
            batch.clear();
        }
    }
    std::uint64_t seq = 0;
    for (auto _ : state) {
        ++seq;
        Row r;
        r.id = RowId{"meeting", "1700000000-now", "field" + std::to_string(seq), ""};
        r.ty = RowType::register_;
        r.value = "one more";
        r.stamp = Stamp{static_cast<std::uint64_t>(now_s * 1000) + seq, 0, device(3)};
        r.seq = seq;
        auto outcome = sync_apply_incoming(store, std::span(&r, 1), now_s + static_cast<double>(seq) / 1000.0);
        if (!outcome || outcome->applied.size() != 1) throw std::runtime_error("apply failed");
    }
    state.counters["held_back"] = static_cast<double>(held_back);
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_OneRowApplyBesideHeldBackRows)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
