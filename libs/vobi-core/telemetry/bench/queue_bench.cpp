// The cost of recording usage events, which happens on the tray's thread:
// queuing 10,000 events with batches taken and settled as the diagnostics
// thread would, and the worst case of a queue full at 500 rows (a long time
// offline). Wall time counts, disk included.

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>

#include "vobi-core/telemetry/queue.hpp"

namespace {

constexpr double may1 = 1714555800.0;  // 2024-05-01T09:30:00Z

const vobi::UsageContext consenting{
    .platform = "linux",
    .application_id = "app.vobi.Vobi",
    .app_version = "0.2.5",
    .os_version = "6.8.0",
    .sharing = vobi::Sharing::on,
};

vobi::UsageEvent event_number(std::size_t n) {
    return vobi::RecordingSaved{.source = n % 2 == 0 ? "call" : "import", .seconds = static_cast<double>(n % 7200)};
}

// 10,000 events; whenever a batch is due it is taken and acknowledged, so the
// queue stays as short as it is in use.
void BM_QueueTenThousandEvents(benchmark::State& state) {
    constexpr std::size_t events = 10000;
    for (auto _ : state) {
        state.PauseTiming();
        testkit::TempDir dir;
        state.ResumeTiming();
        std::size_t sent = 0;
        for (std::size_t k = 0; k < events; ++k) {
            const double now = may1 + static_cast<double>(k);
            if (!vobi::telemetry_enqueue(dir.path(), event_number(k), consenting, now)) state.SkipWithError("enqueue");
            auto plan = vobi::telemetry_take_batch(dir.path(), consenting, vobi::TakeMode::when_due, now);
            if (plan && std::holds_alternative<vobi::Batch>(*plan)) {
                const auto& batch = std::get<vobi::Batch>(*plan);
                sent += batch.count;
                if (!vobi::telemetry_acknowledge(dir.path(), batch, 204, now)) state.SkipWithError("acknowledge");
            }
        }
        benchmark::DoNotOptimize(sent);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events));
}
BENCHMARK(BM_QueueTenThousandEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// One event into a queue held at its 500-row limit.
void BM_EnqueueIntoFullQueue(benchmark::State& state) {
    testkit::TempDir dir;
    for (std::size_t k = 0; k < 500; ++k) {
        if (!vobi::telemetry_enqueue(dir.path(), event_number(k), consenting, may1)) state.SkipWithError("fill");
    }
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vobi::telemetry_enqueue(dir.path(), event_number(k++), consenting, may1));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueIntoFullQueue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Taking batches of 50 out of a full queue (and settling each).
void BM_TakeBatchesOfFullQueue(benchmark::State& state) {
    testkit::TempDir dir;
    double now = may1;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t k = 0; k < 500; ++k) {
            if (!vobi::telemetry_enqueue(dir.path(), event_number(k), consenting, now)) state.SkipWithError("fill");
        }
        state.ResumeTiming();
        for (;;) {
            auto plan = vobi::telemetry_take_batch(dir.path(), consenting, vobi::TakeMode::now, now);
            if (!plan || !std::holds_alternative<vobi::Batch>(*plan)) break;
            if (!vobi::telemetry_acknowledge(dir.path(), std::get<vobi::Batch>(*plan), 204, now)) break;
        }
        now += 1;
    }
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_TakeBatchesOfFullQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves of every operation on a full queue: reading its text and
// writing it.
void BM_FullQueueText(benchmark::State& state) {
    testkit::TempDir dir;
    for (std::size_t k = 0; k < 500; ++k) {
        if (!vobi::telemetry_enqueue(dir.path(), event_number(k), consenting, may1)) state.SkipWithError("fill");
    }
    const vobi::TelemetryQueue queue = vobi::read_telemetry_queue(dir.path());
    const std::string text = vobi::telemetry_queue_text(queue);
    const bool reading = state.range(0) == 0;
    for (auto _ : state) {
        if (reading)
            benchmark::DoNotOptimize(vobi::parse_telemetry_queue(text));
        else
            benchmark::DoNotOptimize(vobi::telemetry_queue_text(queue));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.SetLabel(reading ? "read" : "write");
}
BENCHMARK(BM_FullQueueText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
