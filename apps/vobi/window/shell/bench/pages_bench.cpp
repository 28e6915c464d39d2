// The notes window at scale in the real window under Xvfb, each figure beside
// a bare DOM build of the same rows as its floor:
// - a change of one row of a list of 10,000 calls: the page's main thread
//   time from the list's answer to the next frame, measured by a message
//   loop that runs whenever the thread is free (the time it could not run is
//   the time the page answered no input); goal under 50 ms;
// - the window left alone beside a call being recorded, among 10,000 calls:
//   the processor time of the window and its web processes over 20 s of
//   wall time, as a share of one core, once the page has settled after
//   drawing the rows; goal under 3 %;
// - a long transcript scrolled to its end piece by piece; the goal for
//   50,000 turns is under 10 s, with the first and last pieces costing alike.
//   apps/vobi/window/shell/uitests/own-display.sh build/main/bench/vobi-window-ui-bench
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/processing_lock.hpp>
#include <vobi-core/records/time_text.hpp>
#include <vobi-window/calls_list.hpp>

#include "../../core/tests/views_fixture.hpp"
#include "../uitests/harness.hpp"

namespace {

using namespace vobi::window;
using Json = nlohmann::json;

constexpr double first_start = 1709651220;

// `count` finished calls a minute apart, and a call being recorded (the
// newest) when `recording`, held as a recording engine holds it: a call
// that says recording with no holder is shown as failed and polled no more.
std::optional<vobi::MeetingProcessingLock> add_calls(uitest::Harness& h, std::size_t count, bool recording) {
    for (std::size_t k = 0; k < count; ++k) {
        vobi::Meeting m = views_fixture::meeting({.id = fmt::format("c{:05}", k),
                                                  .start = first_start + 60.0 * static_cast<double>(k),
                                                  .seconds = 1800});
        m.event = fmt::format("Weekly sync number {}", k);
        (void)vobi::create_meeting(h.support(), m);
    }
    if (!recording) return std::nullopt;
    vobi::Meeting live = views_fixture::meeting({.id = "live", .status = vobi::MeetingStatus::recording,
                                                 .start = vobi::seconds_from_time(vobi::utc_now()) - 600});
    live.event = "Call being recorded";
    (void)vobi::create_meeting(h.support(), live);
    auto held = vobi::lock_meeting_for_processing(h.support(), live.id);
    if (!held) return std::nullopt;
    return std::move(*held);
}

// The caches the window program keeps between answers.
void keep_caches(uitest::Harness& h) {
    h.state().meetings = std::make_shared<vobi::MeetingSummaryCache>(h.support());
    h.state().calls_list = std::make_shared<CallsListCache>();
}

// A loop of messages that runs whenever the page's main thread is free; the
// gaps between its turns are the time the thread was taken.
constexpr const char* beats = R"JS(
    if (!window.__beats) {
      const channel = new MessageChannel();
      window.__beats = { on: false, times: [] };
      channel.port1.onmessage = () => {
        if (!window.__beats.on) return;
        window.__beats.times.push(performance.now());
        channel.port2.postMessage(0);
      };
      window.__startBeats = () => {
        window.__beats = { on: true, times: [performance.now()] };
        channel.port2.postMessage(0);
      };
      // [the longest gap, the sum of the gaps over a millisecond], in ms.
      window.__stopBeats = () => {
        window.__beats.on = false;
        const t = window.__beats.times;
        let longest = 0;
        let busy = 0;
        for (let i = 1; i < t.length; i += 1) {
          const gap = t[i] - t[i - 1];
          longest = Math.max(longest, gap);
          if (gap > 1) busy += gap;
        }
        return [longest, busy];
      };
    }
)JS";

constexpr const char* two_frames =
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));";

bool open_notes(benchmark::State& bench, uitest::Harness& h, const WindowPage& page) {
    if (!h.open_and_wait_for_fit(page)) {
        bench.SkipWithError("the notes window did not open");
        return false;
    }
    return true;
}

void BM_OneRowChangeOf10000(benchmark::State& bench) {
    if (!gtk_init_check(nullptr, nullptr)) {
        bench.SkipWithError("no display: run under uitests/own-display.sh");
        return;
    }
    const auto count = static_cast<std::size_t>(bench.range(0));
    uitest::Harness h(WindowTheme::none, {}, uitest::fake_timers);
    keep_caches(h);
    const auto live = add_calls(h, count, true);
    if (!live) {
        bench.SkipWithError("the recording call could not be held");
        return;
    }
    if (!open_notes(bench, h, WindowPage::notes("c00000"))) return;
    h.run_js("notes", uitest::script(fmt::format(R"JS(
        await waitFor(() => document.querySelectorAll('.call-row').length === {});
        {}
        return 0;
    )JS",
                                                 count + 1, beats)));
    double longest = 0;
    int round = 0;
    for (auto _ : bench) {
        const std::string id = fmt::format("c{:05}", (count / 2 + static_cast<std::size_t>(round) * 7) % count);
        const std::string title = fmt::format("Renamed call {}", round++);
        auto m = vobi::load_meeting(h.support(), id);
        m->event = title;
        (void)vobi::save_meeting(h.support(), *m);
        h.run_js("notes", "window.__startBeats(); return window.__advance(5000);");
        const Json took = Json::parse(h.run_js(
            "notes", uitest::script(fmt::format(R"JS(
            await waitFor(() => document.querySelector('.call-row[data-id="{}"] .call-title')?.textContent === '{}');
            {}
            return window.__stopBeats();
        )JS",
                                                id, title, two_frames))));
        longest = std::max(longest, took[0].get<double>());
        bench.SetIterationTime(took[1].get<double>() / 1000.0);
    }
    bench.counters["longest_block_ms"] = longest;
}
BENCHMARK(BM_OneRowChangeOf10000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The floor: the same rows built bare (the same elements and texts, no
// handlers) into a box that replaces the drawn one, laid out and drawn.
void BM_BareRebuildOfTheRows(benchmark::State& bench) {
    if (!gtk_init_check(nullptr, nullptr)) {
        bench.SkipWithError("no display: run under uitests/own-display.sh");
        return;
    }
    const auto count = static_cast<std::size_t>(bench.range(0));
    uitest::Harness h;
    keep_caches(h);
    const auto live = add_calls(h, count, true);
    if (!live) {
        bench.SkipWithError("the recording call could not be held");
        return;
    }
    if (!open_notes(bench, h, WindowPage::notes("c00000"))) return;
    h.run_js("notes", uitest::script(fmt::format(R"JS(
        await waitFor(() => document.querySelectorAll('.call-row').length === {});
        return 0;
    )JS",
                                                 count + 1)));
    for (auto _ : bench) {
        const double ms = std::stod(h.run_js("notes", uitest::script(fmt::format(R"JS(
            const drawn = document.querySelector('.call-rows');
            const rows = [...drawn.querySelectorAll('.call-row')].map((r) => [r.dataset.id, r.querySelector('.call-title').textContent,
              r.querySelector('.call-state')?.textContent ?? null, r.querySelector('.call-day').textContent,
              r.querySelector('.call-minutes').textContent]);
            const make = (tag, cls, text) => {{
              const n = document.createElement(tag);
              n.className = cls;
              if (text !== undefined) n.textContent = text;
              return n;
            }};
            const started = performance.now();
            const box = make('div', 'call-rows');
            for (const [id, title, mark, day, minutes] of rows) {{
              const b = make('button', 'call-row');
              b.dataset.id = id;
              const line = make('span', 'call-line');
              line.append(make('span', 'call-title ellipsis', title));
              if (mark !== null) line.append(make('span', 'call-state', mark));
              const meta = make('span', 'call-meta');
              meta.append(make('span', 'call-day ellipsis', day), make('span', 'call-minutes', minutes));
              b.append(line, meta);
              box.append(b);
            }}
            drawn.replaceWith(box);
            void box.offsetHeight;
            {}
            const took = performance.now() - started;
            box.replaceWith(drawn);
            return took;
        )JS",
                                                                                 two_frames))));
        bench.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(BM_BareRebuildOfTheRows)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Processor seconds of this process (the window program) and of the web
// processes it started.
struct Cpu {
    double window = 0;
    double web = 0;
};

Cpu cpu_now() {
    Cpu cpu;
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    cpu.window = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                 static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!in || !std::getline(in, stat)) continue;
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) fields.push_back(field);
        // After the name: state, ppid, ..., utime (12th), stime (13th).
        if (fields.size() < 13 || fields[1] != me) continue;
        cpu.web += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    }
    return cpu;
}

double core_pct(const Cpu& before, const Cpu& after, double seconds) {
    return (after.window - before.window + after.web - before.web) / seconds * 100;
}

// Once the rows are in, the web process still lays out and paints them for
// several seconds at a whole core. Waits, in slices of a second, until two
// slices in a row use under a twentieth of a core (a settled window uses
// less, beside a recording call too), at most `most` seconds; the seconds
// waited.
double settle(uitest::Harness& h, double most) {
    constexpr double slice = 1;
    constexpr double quiet_pct = 5;
    int quiet = 0;
    double waited = 0;
    while (quiet < 2 && waited < most) {
        const Cpu before = cpu_now();
        h.spin_until([] { return false; }, slice);
        waited += slice;
        quiet = core_pct(before, cpu_now(), slice) < quiet_pct ? quiet + 1 : 0;
    }
    return waited;
}

void idle(benchmark::State& bench, bool recording) {
    if (!gtk_init_check(nullptr, nullptr)) {
        bench.SkipWithError("no display: run under uitests/own-display.sh");
        return;
    }
    const auto count = static_cast<std::size_t>(bench.range(0));
    uitest::Harness h;
    keep_caches(h);
    const auto live = add_calls(h, count, recording);
    if (recording && !live) {
        bench.SkipWithError("the recording call could not be held");
        return;
    }
    const std::string shown = recording ? "live" : "c00000";
    if (!open_notes(bench, h, WindowPage::notes(shown))) return;
    h.run_js("notes", uitest::script(fmt::format(R"JS(
        await waitFor(() => document.querySelectorAll('.call-row').length === {}
          && document.querySelector('.call-page')?.dataset.id === '{}');
        return 0;
    )JS",
                                                 count + (recording ? 1 : 0), shown)));
    bench.counters["settled_s"] = settle(h, 120);
    constexpr double seconds = 20;
    for (auto _ : bench) {
        const Cpu before = cpu_now();
        h.spin_until([] { return false; }, seconds);
        const Cpu after = cpu_now();
        bench.counters["window_core_pct"] = (after.window - before.window) / seconds * 100;
        bench.counters["web_core_pct"] = (after.web - before.web) / seconds * 100;
        bench.counters["core_pct"] = core_pct(before, after, seconds);
    }
    bench.counters["calls_asked"] = static_cast<double>(h.count("notes:calls"));
}

void BM_IdleBesideARecordingCall(benchmark::State& bench) { idle(bench, true); }
BENCHMARK(BM_IdleBesideARecordingCall)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

// The floor: the same window with every call finished, which asks nothing.
void BM_IdleWithNothingRecorded(benchmark::State& bench) { idle(bench, false); }
BENCHMARK(BM_IdleWithNothingRecorded)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

void add_long_call(uitest::Harness& h, std::size_t count) {
    vobi::Meeting m = views_fixture::meeting({.id = "long", .seconds = 5.0 * static_cast<double>(count)});
    m.model = "fast";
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

// Scrolled to the end of what is built until every line is: the whole time,
// and the mean time of the first and of the last ten pieces.
void BM_TranscriptScrolledToItsEnd(benchmark::State& bench) {
    if (!gtk_init_check(nullptr, nullptr)) {
        bench.SkipWithError("no display: run under uitests/own-display.sh");
        return;
    }
    uitest::Harness h;
    add_long_call(h, static_cast<std::size_t>(bench.range(0)));
    if (!open_notes(bench, h, WindowPage::notes("long"))) return;
    for (auto _ : bench) {
        const Json took = Json::parse(h.run_js("notes", uitest::script(R"JS(
            await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'long');
            const main = document.getElementById('main');
            const t = document.querySelector('.transcript');
            const turns = Number(t.dataset.turns);
            const started = performance.now();
            t.open = true;
            await waitFor(() => t.querySelector('.line'));
            const pieces = [];
            let at = performance.now();
            while (Number(t.dataset.built) < turns) {
              const built = Number(t.dataset.built);
              main.scrollTop = main.scrollHeight;
              await waitFor(() => Number(t.dataset.built) > built);
              const now = performance.now();
              pieces.push(now - at);
              at = now;
            }
            main.scrollTop = main.scrollHeight;
            await new Promise((r) => requestAnimationFrame(() => r()));
            const total = performance.now() - started;
            const mean = (list) => list.reduce((a, b) => a + b, 0) / Math.max(1, list.length);
            return [total, mean(pieces.slice(0, 10)), mean(pieces.slice(-10)), t.querySelectorAll('.line').length];
        )JS")));
        bench.SetIterationTime(took[0].get<double>() / 1000.0);
        bench.counters["first_pieces_ms"] = took[1].get<double>();
        bench.counters["last_pieces_ms"] = took[2].get<double>();
        bench.counters["lines"] = took[3].get<double>();
    }
}
BENCHMARK(BM_TranscriptScrolledToItsEnd)->Arg(10000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The floor: the same lines built bare in one go (the same elements and
// texts, no handlers) in the transcript's place, laid out and drawn.
void BM_BareBuildOfTheTranscript(benchmark::State& bench) {
    if (!gtk_init_check(nullptr, nullptr)) {
        bench.SkipWithError("no display: run under uitests/own-display.sh");
        return;
    }
    const auto count = static_cast<std::size_t>(bench.range(0));
    uitest::Harness h;
    add_long_call(h, count);
    if (!open_notes(bench, h, WindowPage::notes("long"))) return;
    for (auto _ : bench) {
        const double ms = std::stod(h.run_js("notes", uitest::script(fmt::format(R"JS(
            await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'long');
            const t = document.querySelector('.transcript');
            const make = (tag, cls, text) => {{
              const n = document.createElement(tag);
              n.className = cls;
              if (text !== undefined) n.textContent = text;
              return n;
            }};
            const started = performance.now();
            const box = make('div', 'call-part transcript');
            for (let k = 0; k < {}; k += 1) {{
              const p = make('p', 'line');
              p.append(make('span', 'speaker colour-3', k % 3 === 0 ? 'Me' : `Speaker ${{k % 3}}`),
                make('span', 'clock', '0:00'), make('span', 'said', `Turn ${{k}} of the long call, about the budget.`));
              box.append(p);
            }}
            t.replaceWith(box);
            void box.offsetHeight;
            {}
            const took = performance.now() - started;
            box.replaceWith(t);
            return took;
        )JS",
                                                                                 count, two_frames))));
        bench.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(BM_BareBuildOfTheTranscript)->Arg(10000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
