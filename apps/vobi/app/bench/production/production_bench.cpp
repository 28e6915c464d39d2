// What a user's hour costs: `vobi-app --process` over a one-hour two-track
// meeting with models of production size and random weights
// (scripts/testmodels/make_production_models.py), on VOBI_BENCH_THREADS
// threads and as many CPUs. The child is vobi-app-timed, the same program
// with the runtime clock (runtime_clock.cpp), which tells the time inside
// ONNX Runtime and llama.cpp calls from the time in our code around them.
//
// Printed after the run:
//   - per stage (the meeting's timings): wall time, times real time, the
//     time inside runtime calls, the rest (our code) and its share;
//   - peak resident memory and the most threads, whole and per stage
//     (sampled from /proc while it runs);
//   - the notes stage's prompt and generated tokens per second, beside
//     llama-bench on the same file and threads at the same prompt length and
//     context depth;
//   - whether a 16 GB laptop holds the stages as the pipeline loads them;
//   - the words stage beside the least time the encoder's int8
//     multiply-adds take at the rate of the runtime's integer kernel on the
//     encoder's own shape and threads (timed here, on the same CPUs).
//
// Flags after Google Benchmark's: --models=<folder> (default the one
// `make bench-production` fills), --minutes=<n> (60).
#include "../hour_meeting.hpp"

#include <kit-asr/onnx.hpp>
#include <kit-diar/graph_cut.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sched.h>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace proctest;
using nlohmann::json;

constexpr int kThreads = VOBI_BENCH_THREADS;
constexpr double kLaptopGiB = 16.0;
// What a laptop's system and desktop keep for themselves while a meeting is
// processed in the background (a browser and a call application included).
constexpr double kDesktopGiB = 5.0;
constexpr int kGeneratedTokens = 64;  // llama-bench's generation test at depth

struct Options {
    fs::path models = VOBI_BENCH_MODELS_DIR;
    int minutes = 60;
};
Options options;

// The machine's load average over the last minute: the figures are only as
// quiet as the machine was.
double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- What the child reports ------------------------------------------------------

struct MemorySample {
    double at = 0;
    double rss_mib = 0;
    double file_mib = 0;  // of it, mapped files (the notes model)
    int threads = 0;
};

int thread_count(int pid) {
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// Resident memory of a running process from /proc.
std::optional<MemorySample> sample_memory(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return std::nullopt;
    MemorySample s{now_seconds()};
    // Lines such as "VmRSS:\t  123456 kB".
    const auto kib_after = [](const std::string& line, std::string_view key) {
        return std::strtod(line.c_str() + key.size(), nullptr);
    };
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) s.rss_mib = kib_after(line, "VmRSS:") / 1024.0;
        if (line.starts_with("RssFile:")) s.file_mib = kib_after(line, "RssFile:") / 1024.0;
    }
    s.threads = thread_count(pid);
    return s;
}

// The runtime time of one stage, and when its runtime calls began and ended.
struct RuntimeTime {
    double seconds = 0;
    double first = 0;
    double last = 0;

    void add(const json& tally) {
        if (tally.value("calls", 0) == 0) return;
        seconds += tally.value("seconds", 0.0);
        const double f = tally.value("first", 0.0);
        const double l = tally.value("last", 0.0);
        first = first == 0 ? f : std::min(first, f);
        last = std::max(last, l);
    }
};

bool starts_with_any(const std::string& file, std::initializer_list<std::string_view> stems) {
    return std::ranges::any_of(stems, [&](std::string_view stem) { return file.starts_with(stem); });
}

struct Stage {
    std::string name;
    std::string timing;  // key of the meeting's timings
    double wall = 0;
    RuntimeTime runtime{};
    double peak_mib = 0;
    double file_mib = 0;
    int threads = 0;  // the most seen while it ran
};

// A llama-bench rate: the median and the runs it is taken from.
struct LlamaBenchRate {
    double median = 0;
    std::vector<double> runs;
};

struct Figures {
    bool done = false;
    std::string error;
    double minutes = 0;
    double wall = 0;
    double peak_mib = 0;
    std::vector<Stage> stages;  // words, diarizer load, nemotron, vbx, notes, rest
    double total = 0;
    RuntimeTime diarizer_load;
    std::size_t others_words = 0;
    std::size_t mic_words = 0;
    std::size_t speakers = 0;
    int most_threads = 0;
    json llama;
    int prompt_tokens = 0;  // the bridge's, all prompts together
    int prompt_runs = 0;    // prompts read (runs of consecutive positions)
    int prompt_length = 0;  // the longest one, which llama-bench reads
    int prompt_depth = 0;   // at its starting position
    double prompt_seconds = 0;
    int depth = 0;          // the generated tokens' mean position
    LlamaBenchRate llama_bench_pp;
    LlamaBenchRate llama_bench_tg;
    double llama_bench_load = 0;
    std::uint64_t gguf_bytes = 0;
    std::vector<double> loads;  // load average at the start, every ten minutes, at the end
    double baseline_mib = 0;    // between two stages' models
    json before_notes_model;    // the child's own reading as the notes model loads (kB)
    std::uint64_t encoder_macs_per_frame = 0;
    double kernel_macs_per_second = 0;
};
Figures figures;

// ---- The encoder's multiply-adds and the machine's integer kernel ------------------

constexpr double kEncoderFrameSeconds = 0.08;
constexpr std::int64_t kKernelRows = 100;  // the encoder's frames in one 8 s chunk
constexpr std::int64_t kKernelK = 1024;
constexpr std::int64_t kKernelN = 4096;

std::optional<std::uint64_t> varint(std::string_view bytes, std::size_t& at) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
        const auto byte = static_cast<std::uint8_t>(bytes[at++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
}

// Elements of the model's int8 initializers: the encoder's matrices, each
// applied once per 80 ms frame (its subsampling convolutions stay float), so
// its multiply-adds per frame.
std::uint64_t int8_weight_count(const fs::path& onnx) {
    const std::string bytes = testkit::read_file(onnx);
    const auto model = kit::diar::parse_fields(bytes);
    if (!model) return 0;
    std::uint64_t total = 0;
    for (const auto& field : *model) {
        if (field.number != 7 || field.wire_type != 2) continue;
        const auto graph = kit::diar::parse_fields(field.payload);
        if (!graph) return 0;
        for (const auto& g : *graph) {
            if (g.number != 5 || g.wire_type != 2) continue;  // initializer
            const auto tensor = kit::diar::parse_fields(g.payload);
            if (!tensor) continue;
            std::uint64_t elements = 1;
            bool int8 = false;
            for (const auto& t : *tensor) {
                std::size_t at = 0;
                if (t.number == 2 && t.wire_type == 0) int8 = varint(t.payload, at) == 3;  // INT8
                if (t.number != 1) continue;
                while (at < t.payload.size()) {
                    const auto dim = varint(t.payload, at);
                    if (!dim) break;
                    elements *= *dim;
                    if (t.wire_type == 0) break;
                }
            }
            if (int8) total += elements;
        }
    }
    return total;
}

// Multiply-adds per second of the runtime's integer matrix product
// (dynamic quantisation, MatMulInteger, the rescale) at the encoder's shape,
// on a shared pool of the bench's threads with the speech sessions' options.
double int8_kernel_rate() {
    const fs::path file = fs::path(VOBI_BENCH_KERNELS_DIR) / "int8-matmul-1024x4096.onnx";
    if (!fs::exists(file)) return 0;
    namespace onnx = kit::asr::onnx;
    (void)onnx::set_thread_budget(kThreads);
    auto session = onnx::Session::from_file(
        file, {.optimization_level = 3, .intra_op_threads = {}, .config_entries = {{"session.x64quantprecision", "1"}}});
    if (!session) return 0;
    std::vector<float> x(static_cast<std::size_t>(kKernelRows * kKernelK));
    std::mt19937 gen(3);
    std::normal_distribution<float> dist;
    for (float& v : x) v = dist(gen);
    const std::array<std::int64_t, 2> shape{kKernelRows, kKernelK};
    auto view = onnx::tensor_view<float>(x, shape);
    if (!view) return 0;
    const char* in[] = {"x"};
    const std::string output = session->output_names().front();
    const char* out[] = {output.c_str()};
    std::vector<double> times;
    for (int i = 0; i < 43; ++i) {
        const double start = now_seconds();
        if (!session->run(in, std::span<const Ort::Value>(&*view, 1), out)) return 0;
        if (i >= 3) times.push_back(now_seconds() - start);  // after the warm-up
    }
    std::ranges::sort(times);
    const double median = times[times.size() / 2];
    return static_cast<double>(kKernelRows * kKernelK * kKernelN) / median;
}

// ---- Running -----------------------------------------------------------------------

std::vector<int> bench_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(cpus.size()) < kThreads; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// llama-bench on the same file, threads and CPUs: a prompt of the bridge's
// length, and generation at the middle of the bridge's context depth. Each
// figure is the median of its runs, which are printed: one run alone is at
// the mercy of whatever else shares those CPUs at that moment (ggml's
// threads wait for each other after every operation, so one of them put
// aside holds up all).
constexpr int kLlamaBenchRuns = 3;

LlamaBenchRate llama_bench_rate(const fs::path& gguf, int prompt, int generated, int depth) {
    std::vector<std::string> argv = {VOBI_LLAMA_BENCH, "-m", gguf.string(), "-t", std::to_string(kThreads), "-p",
                                     std::to_string(prompt), "-n", std::to_string(generated), "-d",
                                     std::to_string(depth), "-r", std::to_string(kLlamaBenchRuns), "-o", "json"};
    // A prompt's warm-up is a whole extra run; the generation test's is one token.
    if (generated == 0) argv.emplace_back("--no-warmup");
    const auto run = testkit::run(argv);
    LlamaBenchRate rate;
    if (run.exit_code != 0) return rate;
    const auto results = json::parse(run.out, nullptr, false);
    if (!results.is_array() || results.empty()) return rate;
    for (const auto& v : results.back().value("samples_ts", json::array()))
        if (v.is_number()) rate.runs.push_back(v.get<double>());
    if (rate.runs.empty()) return rate;
    std::vector<double> sorted = rate.runs;
    std::ranges::sort(sorted);
    const std::size_t n = sorted.size();
    rate.median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    return rate;
}

void run_llama_bench(const fs::path& gguf, const std::vector<int>& cpus) {
    cpu_set_t before;
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (const int cpu : cpus) CPU_SET(cpu, &pinned);
    const bool pin = ::sched_getaffinity(0, sizeof before, &before) == 0;
    if (pin) (void)::sched_setaffinity(0, sizeof pinned, &pinned);
    if (figures.prompt_length > 0)
        figures.llama_bench_pp = llama_bench_rate(gguf, figures.prompt_length, 0, figures.prompt_depth);
    figures.llama_bench_tg = llama_bench_rate(gguf, 0, kGeneratedTokens, figures.depth);
    if (pin) (void)::sched_setaffinity(0, sizeof before, &before);
}

void account(const json& clock, const std::vector<MemorySample>& memory) {
    Stage words{.name = "words (both tracks)", .timing = "words"};
    Stage nemotron{.name = "streaming diarizer", .timing = "nemotron"};
    Stage vbx{.name = "clustering diarizer", .timing = "vbx"};
    Stage notes{.name = "notes", .timing = "notes"};
    const json sessions = clock.value("onnxruntime", json::object());
    for (const auto& [file, kinds] : sessions.items()) {
        const json none = json::object();
        const json& create = kinds.contains("create") ? kinds["create"] : none;
        const json& run = kinds.contains("run") ? kinds["run"] : none;
        if (starts_with_any(file, {"nemo128", "encoder-model", "decoder_joint-model"})) {
            words.runtime.add(create);
            words.runtime.add(run);
        } else {
            // The diarizers' sessions open together before either runs.
            figures.diarizer_load.add(create);
            (starts_with_any(file, {"Nemotron3Diarizer"}) ? nemotron : vbx).runtime.add(run);
        }
    }
    figures.llama = clock.value("llama", json::object());
    figures.before_notes_model = clock.value("before_notes_model", json::object());
    for (const auto& [kind, tally] : figures.llama.items()) notes.runtime.add(tally);
    const json none = json::object();
    const json& prompt = figures.llama.contains("decode_prompt") ? figures.llama["decode_prompt"] : none;
    const json& token = figures.llama.contains("decode_token") ? figures.llama["decode_token"] : none;
    // Like with like: llama-bench reads a prompt of the longest prompt's
    // length at its starting depth, and generates at the generated tokens'
    // mean depth. (All prompts together read as one would be a different,
    // far deeper prompt.)
    const json positions = clock.value("llama_positions", json::object());
    const auto generated = token.value("tokens", std::uint64_t{0});
    figures.prompt_tokens = prompt.value("tokens", 0);
    for (const auto& run : positions.value("prompts", json::array())) {
        ++figures.prompt_runs;
        if (run.value("tokens", 0) <= figures.prompt_length) continue;
        figures.prompt_length = run.value("tokens", 0);
        figures.prompt_depth = run.value("start", 0);
        figures.prompt_seconds = run.value("seconds", 0.0);
    }
    figures.depth = generated > 0 ? static_cast<int>(positions.value("token_positions", 0.0) / generated + 0.5) : 0;

    const auto peak_between = [&](double from, double to, Stage& stage) {
        for (const MemorySample& s : memory) {
            if (s.at < from || s.at > to) continue;
            if (s.rss_mib > stage.peak_mib) {
                stage.peak_mib = s.rss_mib;
                stage.file_mib = s.file_mib;
            }
            stage.threads = std::max(stage.threads, s.threads);
        }
    };
    for (const MemorySample& s : memory) figures.most_threads = std::max(figures.most_threads, s.threads);
    peak_between(words.runtime.first, words.runtime.last, words);
    peak_between(nemotron.runtime.first, nemotron.runtime.last, nemotron);
    peak_between(vbx.runtime.first, vbx.runtime.last, vbx);
    peak_between(notes.runtime.first, notes.runtime.last, notes);
    // What the process holds without any model: the least between the
    // diarizers' end and the notes model's load (the tracks, the transcript).
    std::optional<double> least;
    for (const MemorySample& s : memory) {
        if (s.at > vbx.runtime.last && s.at < notes.runtime.first && (!least || s.rss_mib < *least)) least = s.rss_mib;
    }
    figures.baseline_mib = least.value_or(0.0);
    figures.stages = {words, nemotron, vbx, notes};
}

void BM_ProductionHour(benchmark::State& state) {
    const fs::path listing = options.models / "models.json";
    if (!fs::exists(listing)) {
        state.SkipWithError(
            ("no models of production size in " + options.models.string() + ": run `make bench-production`").c_str());
        return;
    }
    const auto [mic, others] = meeting_tracks(options.minutes, false);
    const std::vector<int> cpus = bench_cpus();
    for (auto _ : state) {
        state.PauseTiming();
        InstallOptions setup;
        setup.memory = true;
        setup.bundles = options.models;
        Installation inst(setup);
        MeetingFiles files;
        files.seconds = options.minutes * kMinuteSeconds;
        files.mic_file = mic;
        files.others_file = others;
        const std::string id = inst.add_meeting(files);
        const fs::path clock_file = inst.root() / "runtime-clock.json";

        std::vector<MemorySample> memory;
        SpawnOptions spawn;
        spawn.program = VOBI_APP_TIMED_PATH;
        // The child sizes both runtimes' threads from KIT_LLM_THREADS.
        spawn.env = {{"VOBI_RUNTIME_CLOCK", clock_file.string()}, {"KIT_LLM_THREADS", std::to_string(kThreads)}};
        spawn.cpus = cpus;
        figures.loads = {load_average()};
        double next_load = now_seconds() + 600;
        spawn.poll = [&memory, &next_load](int pid) {
            if (auto s = sample_memory(pid)) memory.push_back(*s);
            if (now_seconds() >= next_load) {
                figures.loads.push_back(load_average());
                next_load += 600;
            }
        };
        state.ResumeTiming();
        const ChildRun run = spawn_process(inst, id, spawn);
        state.PauseTiming();
        figures.loads.push_back(load_average());
        // A failed run still reports what it measured: the meeting keeps the
        // timings saved before the notes, the clock is written at exit.
        if (run.status != 0)
            figures.error = "vobi-app --process ended with status " + std::to_string(run.status) + ": " + run.err;
        const auto meeting = inst.meeting(id);
        if (!meeting || !meeting->timings || !fs::exists(clock_file)) {
            state.SkipWithError(figures.error.empty() ? "the processed meeting has no timings" : figures.error.c_str());
            break;
        }
        figures.minutes = options.minutes;
        figures.wall = run.seconds;
        figures.peak_mib = static_cast<double>(run.peak_kib) / 1024.0;
        account(json::parse(testkit::read_file(clock_file)), memory);
        for (Stage& stage : figures.stages) {
            if (const auto it = meeting->timings->find(stage.timing); it != meeting->timings->end())
                stage.wall = it->second;
        }
        for (Stage& stage : figures.stages) {
            // A stage that did not finish: from its first runtime call to its last.
            if (stage.wall == 0) stage.wall = stage.runtime.last - stage.runtime.first;
        }
        if (const auto it = meeting->timings->find("total"); it != meeting->timings->end()) figures.total = it->second;
        if (figures.total == 0) figures.total = run.seconds;
        std::set<std::string> speakers;
        for (const auto& turn : meeting->turns.value_or(std::vector<vobi::Turn>{})) {
            (turn.speaker == "Me" ? figures.mic_words : figures.others_words) += vobi::count_words(turn.text);
            if (turn.speaker != "Me") speakers.insert(turn.speaker);
        }
        figures.speakers = speakers.size();
        figures.encoder_macs_per_frame = int8_weight_count(options.models / "parakeet-ultra-onnx/encoder-model.int8.onnx");
        {
            cpu_set_t before;
            cpu_set_t pinned;
            CPU_ZERO(&pinned);
            for (const int cpu : cpus) CPU_SET(cpu, &pinned);
            const bool pin = ::sched_getaffinity(0, sizeof before, &before) == 0;
            if (pin) (void)::sched_setaffinity(0, sizeof pinned, &pinned);
            figures.kernel_macs_per_second = int8_kernel_rate();
            if (pin) (void)::sched_setaffinity(0, sizeof before, &before);
        }
        const fs::path gguf = options.models / "gemma-4-e4b-it-gguf/gemma-4-E4B-it-Q4_K_M.gguf";
        figures.gguf_bytes = fs::file_size(gguf);
        figures.llama_bench_load = load_average();
        run_llama_bench(gguf, cpus);
        figures.done = true;

        for (const Stage& stage : figures.stages) state.counters[stage.timing + "_s"] = stage.wall;
        state.counters["total_s"] = figures.total;
        state.counters["x_real_time"] = options.minutes * kMinuteSeconds / run.seconds;
        state.counters["peak_rss_MiB"] = figures.peak_mib;
        if (!figures.error.empty()) state.SkipWithError(figures.error.c_str());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ProductionHour)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- The report --------------------------------------------------------------------

double per_second(const json& tally) {
    const double s = tally.value("seconds", 0.0);
    return s > 0 ? static_cast<double>(tally.value("tokens", 0)) / s : 0.0;
}

void print_report() {
    if (!figures.done) return;
    if (!figures.error.empty()) fmt::print("\nWARNING: {}\n", figures.error);
    const double audio = figures.minutes * kMinuteSeconds;
    fmt::print(
        "\nvobi-app --process over a {:.0f}-minute two-track meeting, models of production size with random "
        "weights,\n{} threads on {} of {} CPUs (one ONNX Runtime pool of {} threads for every session, llama.cpp "
        "threads {})\n\n",
        figures.minutes, kThreads, kThreads, std::thread::hardware_concurrency(), kThreads, kThreads);
    fmt::print("{:<24} {:>9} {:>8} {:>11} {:>10} {:>8} {:>10} {:>8}\n", "stage", "wall s", "x real", "runtime s",
               "our code s", "ours", "peak MiB", "threads");
    double staged = 0;
    double runtime_total = 0;
    const auto row = [&](std::string_view name, double wall, double runtime, double peak, int threads) {
        const double ours = std::max(0.0, wall - runtime);
        fmt::print("{:<24} {:>9.1f} {:>8.1f} {:>11.1f} {:>10.1f} {:>7.1f}% {:>10} {:>8}\n", name, wall,
                   wall > 0 ? audio / wall : 0.0, runtime, ours, wall > 0 ? 100.0 * ours / wall : 0.0,
                   peak > 0 ? fmt::format("{:.0f}", peak) : std::string("-"),
                   threads > 0 ? std::to_string(threads) : std::string("-"));
    };
    for (const Stage& stage : figures.stages) {
        row(stage.name, stage.wall, stage.runtime.seconds, stage.peak_mib, stage.threads);
        staged += stage.wall;
        runtime_total += stage.runtime.seconds;
    }
    // Everything between the timed stages: reading the tracks, opening the
    // diarizers' sessions, assembly, naming, saving, the index and memory.
    const double rest = std::max(0.0, figures.total - staged);
    row("the rest", rest, figures.diarizer_load.seconds, 0, 0);
    row("total (the meeting's)", figures.total, runtime_total + figures.diarizer_load.seconds, figures.peak_mib,
        figures.most_threads);
    fmt::print("{:<24} {:>9.1f} {:>8.1f}   (start-up and exit included)\n", "child wall", figures.wall,
               audio / figures.wall);
    std::string loads;
    for (const double l : figures.loads) loads += fmt::format("{}{:.1f}", loads.empty() ? "" : ", ", l);
    fmt::print("Machine load average (1 min) during the run: {}\n", loads);
    fmt::print(
        "\nThe rest's runtime part is the diarizers' {:.1f} s of session opening. Transcript: {} words on the "
        "others track ({} speakers), {} on the microphone.\n",
        figures.diarizer_load.seconds, figures.others_words, figures.speakers, figures.mic_words);

    // Both tracks are recognised; overlapping chunks are left out of the least.
    const double frames = 2.0 * audio / kEncoderFrameSeconds;
    const double macs = static_cast<double>(figures.encoder_macs_per_frame) * frames;
    if (figures.kernel_macs_per_second > 0 && macs > 0) {
        const double least = macs / figures.kernel_macs_per_second;
        const double words = figures.stages.front().wall;
        fmt::print(
            "\nWords: the encoder's {:.3f} G int8 multiply-adds a frame over {:.0f} frames (both tracks) are {:.1f} T; "
            "the runtime's integer kernel at the encoder's shape ({}x{} by {}x{}, {} threads) runs {:.1f} G "
            "multiply-adds/s,\nso the least time is {:.1f} s; the words stage took {:.1f} s, {:.2f}x that.\n",
            static_cast<double>(figures.encoder_macs_per_frame) / 1e9, frames, macs / 1e12, kKernelRows, kKernelK,
            kKernelK, kKernelN, kThreads, figures.kernel_macs_per_second / 1e9, least, words,
            least > 0 ? words / least : 0.0);
    }

    const json none = json::object();
    const json& prompt = figures.llama.contains("decode_prompt") ? figures.llama["decode_prompt"] : none;
    const json& token = figures.llama.contains("decode_token") ? figures.llama["decode_token"] : none;
    const json& sample = figures.llama.contains("sample") ? figures.llama["sample"] : none;
    const double loop_s = token.value("seconds", 0.0) + sample.value("seconds", 0.0);
    fmt::print("\nNotes (fast tier: gemma4 architecture, Q4_K_M, {:.2f} GB), {} threads:\n",
               static_cast<double>(figures.gguf_bytes) / 1e9, kThreads);
    const auto ratio = [](double ours, double theirs) {
        return theirs > 0 ? fmt::format("{:.2f}", ours / theirs) : std::string("-");
    };
    const auto runs = [](const LlamaBenchRate& rate) {
        std::string text;
        for (const double r : rate.runs) text += fmt::format("{}{:.1f}", text.empty() ? "" : " ", r);
        return text;
    };
    const double longest_rate = figures.prompt_seconds > 0 ? figures.prompt_length / figures.prompt_seconds : 0.0;
    fmt::print("  prompts    {:>7} tokens in {:>7.1f} s  {:>7.1f} tokens/s   ({} prompts)\n", prompt.value("tokens", 0),
               prompt.value("seconds", 0.0), per_second(prompt), figures.prompt_runs);
    fmt::print(
        "  longest    {:>7} tokens in {:>7.1f} s  {:>7.1f} tokens/s   llama-bench pp{} at depth {}: {:.1f} "
        "tokens/s [{}], ratio {}\n",
        figures.prompt_length, figures.prompt_seconds, longest_rate, figures.prompt_length, figures.prompt_depth,
        figures.llama_bench_pp.median, runs(figures.llama_bench_pp), ratio(longest_rate, figures.llama_bench_pp.median));
    fmt::print(
        "  generated  {:>7} tokens in {:>7.1f} s  {:>7.1f} tokens/s   llama-bench tg{} at depth {} (their mean): "
        "{:.1f} tokens/s [{}], ratio {}\n",
        token.value("tokens", 0), token.value("seconds", 0.0), per_second(token), kGeneratedTokens, figures.depth,
        figures.llama_bench_tg.median, runs(figures.llama_bench_tg),
        ratio(per_second(token), figures.llama_bench_tg.median));
    fmt::print("  with sampling {:>4} tokens in {:>7.1f} s  {:>7.1f} tokens/s\n", token.value("tokens", 0), loop_s,
               loop_s > 0 ? static_cast<double>(token.value("tokens", 0)) / loop_s : 0.0);
    fmt::print(
        "  (llama-bench ran after the child on its CPUs, median of {} runs each, at a load average of {:.1f})\n",
        kLlamaBenchRuns, figures.llama_bench_load);

    // The pipeline holds one stage's models at a time: the recogniser is
    // released before the diarizers open, and they are gone before the
    // notes model loads.
    const Stage* top = &figures.stages.front();
    for (const Stage& stage : figures.stages) {
        if (stage.peak_mib > top->peak_mib) top = &stage;
    }
    // Both diarizers run on one set of sessions, opened together.
    const auto above = [&](double mib) { return std::max(0.0, mib - figures.baseline_mib); };
    const std::vector<Stage>& st = figures.stages;
    const double together = figures.baseline_mib + above(st[0].peak_mib) +
                            above(std::max(st[1].peak_mib, st[2].peak_mib)) + above(st[3].peak_mib);
    const double peak_gib = figures.peak_mib / 1024.0;
    const double room = kLaptopGiB - kDesktopGiB;
    fmt::print(
        "\nMemory: peak {:.2f} GiB during {} ({:.2f} GiB of it the mapped notes model); {:.2f} GiB between "
        "the diarizers and the notes model.\n",
        peak_gib, top->name, top->file_mib / 1024.0, figures.baseline_mib / 1024.0);
    if (const json& at = figures.before_notes_model; !at.empty()) {
        const auto gib = [&](const char* key) { return at.value(key, 0.0) / (1024.0 * 1024.0); };
        fmt::print("As the notes model starts loading the child holds {:.2f} GiB ({:.2f} GiB anonymous, {:.2f} GiB "
                   "of mapped files).\n",
                   gib("VmRSS"), gib("RssAnon"), gib("RssFile"));
    }
    fmt::print(
        "A 16 GB laptop, {:.0f} GiB kept by the system and desktop, leaves {:.0f} GiB: the stages as the "
        "pipeline loads them (one at a time) {} ({:.2f} GiB);\nall three held at once would need {:.2f} GiB "
        "and {}.\n",
        kDesktopGiB, room, peak_gib <= room ? "fit" : "do not fit", peak_gib, together / 1024.0,
        together / 1024.0 <= room ? "fit too" : "would not fit");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--models=")) {
            options.models = std::string(arg.substr(9));
        } else if (arg.starts_with("--minutes=")) {
            options.minutes = std::max(1, std::atoi(std::string(arg.substr(10)).c_str()));
        } else {
            fmt::print(stderr, "unknown argument {}\n", arg);
            return 2;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_report();
    return figures.done && figures.error.empty() ? 0 : 1;
}
