#pragma once
// Shared by the tray tests, which run on a session bus of their own
// (dbus-run-session): the desktop's side of the tray (tray_peer.py), a FIFO
// that stand-in sibling programs report to, an installation folder holding
// the built vobi-app beside those stand-ins, and a running engine.
//
// Everything is waited for by its event (a line from the peer or a FIFO);
// the time-outs only bound a test that has already failed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kit-process/process.hpp>
#include <testkit/testkit.hpp>

namespace tray_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Bounds a wait for something that should come at once.
inline constexpr std::chrono::milliseconds patience = 15s;

// Complete lines from a descriptor, each waited for until a deadline.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    std::optional<std::string> next(std::chrono::milliseconds timeout = patience) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
            const int polled = poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

inline fs::path peer_script() { return testkit::source_dir() / "apps/vobi/app/tests/tray/tray_peer.py"; }

// tray_peer.py on the test's bus: a StatusNotifierWatcher, a notification
// server and a tray host. Events it sends that no wait has asked for yet
// are kept, in order, for later waits.
class Peer {
public:
    explicit Peer(std::vector<std::string> roles) {
        kit::process::Command command{.program = VOBI_PYTHON};
        command.args.push_back(peer_script().string());
        for (auto& role : roles) command.args.push_back("--" + role);
        command.stdin_mode = kit::process::Stdio::pipe;
        command.stdout_mode = kit::process::Stdio::pipe;
        command.stderr_mode = kit::process::Stdio::inherit;
        auto child = kit::process::spawn(command);
        if (!child) throw std::runtime_error(child.error().message);
        child_.emplace(std::move(*child));
        in_.emplace(std::move(*child_->take_stdin()));
        out_.emplace(std::move(*child_->take_stdout()));
        reader_.emplace(out_->fd());
        ready_ = wait_event("ready");
    }
    ~Peer() {
        if (in_) (void)in_->write_all(json{{"cmd", "quit"}}.dump() + "\n");
        in_.reset();
        if (child_) (void)child_->wait_for(5s);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    std::string unique_name() const { return ready_.value("unique_name", ""); }

    // The first event (kept or new) that matches; null after the time-out.
    json wait(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = patience) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (match(*it)) {
                json found = *it;
                kept_.erase(it);
                return found;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto line = reader_->next(std::max(left, 0ms));
            if (!line) return nullptr;
            json event = json::parse(*line);
            if (match(event)) return event;
            kept_.push_back(std::move(event));
        }
    }
    json wait_event(std::string_view name, std::chrono::milliseconds timeout = patience) {
        return wait([&](const json& e) { return e.value("event", "") == name; }, timeout);
    }
    // The next signal with this member, or null.
    json wait_signal(std::string_view member, std::chrono::milliseconds timeout = patience) {
        return wait([&](const json& e) { return e.value("event", "") == "signal" && e.value("member", "") == member; },
                    timeout);
    }
    // The next signal of any member.
    json next_signal(std::chrono::milliseconds timeout = patience) {
        return wait([](const json& e) { return e.value("event", "") == "signal"; }, timeout);
    }

    // Runs a command; its reply (or error) event.
    json call(json command) {
        const std::string name = command.at("cmd");
        (void)in_->write_all(command.dump() + "\n");
        return wait([&](const json& e) {
            const std::string kind = e.value("event", "");
            return (kind == "reply" || kind == "error") && e.value("to", "") == name;
        });
    }
    json properties(const std::string& item) {
        return call({{"cmd", "get_all"},
                     {"dest", item},
                     {"path", "/StatusNotifierItem"},
                     {"interface", "org.kde.StatusNotifierItem"}})
            .value("value", json());
    }
    json layout(const std::string& item) { return call({{"cmd", "layout"}, {"dest", item}}).value("value", json()); }
    void click(const std::string& item, int id) { call({{"cmd", "click"}, {"dest", item}, {"id", id}}); }

private:
    std::optional<kit::process::Child> child_;
    std::optional<kit::process::Pipe> in_;
    std::optional<kit::process::Pipe> out_;
    std::optional<LineReader> reader_;
    std::deque<json> kept_;
    json ready_;
};

// A FIFO that stand-in programs append one JSON line to per report. It is
// held open for reading and writing, so a writer never waits for a reader.
class ReportFifo {
public:
    explicit ReportFifo(fs::path path) : path_(std::move(path)) {
        if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
        reader_.emplace(fd_);
    }
    ~ReportFifo() {
        if (fd_ >= 0) close(fd_);
    }
    ReportFifo(const ReportFifo&) = delete;
    ReportFifo& operator=(const ReportFifo&) = delete;

    const fs::path& path() const { return path_; }
    // The next report, or null after the time-out.
    json next(std::chrono::milliseconds timeout = patience) {
        const auto line = reader_->next(timeout);
        if (!line) return nullptr;
        return json::parse(*line);
    }

private:
    fs::path path_;
    int fd_ = -1;
    std::optional<LineReader> reader_;
};

enum class Ends : std::uint8_t { at_once, on_term, never_by_term };

// A stand-in program at `path` that reports its start (arguments, the
// descriptors it inherited beyond 0 to 2, VOBI_HOME) to the FIFO, tagged
// with `where`; a server stays until SIGTERM (reporting it) or ignores it.
inline void write_stand_in(const fs::path& path, const fs::path& fifo, std::string_view where, Ends ends) {
    std::ofstream out(path);
    out << "#!" << VOBI_PYTHON << "\n"
        << "import json, os, signal, sys\n"
        << "FIFO = " << json(fifo.string()).dump() << "\n"
        << "WHERE = " << json(std::string(where)).dump() << "\n"
        << "def report(**fields):\n"
        << "    fields.update(name=os.path.basename(sys.argv[0]), where=WHERE, pid=os.getpid())\n"
        << "    with open(FIFO, 'a') as f:\n"
        << "        f.write(json.dumps(fields) + '\\n')\n"
        << "fds = []\n"
        << "for entry in os.listdir('/proc/self/fd'):\n"
        << "    try:\n"
        << "        target = os.readlink('/proc/self/fd/' + entry)\n"
        << "    except OSError:\n"
        << "        continue\n"
        << "    if int(entry) > 2:\n"
        << "        fds.append(target)\n"
        << "report(event='start', args=sys.argv[1:], fds=fds, support=os.environ.get('VOBI_HOME'))\n";
    if (ends == Ends::on_term) {
        out << "def on_term(signum, frame):\n"
            << "    report(event='TERM')\n"
            << "    sys.exit(0)\n"
            << "signal.signal(signal.SIGTERM, on_term)\n"
            << "while True:\n"
            << "    signal.pause()\n";
    } else if (ends == Ends::never_by_term) {
        out << "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
            << "report(event='ignoring')\n"
            << "while True:\n"
            << "    signal.pause()\n";
    }
    out.close();
    fs::permissions(path, fs::perms::owner_all);
}

// A folder laid out as an installed engine with its own runtime, home and
// support folders: bin/ holds the built vobi-app (a hard link where the
// file system allows) and stand-ins for its siblings; path/ is a PATH
// folder with another "vobi-window" that must never be taken.
class Install {
public:
    Install() : fifo_(root_ / "reports") {
        for (const char* folder : {"bin", "path", "run", "home", "support"}) fs::create_directories(root_ / folder);
        fs::permissions(root_ / "run", fs::perms::owner_all);
        std::error_code ec;
        fs::create_hard_link(VOBI_APP_PATH, app(), ec);
        if (ec) fs::copy_file(VOBI_APP_PATH, app());
        write_stand_in(root_ / "bin/vobi-window", fifo_.path(), "beside", Ends::at_once);
        write_stand_in(root_ / "bin/vobi", fifo_.path(), "beside", Ends::on_term);
        write_stand_in(root_ / "path/vobi-window", fifo_.path(), "path", Ends::at_once);
        write_loopback_catalogue();
    }

    fs::path root() const { return root_.path(); }
    fs::path app() const { return root_ / "bin/vobi-app"; }
    fs::path support() const { return root_ / "support"; }
    fs::path socket() const { return root_ / "run/vobi.sock"; }
    ReportFifo& reports() { return fifo_; }

    // The engine's environment: its own folders, English, quiet, and an
    // update feed and model host that refuse at once.
    std::map<std::string, std::optional<std::string>> env() const {
        return {
            {"VOBI_HOME", support().string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "home/.config").string()},
            {"XDG_DATA_HOME", (root_ / "home/.local/share").string()},
            {"PATH", (root_ / "path").string() + ":/usr/bin:/bin"},
            {"LANGUAGE", "en"},
            {"KIT_SILENT", "1"},
            {"TARNWICK_HOME", std::nullopt},
            {"VOBI_TEST_UPDATE_FEED", "https://127.0.0.1:9/linux/latest.json"},
            {"VOBI_TEST_CATALOGUE", (root_ / "loopback-catalogue.json").string()},
        };
    }

    // Runs vobi-app to its end with the arguments.
    testkit::RunResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), app().string());
        return testkit::run(args, testkit::RunOptions{.stdin_text = {}, .env = env(), .cwd = {}});
    }

    void mark_welcome_seen() const { testkit::write_file(support() / ".welcome-seen", ""); }

private:
    // Every bundle hosted where nothing listens: a fetch the engine starts
    // fails at once instead of waiting on the real model host, which a test
    // must never reach.
    void write_loopback_catalogue() const {
        json catalogue = json::object();
        for (const char* id :
             {"parakeet-ultra-onnx", "vobi-voices-onnx", "gemma-4-e4b-it-gguf", "qwen3-14b-gguf", "qwen3.6-27b-gguf"}) {
            catalogue[id] = {
                {"files", json::array({{{"name", "weights.bin"}, {"size", 3}, {"sha256", std::string(64, 'a')}}})},
                {"base", "http://127.0.0.1:9/models"}};
        }
        testkit::write_file(root_ / "loopback-catalogue.json", catalogue.dump());
    }

    testkit::TempDir root_;
    ReportFifo fifo_;
};

// A running tray application.
class Engine {
public:
    // `launcher` runs in front of the program and execs it (prlimit, say),
    // so that the pid is the engine's.
    Engine(const Install& install, std::vector<std::string> args,
           std::map<std::string, std::optional<std::string>> extra_env = {}, std::vector<std::string> launcher = {}) {
        kit::process::Command command{.program = install.app().string(), .args = std::move(args)};
        if (!launcher.empty()) {
            command.args.insert(command.args.begin(), command.program);
            command.args.insert(command.args.begin(), launcher.begin() + 1, launcher.end());
            command.program = launcher.front();
        }
        command.env = install.env();
        for (auto& [k, v] : extra_env) command.env[k] = v;
        command.stderr_mode = kit::process::Stdio::inherit;
        auto child = kit::process::spawn(command);
        if (!child) throw std::runtime_error(child.error().message);
        child_.emplace(std::move(*child));
    }
    ~Engine() {
        if (child_) {
            (void)child_->kill(SIGKILL);
            (void)child_->wait();
        }
    }
    pid_t pid() const { return child_->pid(); }
    // The exit status once it ended, or none after the time-out.
    std::optional<kit::process::ExitStatus> wait_exit(std::chrono::milliseconds timeout = patience) {
        auto status = child_->wait_for(timeout);
        if (!status || !*status) return std::nullopt;
        return **status;
    }

    // The names of its threads.
    std::vector<std::string> thread_names() const {
        std::vector<std::string> names;
        for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid()) / "task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        return names;
    }

    // Its children that have ended but were not reaped.
    std::vector<pid_t> zombie_children() const {
        std::vector<pid_t> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string text;
            std::getline(stat, text);
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
            if (parent == pid() && state == 'Z') found.push_back(std::stoi(name));
        }
        return found;
    }

private:
    std::optional<kit::process::Child> child_;
};

// Reaping happens on another thread of the engine: the only thing to wait
// for is the zombie's disappearance, checked until it has gone.
inline bool zombies_gone(const Engine& engine, std::chrono::milliseconds timeout = patience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!engine.zombie_children().empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What a child of this test process inherits from it besides the standard
// streams (the test runner's own descriptors), as a child sees them.
inline json inheritable_descriptors() {
    std::vector<std::string> targets;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = fcntl(fd, F_GETFD);
        if (fd <= 2 || flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
        std::error_code ec;
        const auto target = fs::read_symlink(entry.path(), ec);
        if (!ec) targets.push_back(target.string());
    }
    std::sort(targets.begin(), targets.end());
    return targets;
}

// A child's report of its descriptors, in the same order.
inline json sorted(json list) {
    std::sort(list.begin(), list.end());
    return list;
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace tray_test
