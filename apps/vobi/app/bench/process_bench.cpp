// `vobi-app --process` over a one-hour two-track meeting with the generated
// models: the wall time of each stage (the meeting's `timings` after the
// run), the whole run, and the child's peak resident memory.
//
// The hour is synthesized once into a cache folder beside this program:
// one minute of two voices over tones on the others track and the user's
// phrases on the microphone, with scripted words, repeated sixty times.
#include "hour_meeting.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace proctest;

constexpr int kMinutes = 60;

void BM_ProcessOneHourMeeting(benchmark::State& state) {
    const auto [mic, others] = meeting_tracks(kMinutes, true);
    for (auto _ : state) {
        state.PauseTiming();
        InstallOptions setup;
        setup.memory = true;
        Installation inst(setup);
        MeetingFiles files;
        files.seconds = kMinutes * kMinuteSeconds;
        files.mic_file = mic;
        files.others_file = others;
        const std::string id = inst.add_meeting(files);
        state.ResumeTiming();
        const ChildRun run = spawn_process(inst, id);
        state.PauseTiming();
        if (run.status != 0) {
            state.SkipWithError(("vobi-app --process failed: " + run.err).c_str());
            break;
        }
        const auto meeting = inst.meeting(id);
        if (!meeting || !meeting->timings) {
            state.SkipWithError("the processed meeting has no timings");
            break;
        }
        // The stages' seconds; the assembly's counters, kept in the same
        // map, are left out.
        for (const char* stage : {"words", "nemotron", "vbx", "diarizer_vbx_only", "notes", "total"}) {
            if (const auto it = meeting->timings->find(stage); it != meeting->timings->end())
                state.counters[stage] = it->second;
        }
        state.counters["wall_s"] = run.seconds;
        state.counters["x_real_time"] = kMinutes * kMinuteSeconds / run.seconds;
        state.counters["peak_rss_MiB"] = static_cast<double>(run.peak_kib) / 1024.0;
        std::size_t words = 0;
        for (const auto& turn : meeting->turns.value_or(std::vector<vobi::Turn>{}))
            words += vobi::count_words(turn.text);
        state.counters["turn_words"] = static_cast<double>(words);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ProcessOneHourMeeting)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
