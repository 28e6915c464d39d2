#pragma once
// Shared by the engine tests that drive the run state in this process:
// stand-ins for the sound server's tools written into the test's folder and
// put alone on PATH, a clock the test moves by hand, and a run state in a
// support folder of its own.
//
// The stand-ins log each command line to "calls.log" beside them, one
// "tool [arg] [arg]..." line each.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>
#include <vobi-core/records/small_utils.hpp>
#include <vobi-diagnostics/curl_upload.hpp>

#include "vobi-app/engine/run_loop.hpp"
#include "vobi-app/engine/run_state.hpp"

namespace engine_test {

namespace fs = std::filesystem;

// pw-record and parecord: the track is "others" when an argument ends in
// ".monitor", else "mic"; they write <track>.raw to standard output when it
// exists, then wait to be stopped.
inline constexpr const char* recorder_script = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
track=mic
for a in "$@"; do case "$a" in *.monitor) track=others ;; esac; done
line=$(basename "$0"); for a in "$@"; do line="$line [$a]"; done
printf '%s\n' "$line" >> "$here/calls.log"
[ -f "$here/$track.raw" ] && cat "$here/$track.raw"
exec sleep 60
)SH";

// pactl: "list source-outputs" prints source-outputs.txt (the listing of
// the streams recording now; none when the file is missing); "subscribe"
// relays the FIFO subscribe.fifo line by line; "get-default-sink" names a
// sink.
inline constexpr const char* pactl_script = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
line=pactl; for a in "$@"; do line="$line [$a]"; done
printf '%s\n' "$line" >> "$here/calls.log"
case "$1" in
  list) [ -f "$here/source-outputs.txt" ] && cat "$here/source-outputs.txt"; exit 0 ;;
  subscribe) exec cat "$here/subscribe.fifo" ;;
  get-default-sink) echo test_sink; exit 0 ;;
esac
exit 0
)SH";

class Tools {
public:
    Tools() { fs::create_directories(bin()); }
    fs::path bin() const { return dir_ / "bin"; }

    void install(const std::string& name, std::string_view script) const {
        testkit::write_file(bin() / name, script);
        ::chmod((bin() / name).c_str(), 0755);
    }
    void install_sound_tools() const {
        install("pw-record", recorder_script);
        install("pactl", pactl_script);
    }
    void file(const std::string& name, std::string_view bytes) const { testkit::write_file(bin() / name, bytes); }

    // Sorted: the tools run side by side.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        if (!fs::exists(bin() / "calls.log")) return lines;
        std::istringstream in(testkit::read_file(bin() / "calls.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

private:
    testkit::TempDir dir_;
};

// Waits for a condition that another process brings about and that no
// event announces (a file growing as a child writes it); the limit only
// bounds a test that has already failed.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::uintmax_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Monotonic and wall time as the test sets them.
class ManualClock final : public vobi::Clock {
public:
    void set(double now, double wall) {
        const std::lock_guard lock(mutex_);
        now_ = now;
        wall_ = wall;
    }
    double clock_now() const override {
        const std::lock_guard lock(mutex_);
        return now_;
    }
    double clock_wall_now() const override {
        const std::lock_guard lock(mutex_);
        return wall_;
    }
    std::optional<std::chrono::duration<double>> clock_until(double deadline) const override {
        const double left = deadline - clock_now();
        if (!(left > 0) || !std::isfinite(left)) return std::nullopt;
        return std::chrono::duration<double>(left);
    }

private:
    mutable std::mutex mutex_;
    double now_ = 0;
    double wall_ = 1'800'000'000.0;
};

inline std::unique_ptr<vobi::DiagnosticsHandle> quiet_diagnostics(const fs::path& support) {
    // A test context: the queue takes no rows from it, so nothing uploads.
    const auto context = vobi::make_diagnostics_context(support, "0.2.5", vobi::DiagnosticsMode::test);
    return vobi::start_diagnostics_pump(
        context, std::make_shared<const vobi::SystemClock>(), vobi::init_crash_reporting(context, std::nullopt),
        std::make_shared<const vobi::TelemetryTransport>(vobi::make_test_events_transport("http://127.0.0.1:9")));
}

// A run state in a support folder of its own, on a hand-moved clock, with
// the sound tools' stand-ins alone on PATH and chimes silenced.
class EngineState : public ::testing::Test {
protected:
    testkit::TempDir root;
    testkit::ScopedEnv env;
    Tools tools;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::pair<vobi::app::RunSender, vobi::app::RunReceiver> channel = vobi::app::make_run_channel();
    std::pair<vobi::app::TraySender, vobi::app::TrayReceiver> tray_channel =
        kit::audio::make_channel<vobi::app::TrayRequest>();
    vobi::app::RunState state{
        .events = channel.first,
        .paths = vobi::AppModels{.support = root / "support",
                                 .dirs = kit::fetch::model_store_root(root / "support/Models"),
                                 .clock = clock},
        .words = kit::words::load_words(kit::words::kProductSet, "en"),
        .diagnostics = quiet_diagnostics(root / "support"),
    };
    vobi::app::TrayHandle tray{.requests = tray_channel.first, .service = std::nullopt};

    void SetUp() override {
        fs::create_directories(state.paths.support);
        env.set("PATH", tools.bin().string());
        env.set("KIT_SILENT", "1");
        env.set("LC_ALL", "C");
        tools.install_sound_tools();
    }

    std::string log_text() const {
        const fs::path log = state.paths.support / "vobi.log";
        return fs::exists(log) ? testkit::read_file(log) : std::string();
    }
    // The notices sent since the last call; the refreshes skipped.
    std::vector<vobi::app::Notify> notices() {
        std::vector<vobi::app::Notify> found;
        while (auto request = tray_channel.second.try_recv()) {
            if (auto* n = std::get_if<vobi::app::Notify>(&*request)) found.push_back(*n);
        }
        return found;
    }
};

}  // namespace engine_test
