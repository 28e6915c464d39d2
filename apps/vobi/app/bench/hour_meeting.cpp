/*
 * Prepares the input for the processing benchmarks and runs the program under measurement. A
 * meeting is built from a single synthesized minute, tiled to the requested length and kept on
 * disk as one raw PCM file per track, so later runs with the same settings only look up the paths.
 * Launching is independent of that: it merges three layers of environment, starts the child with
 * its output redirected, waits for it and returns exit status, wall time, peak memory and stderr.
 * A caller gets the track paths first, registers them in an installation, then spawns the child on
 * that meeting.
 */
#include "hour_meeting.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace proctest {

namespace {

// Part of the cached files' names: change it when the minute changes.
constexpr std::string_view kCacheVersion = "2";

struct Minute {
    Track mic;
    Track others;
};

Minute one_minute(bool scripted) {
    Minute m;
    m.others = silence(kMinuteSeconds);
    m.mic = silence(kMinuteSeconds);
    std::vector<SpokenWord> others_words;
    std::vector<SpokenWord> mic_words;
    const auto append = [](std::vector<SpokenWord>& into, const std::vector<SpokenWord>& words) {
        into.insert(into.end(), words.begin(), words.end());
    };
    // First voice from 1 to 26 s, second from 31 to 56 s, the user between.
    mix(m.others, tone(25.0, kLowVoiceHz, 0.3f), 1.0);
    mix(m.others, tone(25.0, kHighVoiceHz, 0.3f), 31.0);
    // Phrases start every 5 s under each tone: the last pass (i = 4, at = 20) puts them at 21 s
    // and 51 s, with their words at 21.5 to 25 s and 51.5 to 55 s.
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
    // Both tracks must come out at exactly one minute, or the repeats would drift off the minute
    // and the tracks apart from each other.
    const auto samples = static_cast<std::size_t>(kMinuteSeconds * kRate);
    m.others.resize(samples, 0.0f);
    m.mic.resize(samples, 0.0f);
    if (scripted) {
        mark_words(m.others, others_words);
        mark_words(m.mic, mic_words);
    }
    return m;
}

// Resolved from the running executable, so the working directory does not matter.
fs::path cache_folder() { return fs::read_symlink("/proc/self/exe").parent_path() / "cache"; }

void write_minutes(const fs::path& file, const Track& minute, int minutes) {
    const std::string block = pcm_bytes(minute);
    std::string bytes;
    bytes.reserve(block.size() * static_cast<std::size_t>(minutes));
    for (int i = 0; i < minutes; ++i) bytes += block;
    // Written under a temporary name and then renamed, so an interrupted write never leaves a
    // partial file that the existence check would accept as cached.
    const fs::path temp = file.string() + ".tmp";
    testkit::write_file(temp, bytes);
    fs::rename(temp, file);
}

}  // namespace

MeetingTracks meeting_tracks(int minutes, bool scripted) {
    const fs::path dir = cache_folder();
    // The scripted hour keeps the name it always had.
    std::string stem = minutes == 60 ? "process-hour-" : "process-" + std::to_string(minutes) + "-minutes-";
    if (!scripted) stem += "plain-";
    stem += kCacheVersion;
    // For example, 60 scripted minutes give "process-hour-2-mic.pcm" and 10 unscripted ones
    // "process-10-minutes-plain-2-mic.pcm".
    MeetingTracks tracks{dir / (stem + "-mic.pcm"), dir / (stem + "-others.pcm")};
    if (!fs::exists(tracks.mic) || !fs::exists(tracks.others)) {
        fs::create_directories(dir);
        const Minute m = one_minute(scripted);
        write_minutes(tracks.mic, m.mic, minutes);
        write_minutes(tracks.others, m.others, minutes);
    }
    return tracks;
}

// posix_spawn and wait4, for the child's own resource use. The CPU set is
// the parent's while it spawns (a child inherits it; posix_spawn cannot set
// it), put back at once.
ChildRun spawn_process(const Installation& inst, const std::string& id, const SpawnOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view kv(*e);
        // Splits at the first '=', so a value may itself contain one.
        const auto eq = kv.find('=');
        if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    auto wanted = inst.env();
    // The caller's options win over the installation's settings, and both win over the inherited
    // environment; an empty optional removes the variable.
    for (const auto& [k, v] : options.env) wanted[k] = v;
    for (const auto& [k, v] : wanted) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> env_texts;
    for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers refer into env_texts, which must be complete by now and stay unchanged until
    // the spawn.
    for (auto& t : env_texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{options.program.string(), "--process", id};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const fs::path err_file = inst.root() / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    cpu_set_t before;
    CPU_ZERO(&before);
    // Pins only if the old mask could be read, since it has to be restored afterwards.
    const bool pinned = !options.cpus.empty() && ::sched_getaffinity(0, sizeof before, &before) == 0;
    if (pinned) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const int cpu : options.cpus) CPU_SET(cpu, &set);
        (void)::sched_setaffinity(0, sizeof set, &set);
    }
    ChildRun run;
    pid_t pid = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    if (pinned) (void)::sched_setaffinity(0, sizeof before, &before);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself; the status then stays -1 and the time 0.
    if (spawned != 0) {
        run.err = std::string("posix_spawn: ") + std::strerror(spawned);
        return run;
    }
    int wstatus = 0;
    struct rusage usage {};
    if (options.poll) {
        // Polled: the caller samples the child between two looks.
        while (true) {
            // Returns 0 while the child still runs. An exit is noticed only at the next look, so
            // the measured time can run over by about one poll interval.
            const pid_t done = ::wait4(pid, &wstatus, WNOHANG, &usage);
            if (done == pid || (done < 0 && errno != EINTR)) break;
            options.poll(pid);
            std::this_thread::sleep_for(options.poll_every);
        }
    } else {
        while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    // Taken from this child's own wait4 result, so earlier children cannot raise the figure.
    run.peak_kib = usage.ru_maxrss;
    run.err = testkit::read_file(err_file);
    return run;
}

}  // namespace proctest
