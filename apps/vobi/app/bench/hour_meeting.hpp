#pragma once
// What the processing benchmarks share: the synthesized meeting they
// process, cached beside the benchmark program, and the processing child run
// for its own resource use.

#include "../tests/processing/processing_fixture.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace proctest {

inline constexpr double kMinuteSeconds = 60.0;  // a whole number of encoder frames

struct MeetingTracks {
    fs::path mic;
    fs::path others;
};

// `minutes` minutes of a two-track meeting as raw s16le files, made on first
// use: one minute of two voices over tones on the others track and the
// user's phrases on the microphone, repeated. `scripted` marks the words the
// tiny generated speech models read (see mark_words); unscripted tracks hold
// the voices and tones only, for models of real size.
MeetingTracks meeting_tracks(int minutes, bool scripted);

struct ChildRun {
    int status = -1;  // exit status, -1 after a signal
    double seconds = 0;
    long peak_kib = 0;  // the child's peak resident memory
    std::string err;
};

struct SpawnOptions {
    fs::path program = app_path();
    std::map<std::string, std::optional<std::string>> env;  // on top of the installation's
    // CPUs the child may run on (all when empty).
    std::vector<int> cpus;
    // Called every `poll_every` while the child runs, with its process id.
    std::function<void(int pid)> poll;
    std::chrono::milliseconds poll_every{250};
};

// `<program> --process <id>` in the installation, stdout discarded, stderr
// kept; its wall time and resource use from wait4.
ChildRun spawn_process(const Installation& inst, const std::string& id, const SpawnOptions& options = {});

}  // namespace proctest
