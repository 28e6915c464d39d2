// `vobi-app --process` over a one-hour two-track meeting with the generated
// models: the wall time of each stage (the meeting's `timings` after the
// run), the whole run, and the child's peak resident memory.
//
// The hour is synthesized once into a cache folder beside this program:
// one minute of two voices over tones on the others track and the user's
// phrases on the microphone, with scripted words, repeated sixty times.
#include "../tests/processing/processing_fixture.hpp"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace proctest;

constexpr int kMinutes = 60;
constexpr double kBlock = 60.0;  // seconds; a whole number of encoder frames
// Part of the cached files' names: change it when the minute changes.
constexpr std::string_view kCacheVersion = "2";

struct Minute {
    Track mic;
    Track others;
};

Minute one_minute() {
    Minute m;
    m.others = silence(kBlock);
    m.mic = silence(kBlock);
    std::vector<SpokenWord> others_words;
    std::vector<SpokenWord> mic_words;
    const auto append = [](std::vector<SpokenWord>& into, const std::vector<SpokenWord>& words) {
        into.insert(into.end(), words.begin(), words.end());
    };
    // First voice from 1 to 26 s, second from 31 to 56 s, the user between.
    mix(m.others, tone(25.0, kLowVoiceHz, 0.3f), 1.0);
    mix(m.others, tone(25.0, kHighVoiceHz, 0.3f), 31.0);
    for (int i = 0; i < 5; ++i) {
        const double at = 5.0 * i;
        mix(m.others, speech("hello world, the cats is here", Voice::low, 0.3f), 1.0 + at);
        mix(m.others, speech("the cat is here, hello world", Voice::high, 0.3f), 31.0 + at);
        append(others_words, words_between(1.5 + at, 5.0 + at, "hello world the cats is here"));
        append(others_words, words_between(31.5 + at, 35.0 + at, "the cat is here hello world"));
    }
    for (const double at : {27.0, 57.0}) {
        mix(m.mic, speech("a cat is here", Voice::plain, 0.5f), at);
        append(mic_words, words_between(at + 0.3, at + 2.5, "a cat is here"));
    }
    const auto samples = static_cast<std::size_t>(kBlock * kRate);
    m.others.resize(samples, 0.0f);
    m.mic.resize(samples, 0.0f);
    mark_words(m.others, others_words);
    mark_words(m.mic, mic_words);
    return m;
}

fs::path cache_folder() { return fs::read_symlink("/proc/self/exe").parent_path() / "cache"; }

void write_hour(const fs::path& file, const Track& minute) {
    const std::string block = pcm_bytes(minute);
    std::string bytes;
    bytes.reserve(block.size() * kMinutes);
    for (int i = 0; i < kMinutes; ++i) bytes += block;
    const fs::path temp = file.string() + ".tmp";
    testkit::write_file(temp, bytes);
    fs::rename(temp, file);
}

// mic.pcm and others.pcm of the hour, made on the first run.
std::pair<fs::path, fs::path> hour_tracks() {
    const fs::path dir = cache_folder();
    const std::string stem = "process-hour-" + std::string(kCacheVersion);
    const fs::path mic = dir / (stem + "-mic.pcm");
    const fs::path others = dir / (stem + "-others.pcm");
    if (!fs::exists(mic) || !fs::exists(others)) {
        fs::create_directories(dir);
        const Minute m = one_minute();
        write_hour(mic, m.mic);
        write_hour(others, m.others);
    }
    return {mic, others};
}

struct ChildRun {
    int status = -1;
    double seconds = 0;
    long peak_kib = 0;
    std::string err;
};

// posix_spawn and wait4, for the child's own resource use.
ChildRun spawn_process(const Installation& inst, const std::string& id) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [k, v] : inst.env()) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> env_texts;
    for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& t : env_texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{app_path().string(), "--process", id};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const fs::path err_file = inst.root() / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildRun run;
    pid_t pid = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.err = std::string("posix_spawn: ") + std::strerror(spawned);
        return run;
    }
    int wstatus = 0;
    struct rusage usage {};
    while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.peak_kib = usage.ru_maxrss;
    run.err = testkit::read_file(err_file);
    return run;
}

void BM_ProcessOneHourMeeting(benchmark::State& state) {
    const auto [mic, others] = hour_tracks();
    for (auto _ : state) {
        state.PauseTiming();
        InstallOptions setup;
        setup.memory = true;
        Installation inst(setup);
        MeetingFiles files;
        files.seconds = kMinutes * kBlock;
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
        state.counters["x_real_time"] = kMinutes * kBlock / run.seconds;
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
