// The call page of a long call in the real window under Xvfb: how long its
// transcript takes to unfold, at 5,000 and 50,000 turns. Timed in the page from the change to the next frame drawn; the
// target is the same time at either length, under 200 ms (the whole list
// built at once took 1.6 s at 5,000 turns and 27 s at 50,000).
//   apps/vobi/window/shell/uitests/own-display.sh build/main/bench/vobi-window-ui-bench
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/time_text.hpp>

#include "../../core/tests/views_fixture.hpp"
#include "../uitests/harness.hpp"

namespace {

using namespace vobi::window;

void add_long_call(uitest::Harness& h, std::size_t count) {
    vobi::Meeting m;
    m.id = "long";
    m.app = "Zoom";
    m.status = vobi::MeetingStatus::ready;
    m.model = "fast";
    m.started_at = vobi::time_from_seconds(1709651220);
    m.ended_at = vobi::time_from_seconds(1709651220 + 5.0 * static_cast<double>(count));
    std::vector<vobi::Turn> turns;
    for (std::size_t k = 0; k < count; ++k) {
        turns.push_back(views_fixture::turn(k % 3 == 0 ? "Me" : fmt::format("Speaker {}", k % 3),
                                              5.0 * static_cast<double>(k),
                                              fmt::format("Turn {} of the long call, about the budget.", k), 3));
    }
    m.turns = std::move(turns);
    m.notes = vobi::Notes{.summary = {"A long call"}, .title = "All-day workshop"};
    (void)vobi::create_meeting(h.support(), m);
}

// Milliseconds from the unfolding to the next frame, as the page measures.
double unfold_ms(uitest::Harness& h) {
    const std::string text = h.run_js("notes", uitest::script(R"JS(
        await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'long');
        const t = document.querySelector('.transcript');
        t.open = false;
        await new Promise((r) => requestAnimationFrame(() => r()));
        const started = performance.now();
        t.open = true;
        await waitFor(() => t.querySelector('.line'));
        await new Promise((r) => requestAnimationFrame(() => r()));
        return performance.now() - started;
    )JS"));
    return std::stod(text);
}

void BM_UnfoldTranscript(benchmark::State& bench) {
    if (!gtk_init_check(nullptr, nullptr)) {
        bench.SkipWithError("no display: run under uitests/own-display.sh");
        return;
    }
    uitest::Harness h;
    add_long_call(h, static_cast<std::size_t>(bench.range(0)));
    if (!h.open_and_wait_for_fit(WindowPage::notes("long"))) {
        bench.SkipWithError("the notes window did not open");
        return;
    }
    for (auto _ : bench) bench.SetIterationTime(unfold_ms(h) / 1000.0);
    bench.counters["lines_built"] = std::stod(
        h.run_js("notes", "return document.querySelectorAll('.transcript .line').length;"));
}
BENCHMARK(BM_UnfoldTranscript)->Arg(5000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
