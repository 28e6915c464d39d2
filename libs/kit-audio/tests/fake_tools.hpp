#pragma once
// Stand-ins for the sound server's tools, written into a test's own folder
// and put first (and alone) on PATH. Each logs its command line to
// "calls.log" as `tool [arg] [arg]...` (one write per line) and behaves as the files beside it
// say.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.hpp"

namespace fake {

// pw-record / parecord: the track is "others" when an argument ends in
// ".monitor", else "mic". Writes <track>.raw to stdout when it exists, records
// its pid in <track>.pid, then exits when <track>.exit exists, else sleeps.
inline constexpr const char* recorder_script = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
track=mic
for a in "$@"; do case "$a" in *.monitor) track=others ;; esac; done
line=$(basename "$0"); for a in "$@"; do line="$line [$a]"; done
printf '%s\n' "$line" >> "$here/calls.log"
echo $$ > "$here/$track.pid"
[ -f "$here/$track.raw" ] && cat "$here/$track.raw"
[ -f "$here/$track.exit" ] && exit 0
exec sleep 30
)SH";

// pactl: prints pactl-<first argument>.out and exits with the status in
// pactl-<first argument>.status (0 when absent). For "subscribe" it then
// sleeps unless pactl-subscribe.exit exists.
inline constexpr const char* pactl_script = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
line=pactl; for a in "$@"; do line="$line [$a]"; done
printf '%s LC_ALL=%s\n' "$line" "${LC_ALL-unset}" >> "$here/calls.log"
echo $$ > "$here/pactl-$1.pid"
[ -f "$here/pactl-$1.out" ] && cat "$here/pactl-$1.out"
if [ "$1" = subscribe ] && [ ! -f "$here/pactl-subscribe.exit" ]; then exec sleep 30; fi
exit "$(cat "$here/pactl-$1.status" 2>/dev/null || echo 0)"
)SH";

class Tools {
public:
    Tools() : old_path_(std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt) {
        std::filesystem::create_directories(bin());
        ::setenv("PATH", bin().c_str(), 1);
    }
    ~Tools() {
        if (old_path_)
            ::setenv("PATH", old_path_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    Tools(const Tools&) = delete;
    Tools& operator=(const Tools&) = delete;

    std::filesystem::path bin() const { return dir_ / "bin"; }
    std::filesystem::path root() const { return dir_.path(); }

    void install(const std::string& name, const char* script) const {
        const auto path = bin() / name;
        testkit::write_file(path, script);
        ::chmod(path.c_str(), 0755);
    }
    void file(const std::string& name, std::string_view bytes) const { testkit::write_file(bin() / name, bytes); }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        if (!std::filesystem::exists(bin() / "calls.log")) return lines;
        std::istringstream in(testkit::read_file(bin() / "calls.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::optional<int> pid(const std::string& name) const {
        const auto path = bin() / (name + ".pid");
        if (!std::filesystem::exists(path)) return std::nullopt;
        const std::string text = testkit::read_file(path);
        if (text.empty()) return std::nullopt;
        return std::stoi(text);
    }

private:
    testkit::TempDir dir_;
    std::optional<std::string> old_path_;
};

// Gone for good: no process, not even a zombie.
inline bool process_gone(int pid) {
    return !std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid));
}

// The names of this process's threads.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

inline long count_threads(const std::string& name) {
    const auto names = thread_names();
    return std::count(names.begin(), names.end(), name);
}

// Polls until `condition` holds. The limit only ends a test that fails: on
// a loaded machine a stand-in shell can take seconds to start.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace fake
