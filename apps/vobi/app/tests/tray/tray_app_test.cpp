// The built vobi-app as the tray application, from an installation folder
// of its own, against the stand-in desktop on the test's session bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include <vobi-core/agents/grants.hpp>

#include <fmt/format.h>
#include <kit-process/unique_fd.hpp>

#include "tray_test_kit.hpp"
#include "vobi-app/engine/control_socket.hpp"
#include "vobi-app/tray/tray_icon.hpp"

namespace {

using namespace tray_test;

std::string log_text(const Install& install) { return testkit::read_file(install.support() / "vobi.log"); }

std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void agent_access_on(const Install& install) {
    vobi::AgentGrants grants = vobi::load_agent_grants(install.support());
    grants.on = true;
    ASSERT_TRUE(vobi::save_agent_grants(install.support(), grants).has_value());
}

json rows(const json& layout) { return layout.is_null() ? json() : layout[1][2]; }

// "--quit" as a user runs it: the instance has ended, cleanly, and its
// socket file is gone.
void quit(Install& install, Engine& engine) {
    const auto quitting = install.run({"--quit"});
    EXPECT_EQ(quitting.exit_code, 0) << quitting.err;
    const auto status = engine.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the engine did not end";
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(fs::exists(install.socket()));
}

TEST(TrayApp, StartsAsTheTrayItemWithTheWelcomeAndTheAgentServerAndQuitsCleanly) {
    Peer peer({"watcher", "notifications"});
    Install install;
    agent_access_on(install);
    Engine engine(install, {});

    // The agent server and the welcome page, both from beside the
    // executable, neither holding a descriptor of the engine. Each reports
    // when its own start-up is done, so the two may come in either order.
    std::map<std::string, json> started;
    for (int i = 0; i < 2; ++i) {
        const json report = install.reports().next();
        started[report.value("name", "")] = report;
    }
    const json& server = started["vobi"];
    EXPECT_EQ(server["where"], "beside");
    EXPECT_EQ(server["args"], json({"serve", "--support-dir", install.support().string()}));
    EXPECT_EQ(server["fds"], json::array());
    const json& welcome = started["vobi-window"];
    EXPECT_EQ(welcome["where"], "beside");
    EXPECT_EQ(welcome["args"], json({"--welcome"}));
    EXPECT_EQ(welcome["fds"], json::array());

    const json registered = peer.wait_event("registered");
    ASSERT_FALSE(registered.is_null());
    const std::string item = registered["service"];
    const json properties = peer.properties(item);
    EXPECT_EQ(properties["Id"], "app.vobi.Vobi");
    EXPECT_EQ(properties["Title"], "Vobi");
    EXPECT_EQ(properties["Category"], "ApplicationStatus");
    EXPECT_EQ(properties["Status"], "Active");
    EXPECT_EQ(properties["IconPixmap"], json({{32, 32, hex(vobi::app::draw_tray_icon(vobi::app::idle_mask).argb)}}));
    EXPECT_EQ(properties["ToolTip"], json({"", json::array(), "Vobi", "Vobi - Downloading the model, 0%"}));
    EXPECT_EQ(properties["Menu"], "/MenuBar");
    EXPECT_EQ(properties["ItemIsMenu"], false);

    const auto choice = [](int id, const char* label) {
        return json({id, {{"enabled", true}, {"label", label}, {"visible", true}}, json::array()});
    };
    const auto separator = [](int id) { return json({id, {{"type", "separator"}, {"visible", true}}, json::array()}); };
    const json want = {
        {1, {{"enabled", false}, {"label", "Downloading the model, 0%"}, {"visible", true}}, json::array()},
        choice(2, "All notes\u2026"),
        choice(3, "Take notes of this call"),
        separator(4),
        choice(5, "Welcome to Vobi\u2026"),
        choice(6, "Settings\u2026"),
        choice(7, "Check for Updates"),
        separator(8),
        choice(9, "Quit Vobi"),
    };
    EXPECT_EQ(rows(peer.layout(item)), want);

    // The threads the engine names.
    const auto names = engine.thread_names();
    for (const char* name : {"kit-tray", "kit-tray-dbus", "vobi diagnostic"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    // The welcome window ended at once: it does not stay a zombie.
    EXPECT_TRUE(zombies_gone(engine));

    quit(install, engine);
    // The agent server was asked to stop before it was made to.
    EXPECT_EQ(install.reports().next()["event"], "TERM");
    const std::string log = log_text(install);
    EXPECT_EQ(count(log, " launch version=0.2.5\n"), 1u) << log;
    EXPECT_NE(log.find(" agents serve=" + (install.root() / "bin/vobi").string() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" window program=" + (install.root() / "bin/vobi-window").string() + "\n"), std::string::npos)
        << log;
}

TEST(TrayApp, EveryRowReachesTheRunLoop) {
    Peer peer({"watcher", "notifications"});
    Install install;
    // No sound server: the recorder tools end at once without a byte and
    // the default output cannot be found.
    for (const char* tool : {"pw-record", "parecord", "pactl"}) {
        const fs::path path = install.root() / "path" / tool;
        testkit::write_file(path, "#!/bin/sh\nexit 1\n");
        fs::permissions(path, fs::perms::owner_all);
    }
    Engine engine(install, {"--background"});
    const json registered = peer.wait_event("registered");
    ASSERT_FALSE(registered.is_null());
    const std::string item = registered["service"];
    const auto notice_of = [&](std::string_view summary) {
        return peer.wait([&](const json& e) {
            return e.value("event", "") == "notify" && e.value("summary", "") == summary;
        });
    };

    // The caption does nothing; "take" records, and a recording that
    // cannot hear anything says so and ends failed at once, its folder
    // kept: the row offers to take notes again, not to stop. None opens a
    // window: the next report is the one of "notes".
    peer.click(item, 1);
    peer.click(item, 3);
    EXPECT_EQ(notice_of("CAN'T RECORD").value("body", ""), "Recording could not start. Please try again.");
    // The menu follows the notice on the tray's own thread.
    const auto row_3 = [&] {
        const json all = rows(peer.layout(item));
        return all.size() > 2 ? all[2][1].value("label", "") : std::string();
    };
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (row_3() != "Take notes of this call" && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(row_3(), "Take notes of this call");
    std::vector<std::string> failures;
    for (const auto& entry : fs::directory_iterator(install.support() / "Meetings")) {
        const json record = json::parse(testkit::read_file(entry.path() / "meeting.json"));
        failures.push_back(record.value("status", "") + " " + record.value("failure", ""));
    }
    EXPECT_EQ(failures, std::vector<std::string>{"failed recording"});
    struct Row {
        int id;
        json args;
    };
    for (const Row& row : {Row{2, {"--notes"}}, Row{5, {"--welcome"}}, Row{6, json::array()}}) {
        peer.click(item, row.id);
        const json report = install.reports().next();
        EXPECT_EQ(report["where"], "beside") << row.id;
        EXPECT_EQ(report["args"], row.args) << row.id;
    }
    // "update" checks (the test feed refuses) and says that it could not:
    // never that the program is up to date.
    peer.click(item, 7);
    const json notice = notice_of("CAN'T CHECK");
    ASSERT_FALSE(notice.is_null());
    EXPECT_EQ(notice["body"], "Can't check now, try later");
    EXPECT_EQ(notice["expire_timeout"], 4000);
    EXPECT_EQ(notice["hints"], json({{"desktop-entry", "app.vobi.Vobi"}, {"transient", true}}));

    // "quit" ends it: status 0, the socket file gone.
    peer.click(item, 9);
    const auto status = engine.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(fs::exists(install.socket()));
    EXPECT_TRUE(peer.wait_event("name_lost").value("name", "") == item);
}

TEST(TrayApp, ASecondStartOpensTheNotesOfTheFirstAndLeavesOneInstance) {
    Peer peer({"watcher"});
    Install install;
    install.mark_welcome_seen();
    Engine first(install, {});
    ASSERT_FALSE(peer.wait_event("registered").is_null());

    const auto second = install.run({});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    const json report = install.reports().next();
    EXPECT_EQ(report["args"], json({"--notes"}));
    EXPECT_EQ(count(log_text(install), " launch "), 1u) << "the second start wrote to the log";
    // One item only: the first one is still the only registration.
    EXPECT_TRUE(peer.wait_event("registered", std::chrono::milliseconds(0)).is_null());
    quit(install, first);
}

// How many of `pids` wait for a lock of a lock file, as /proc/locks lists
// them. Each process once: the file is read in pieces while other
// processes take and drop locks, so a line can come twice. And only those:
// the inode of an earlier round's lock file, removed with its folder, can
// be given to this one while a process of that round is still listed.
std::size_t lock_waiters(const fs::path& file, const std::set<pid_t>& pids) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    // "MAJOR:MINOR:INODE" as the kernel writes it: another file system's
    // file of the same inode number is not this one.
    const std::string inode =
        fmt::format(" {:02x}:{:02x}:{} ", ::major(info.st_dev), ::minor(info.st_dev), info.st_ino);
    std::ifstream locks("/proc/locks");
    std::set<pid_t> waiting;
    for (std::string line; std::getline(locks, line);) {
        const std::size_t at = line.find(inode);
        if (line.find(" -> ") == std::string::npos || at == std::string::npos) continue;
        // "... WRITE <pid> MAJOR:MINOR:INODE ...": the pid stands just before.
        const std::size_t pid_start = line.rfind(' ', at - 1);
        if (pid_start == std::string::npos) continue;
        const std::string pid_text = line.substr(pid_start + 1, at - pid_start - 1);
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        if (error == std::errc() && end == pid_text.data() + pid_text.size() && pids.contains(pid)) waiting.insert(pid);
    }
    return waiting.size();
}

// Two starts at once, as a login's autostart and a click may make them:
// one becomes the engine, the other asks it to open its notes and ends.
// The test holds the start lock until both wait for it, so that both go on
// at the same instant; round after round, never two engines.
TEST(TrayApp, TwoStartsAtOnceLeaveOneEngine) {
    for (int round = 0; round < 10; ++round) {
        Install install;
        install.mark_welcome_seen();
        const fs::path lock_file = install.socket().string() + ".lock";
        kit::process::UniqueFd held(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
        std::array<std::optional<Engine>, 2> engines;
        for (auto& engine : engines) engine.emplace(install, std::vector<std::string>{"--background"});
        // No event tells that a process waits on a lock: /proc/locks is
        // read until it lists both.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        std::size_t waiting = 0;
        const std::set<pid_t> starts = {engines[0]->pid(), engines[1]->pid()};
        while ((waiting = lock_waiters(lock_file, starts)) < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(waiting, 2u) << "round " << round << ": the starts did not wait for the lock";
        held.reset();

        std::array<pollfd, 2> ends{};
        for (std::size_t i = 0; i < 2; ++i) {
            ends[i] = {.fd = static_cast<int>(::syscall(SYS_pidfd_open, engines[i]->pid(), 0)),
                       .events = POLLIN,
                       .revents = 0};
            ASSERT_GE(ends[i].fd, 0);
        }
        // The one that lost ends at once; the limit only bounds a failure.
        ASSERT_EQ(::poll(ends.data(), 2, static_cast<int>(patience.count())), 1)
            << "round " << round << ": " << (ends[0].revents == 0 && ends[1].revents == 0 ? "none" : "both")
            << " ended";
        const std::size_t loser = ends[0].revents != 0 ? 0 : 1;
        for (const pollfd& end : ends) ::close(end.fd);
        const auto lost = engines[loser]->wait_exit();
        ASSERT_TRUE(lost.has_value());
        EXPECT_EQ(lost->code, 0) << "round " << round;
        // Its "open" reached the other, which opens the notes.
        EXPECT_EQ(install.reports().next()["args"], json({"--notes"})) << "round " << round;
        EXPECT_EQ(count(log_text(install), " launch "), 1u) << "round " << round;
        quit(install, *engines[1 - loser]);
    }
}

// The tray applications of this install that run now: its vobi-app started
// with no argument or with "--background" (not the fetch child, not
// "--quit"), zombies left out.
std::vector<pid_t> engines_of(const Install& install) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) != install.app() || ec) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos || text.size() < close + 3 || text[close + 2] == 'Z') continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::vector<std::string> args;
        for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
        if (args.size() == 1 || (args.size() == 2 && args[1] == "--background")) found.push_back(std::stoi(name));
    }
    return found;
}

// The end of a process that need not be our child, waited for by its
// process descriptor.
bool ends(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd ended{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(patience.count()));
    ::close(fd);
    return ready == 1;
}

struct StartAtQuit {
    std::string name;
    bool recording = false;
    std::chrono::milliseconds after{0};  // from the "quit" to the start
    // Connections that never say a word, made to each engine before it is
    // asked to quit.
    std::size_t silent_clients = 0;
};

// `count` connections to the socket at `path` that never say a word.
std::vector<kit::process::UniqueFd> connect_silent(const fs::path& path, std::size_t count) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    std::vector<kit::process::UniqueFd> clients;
    for (std::size_t i = 0; i < count; ++i) {
        kit::process::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        clients.push_back(std::move(fd));
    }
    return clients;
}

void PrintTo(const StartAtQuit& c, std::ostream* out) { *out << c.name; }

class StartDuringQuit : public ::testing::TestWithParam<StartAtQuit> {};

// A start that comes as the engine quits, with or without a call being
// recorded, and with or without clients that hold connections and say
// nothing: either its "open" reached the quitting engine, which then
// opens the notes and leaves an engine in its place, or it found the
// socket gone and is the engine itself. Never none, never two, and no
// silent client holds up either quit.
TEST_P(StartDuringQuit, LeavesOneEngine) {
    const StartAtQuit& c = GetParam();
    Install install;
    install.mark_welcome_seen();
    // Sound tools that record a little and then wait to be stopped.
    for (const auto& [tool, script] :
         {std::pair{"pw-record", "#!/bin/sh\nhead -c 32000 /dev/zero\nexec sleep 600\n"},
          std::pair{"pactl",
                    "#!/bin/sh\ncase \"$1\" in get-default-sink) echo test_sink ;; subscribe) exec sleep 600 ;; "
                    "esac\nexit 0\n"}}) {
        testkit::write_file(install.root() / "path" / tool, script);
        fs::permissions(install.root() / "path" / tool, fs::perms::owner_all);
    }
    // An engine started by the quitting one is no child of this test: it
    // is ended here should the test stop half-way.
    struct EndLeftEngines {
        const Install& install;
        ~EndLeftEngines() {
            for (const pid_t pid : engines_of(install)) ::kill(pid, SIGKILL);
        }
    } const end_left{install};
    Peer peer({"watcher"});
    std::optional<Engine> first(std::in_place, install, std::vector<std::string>{"--background"});
    const json registered = peer.wait_event("registered");
    ASSERT_FALSE(registered.is_null());
    if (c.recording) {
        peer.click(registered["service"], 3);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        const auto recorded = [&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(install.support() / "Meetings", ec)) {
                if (fs::file_size(entry.path() / "mic.pcm", ec) > 0 && !ec) return true;
            }
            return false;
        };
        while (!recorded() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(recorded()) << "the call was not recorded";
    }

    const auto silent = connect_silent(install.socket(), c.silent_clients);
    ASSERT_TRUE(vobi::app::send_control_command_to(install.socket(), "quit"));
    std::this_thread::sleep_for(c.after);
    std::optional<Engine> second(std::in_place, install, std::vector<std::string>{});
    const auto ended = first->wait_exit();
    ASSERT_TRUE(ended.has_value()) << "the first engine did not end";
    EXPECT_EQ(ended->code, 0);

    // Whichever it is, one engine listens, and only one.
    std::vector<pid_t> running;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (((running = engines_of(install)).size() != 1 || !fs::exists(install.socket())) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(running.size(), 1u);
    const pid_t engine = running[0];
    if (engine != second->pid()) {
        // The start told the quitting engine: it ended at once, and the
        // notes it asked for opened.
        const auto told = second->wait_exit();
        ASSERT_TRUE(told.has_value());
        EXPECT_EQ(told->code, 0);
        EXPECT_EQ(install.reports().next()["args"], json({"--notes"}));
    }
    // The engine left answers, and with it gone none is left.
    const auto silent_to_the_last = connect_silent(install.socket(), c.silent_clients);
    const auto quitting = install.run({"--quit"});
    EXPECT_EQ(quitting.exit_code, 0) << quitting.err;
    EXPECT_TRUE(ends(engine));
    if (engine == second->pid()) {
        EXPECT_TRUE(second->wait_exit().has_value());
    }
    EXPECT_EQ(engines_of(install), std::vector<pid_t>{});
}

std::vector<StartAtQuit> starts_at_quit() {
    std::vector<StartAtQuit> cases;
    for (const bool recording : {false, true}) {
        for (const int ms : {0, 50, 100, 200, 300}) {
            cases.push_back({.name = (recording ? "Recording" : "Idle") + std::string("After") + std::to_string(ms) + "ms",
                             .recording = recording,
                             .after = std::chrono::milliseconds(ms)});
        }
    }
    for (const bool recording : {false, true}) {
        cases.push_back({.name = std::string(recording ? "Recording" : "Idle") + "Beside200SilentClients",
                         .recording = recording,
                         .after = std::chrono::milliseconds(50),
                         .silent_clients = 200});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Starts, StartDuringQuit, ::testing::ValuesIn(starts_at_quit()),
                         [](const auto& info) { return info.param.name; });

// An engine short of descriptors, its held connections taking every one
// there is, still reads a quit queued behind 200 silent clients at once
// rather than as each silent one's time runs out.
TEST(TrayApp, AnEngineOutOfDescriptorsStillReadsAQuitBesideSilentClients) {
    Install install;
    install.mark_welcome_seen();
    Peer peer({"watcher"});
    Engine engine(install, {"--background"}, {}, {"prlimit", "--nofile=40", "--"});
    ASSERT_FALSE(peer.wait_event("registered").is_null());
    const auto silent = connect_silent(install.socket(), 200);
    const auto quitting = install.run({"--quit"});
    EXPECT_EQ(quitting.exit_code, 0) << quitting.err;
    const auto ended = engine.wait_exit();
    ASSERT_TRUE(ended.has_value()) << "the engine did not end";
    EXPECT_EQ(ended->code, 0) << "signal " << ended->signal;
}

// The narrowest case of a start during a quit: its "open" is written just
// after the "quit", while the engine still listens. The quitting engine
// reads it, opens the notes and leaves one engine in its place.
TEST(TrayApp, AnOpenJustAfterTheQuitLeavesOneEngineAndOpensTheNotes) {
    Install install;
    install.mark_welcome_seen();
    struct EndLeftEngines {
        const Install& install;
        ~EndLeftEngines() {
            for (const pid_t pid : engines_of(install)) ::kill(pid, SIGKILL);
        }
    } const end_left{install};
    Peer peer({"watcher"});
    std::optional<Engine> first(std::in_place, install, std::vector<std::string>{"--background"});
    ASSERT_FALSE(peer.wait_event("registered").is_null());
    ASSERT_TRUE(vobi::app::send_control_command_to(install.socket(), "quit"));
    ASSERT_TRUE(vobi::app::send_control_command_to(install.socket(), "open")) << "the engine had gone already";
    const auto ended = first->wait_exit();
    ASSERT_TRUE(ended.has_value()) << "the engine did not end";
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(install.reports().next()["args"], json({"--notes"}));
    std::vector<pid_t> running;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (((running = engines_of(install)).size() != 1 || !fs::exists(install.socket())) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(running.size(), 1u);
    EXPECT_NE(running[0], first->pid());
    const auto quitting = install.run({"--quit"});
    EXPECT_EQ(quitting.exit_code, 0) << quitting.err;
    EXPECT_TRUE(ends(running[0]));
    EXPECT_EQ(engines_of(install), std::vector<pid_t>{});
}

TEST(TrayApp, RunsWithoutASessionBus) {
    Install install;
    // No bus address, and none in the runtime folder.
    Engine engine(install, {}, {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    // Start-up went to its end (the welcome comes after the tray)...
    EXPECT_EQ(install.reports().next()["args"], json({"--welcome"}));
    // ...and the socket is served by the run loop.
    EXPECT_TRUE(vobi::app::send_control_command_to(install.socket(), "open"));
    EXPECT_EQ(install.reports().next()["args"], json({"--notes"}));
    quit(install, engine);
}

TEST(TrayApp, AStaleSocketFileIsReplaced) {
    Install install;
    install.mark_welcome_seen();
    {
        // A socket a crashed instance left: bound, then closed.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = install.socket().string();
        std::copy(path.begin(), path.end(), address.sun_path);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
        ASSERT_TRUE(fs::exists(install.socket()));
    }
    Peer peer({"watcher"});
    Engine engine(install, {});
    ASSERT_FALSE(peer.wait_event("registered").is_null());
    EXPECT_TRUE(vobi::app::send_control_command_to(install.socket(), "open"));
    EXPECT_EQ(install.reports().next()["args"], json({"--notes"}));
    quit(install, engine);
}

}  // namespace
