// Records through a real PulseAudio server when one can be started here: a
// private daemon with a null sink, a tone played into it with paplay, and
// both tracks recorded with parecord.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fake_tools.hpp"
#include "kit-audio/recorder.hpp"
#include "kit-process/process.hpp"
#include "testkit/testkit.hpp"

namespace ka = kit::audio;
namespace kp = kit::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<int> read_pcm(const fs::path& path) {
    const std::string bytes = testkit::read_file(path);
    std::vector<int> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(
            static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8))));
    return out;
}

struct ToneFound {
    std::size_t loud_samples = 0;
    double frequency = 0;  // from the zero crossings of the loud part
};

ToneFound find_tone(const std::vector<int>& samples) {
    ToneFound found;
    std::size_t first = samples.size(), last = 0, crossings = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 4000) {
            ++found.loud_samples;
            first = std::min(first, i);
            last = i;
        }
    }
    if (found.loud_samples == 0) return found;
    for (std::size_t i = first + 1; i <= last; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    found.frequency = static_cast<double>(crossings) / 2.0 / (static_cast<double>(last - first) / 16000.0);
    return found;
}

// Waits (at most 10 s, for a loaded machine) until a growing file holds more
// than `bytes`; the recorder's copy of the monitor grows from the moment
// parecord is connected, so this replaces fixed sleeps that a busy machine
// outruns.
std::uintmax_t wait_for_size(const fs::path& path, std::uintmax_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto size = fs::file_size(path, ec);
        if (!ec && size > bytes) return size;
        std::this_thread::sleep_for(20ms);
    }
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

TEST(PulseAudio, RecordsAToneFromTheNullSink) {
    for (const char* tool : {"pulseaudio", "parecord", "pactl", "paplay", "sox"}) {
        if (!fs::exists(fs::path("/usr/bin") / tool)) GTEST_SKIP() << tool << " is not installed";
    }
    testkit::TempDir dir;
    const fs::path runtime = dir / "run";
    fs::create_directories(runtime);
    fs::create_directories(dir / "home");
    ::chmod(runtime.c_str(), 0700);
    const std::string socket = (runtime / "pulse.sock").string();
    set_env("XDG_RUNTIME_DIR", runtime.string());
    set_env("HOME", (dir / "home").string());
    set_env("PULSE_RUNTIME_PATH", (runtime / "pulse").string());
    set_env("PULSE_STATE_PATH", (dir / "state").string());
    set_env("PULSE_SERVER", "unix:" + socket);
    ::setenv("CI", "1", 1);  // no chimes from anything here

    auto daemon = kp::spawn(
        kp::Command{.program = "/usr/bin/pulseaudio",
                    .args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--enable-memfd=no",
                             "-L", "module-null-sink sink_name=vobitest rate=16000 channels=1", "-L",
                             "module-native-protocol-unix auth-anonymous=1 socket=" + socket}});
    if (!daemon) GTEST_SKIP() << "pulseaudio cannot start: " << daemon.error().message;
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        auto info = kp::run(kp::Command{.program = "/usr/bin/pactl", .args = {"info"}, .stdout_mode = kp::Stdio::pipe},
                            {.timeout = 2s});
        ready = info && info->status.success();
        if (!ready) {
            if (auto ended = daemon->try_wait(); ended && *ended) break;
            std::this_thread::sleep_for(50ms);
        }
    }
    if (!ready) GTEST_SKIP() << "the PulseAudio daemon did not start on this machine";

    // Only the PulseAudio tools: parecord records, whatever else is installed.
    fake::Tools tools;
    for (const char* tool : {"parecord", "pactl"}) fs::create_symlink(fs::path("/usr/bin") / tool, tools.bin() / tool);

    ASSERT_EQ(testkit::run({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", "-b", "16", (dir / "tone.wav").string(),
                            "synth", "0.4", "sine", "440", "vol", "0.5"})
                  .exit_code,
              0);
    testkit::TempDir meeting;
    std::vector<std::string> warnings;
    auto recorder = ka::start_recording(meeting.path(), std::nullopt,
                                        {.warn = [&](std::string_view w) { warnings.emplace_back(w); }});
    ASSERT_TRUE(recorder) << recorder.error().message;
    // Recording is under way once silence from the monitor arrives (0.1 s).
    ASSERT_GT(wait_for_size(meeting / "others.pcm", 3200), 3200u);
    auto played =
        testkit::run({"/usr/bin/paplay", "--device=vobitest", "--latency-msec=50", (dir / "tone.wav").string()});
    ASSERT_EQ(played.exit_code, 0) << played.err;
    // Another 0.3 s after the tone ended, so that its last part is copied.
    const std::uintmax_t after_play = wait_for_size(meeting / "others.pcm", 0);
    wait_for_size(meeting / "others.pcm", after_play + 9600);
    ASSERT_TRUE(ka::stop_recording(std::move(*recorder)));
    EXPECT_TRUE(warnings.empty());

    const auto others = find_tone(read_pcm(meeting / "others.pcm"));
    EXPECT_GT(others.loud_samples, 1000u);
    EXPECT_NEAR(others.frequency, 440.0, 20.0);
    EXPECT_GT(fs::file_size(meeting / "mic.pcm"), 16000u);  // the default input ran along
}
