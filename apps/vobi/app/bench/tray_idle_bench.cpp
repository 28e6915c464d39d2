// The tray application at rest: `vobi-app --background` with its item
// registered on a session bus of its own (a stand-in tray host watches),
// measured over a minute of doing nothing: its resident memory, its CPU
// time as a share of one core, its threads, and how long "--quit" takes to
// end it. VOBI_TRAY_IDLE_SECONDS shortens the minute for a quick look.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <kit-process/process.hpp>
#include <testkit/testkit.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path app_path() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vobi-app"; }

// One line of a pipe, or none when nothing came in time.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char c = 0;
        if (read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

// The first line of the pipe that contains `part`.
bool wait_for(int fd, std::string_view part, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = read_line(
            fd, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line) return false;
        if (line->find(part) != std::string::npos) return true;
    }
    return false;
}

// The CPU time all threads of the process have run, in seconds, to the
// nanosecond (the scheduler's count; /proc's clock ticks are too coarse for
// an idle minute).
double cpu_seconds(pid_t pid) {
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ran_ns = 0;
        if (in >> ran_ns) total += static_cast<double>(ran_ns) / 1e9;
    }
    return total;
}

// A "Vm..." line of /proc/<pid>/status in MiB.
double status_mib(pid_t pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return 0;
}

double thread_count(pid_t pid) {
    double n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

void BM_TrayIdle(benchmark::State& state) {
    const char* seconds_text = std::getenv("VOBI_TRAY_IDLE_SECONDS");
    const double seconds = seconds_text != nullptr ? std::atof(seconds_text) : 60.0;
    for (auto _ : state) {
        testkit::TempDir root;
        for (const char* folder : {"run", "home", "support"}) fs::create_directories(root / folder);
        fs::permissions(root / "run", fs::perms::owner_all);
        testkit::write_file(root / "support/.welcome-seen", "");

        // A session bus of its own, its address on standard output.
        kit::process::Command bus{.program = "dbus-daemon",
                                  .args = {"--session", "--nofork", "--nopidfile", "--print-address=1"}};
        bus.stdout_mode = kit::process::Stdio::pipe;
        auto daemon = kit::process::spawn(bus);
        if (!daemon) {
            state.SkipWithError("dbus-daemon did not start");
            break;
        }
        auto daemon_out = daemon->take_stdout();
        const auto address = read_line(daemon_out->fd(), 10s);
        if (!address) {
            state.SkipWithError("dbus-daemon gave no address");
            break;
        }
        const std::map<std::string, std::optional<std::string>> env = {
            {"DBUS_SESSION_BUS_ADDRESS", *address},
            {"VOBI_HOME", (root / "support").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "home/.config").string()},
            {"XDG_DATA_HOME", (root / "home/.local/share").string()},
            {"KIT_SILENT", "1"},
            {"TARNWICK_HOME", std::nullopt},
        };

        kit::process::Command host{
            .program = VOBI_PYTHON,
            .args = {(testkit::source_dir() / "apps/vobi/app/tests/tray/tray_peer.py").string(), "--watcher"}};
        host.env = env;
        host.stdin_mode = kit::process::Stdio::pipe;
        host.stdout_mode = kit::process::Stdio::pipe;
        auto peer = kit::process::spawn(host);
        if (!peer) {
            state.SkipWithError("the stand-in tray host did not start");
            break;
        }
        auto peer_in = peer->take_stdin();
        auto peer_out = peer->take_stdout();
        if (!wait_for(peer_out->fd(), "\"ready\"", 10s)) {
            state.SkipWithError("the stand-in tray host is not ready");
            break;
        }

        kit::process::Command tray{.program = app_path().string(), .args = {"--background"}};
        tray.env = env;
        auto engine = kit::process::spawn(tray);
        if (!engine || !wait_for(peer_out->fd(), "\"registered\"", 10s)) {
            state.SkipWithError("the tray item did not register");
            break;
        }
        const pid_t pid = engine->pid();
        const double before = cpu_seconds(pid);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));  // the idle minute being measured
        const double after = cpu_seconds(pid);
        state.counters["rss_MiB"] = status_mib(pid, "VmRSS:");
        state.counters["peak_rss_MiB"] = status_mib(pid, "VmHWM:");
        state.counters["cpu_percent"] = (after - before) / seconds * 100.0;
        state.counters["threads"] = thread_count(pid);
        state.counters["idle_s"] = seconds;

        kit::process::Command quit{.program = app_path().string(), .args = {"--quit"}};
        quit.env = env;
        const auto quit_started = std::chrono::steady_clock::now();
        auto quitter = kit::process::spawn(quit);
        const auto ended = engine->wait_for(10s);
        state.counters["quit_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - quit_started).count();
        if (!quitter || !ended || !*ended || (*ended)->code != 0) state.SkipWithError("the tray did not quit cleanly");
        if (quitter) (void)quitter->wait();
        peer_in.reset();
        (void)peer->wait_for(5s);
    }
}
BENCHMARK(BM_TrayIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
