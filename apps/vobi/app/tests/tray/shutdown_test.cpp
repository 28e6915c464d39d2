// How the built tray application ends: every child it started is ended
// with it, and the socket file it leaves is never one it no longer owns.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <set>

#include <vobi-core/records/prefs.hpp>

#include "tray_test_kit.hpp"
#include "vobi-app/engine/control_socket.hpp"

namespace {

using namespace tray_test;

// A sound tool whose event stream never ends by itself, and a curl that
// never finishes its transfer; each reports its start with its arguments.
std::string waiting_tool(const fs::path& fifo, std::string_view name) {
    return std::string("#!") + VOBI_PYTHON + "\n" +
           "import json, os, signal, sys\n"
           "if sys.argv[1:2] == ['list']:\n"
           "    sys.exit(0)\n"
           "with open(" +
           json(fifo.string()).dump() + ", 'a') as f:\n" +
           "    f.write(json.dumps({'name': " + json(std::string(name)).dump() +
           ", 'args': sys.argv[1:], 'pid': os.getpid()}) + '\\n')\n"
           "while True:\n"
           "    signal.pause()\n";
}

bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

// The row of the menu with this label, or 0.
int row_id(const json& layout, std::string_view label) {
    if (layout.is_null()) return 0;
    for (const json& row : layout[1][2]) {
        if (row[1].value("label", "") == label) return row[0].get<int>();
    }
    return 0;
}

// The engine with stand-in tools on its PATH and the install's catalogue,
// hosted nowhere that answers (only the stand-in curl is ever asked): at start it runs `pactl subscribe`, the real "--models" child
// (which runs curl) and, for the balanced notes model the settings want,
// a curl of its own.
class Shutdown : public ::testing::Test {
protected:
    Install install;

    void SetUp() override {
        install.mark_welcome_seen();
        const fs::path tools = install.root() / "path";
        for (const auto& [file, name] : {std::pair{"pactl", "pactl"}, std::pair{"curl", "curl"}}) {
            testkit::write_file(tools / file, waiting_tool(install.reports().path(), name));
            fs::permissions(tools / file, fs::perms::owner_all);
        }
        vobi::Prefs prefs = vobi::default_prefs();
        prefs.notes_model = vobi::NotesTier::balanced;
        testkit::write_file(install.support() / "settings.json", vobi::write_prefs(prefs));
    }
};

// The end of a process that need not be our child, waited for by its
// process descriptor; false when it still runs after the patience.
bool ends(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd ended{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&ended, 1, static_cast<int>(patience.count()));
    ::close(fd);
    return ready == 1;
}

// The part locks beside the models: a fetch that ended leaves none.
std::vector<std::string> part_locks(const fs::path& models) {
    std::vector<std::string> found;
    if (!fs::exists(models)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(models)) {
        if (entry.path().string().ends_with(".part.lock")) found.push_back(entry.path().string());
    }
    return found;
}

struct EndOfEngine {
    std::string name;
    int signal = 0;  // sent to the engine; none: "--quit"
};

void PrintTo(const EndOfEngine& c, std::ostream* out) { *out << c.name; }

class EngineEnd : public Shutdown, public ::testing::WithParamInterface<EndOfEngine> {};

// However the engine ends, every child it started ends with it: "--quit",
// a logout's SIGTERM and a Ctrl-C run the shutdown (status 0, the socket
// file gone); after a kill -9 the children end by themselves. The voice
// fetch it was running leaves no part lock behind either way.
TEST_P(EngineEnd, EveryChildTheEngineStartedEndsWithIt) {
    const EndOfEngine& c = GetParam();
    Engine engine(install, {"--background"});
    // pactl subscribe, the fetch child's curl, the notes download's curl.
    std::set<pid_t> started;
    std::multiset<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        const json report = install.reports().next();
        ASSERT_FALSE(report.is_null()) << "only " << i << " of the children reported";
        started.insert(report["pid"].get<pid_t>());
        seen.insert(report["name"].get<std::string>() + " " + report["args"][0].get<std::string>());
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"pactl subscribe", "curl -fsSL", "curl -fsSL"}));
    // The fetch child itself: the engine's own child that runs a curl.
    for (const pid_t pid : started) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        int parent = 0;
        ASSERT_EQ(std::sscanf(text.c_str() + text.rfind(')') + 1, " %*c %d", &parent), 1);
        if (parent != engine.pid()) started.insert(parent);
    }
    ASSERT_EQ(started.size(), 4u);
    EXPECT_FALSE(part_locks(install.support() / "Models").empty()) << "no fetch under way";

    if (c.signal == 0) {
        const auto quitting = install.run({"--quit"});
        EXPECT_EQ(quitting.exit_code, 0) << quitting.err;
    } else {
        ASSERT_EQ(::kill(engine.pid(), c.signal), 0);
    }
    const auto status = engine.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the engine did not end";
    if (c.signal == SIGKILL) {
        EXPECT_EQ(status->signal, SIGKILL);
    } else {
        EXPECT_EQ(status->code, 0);
        EXPECT_FALSE(fs::exists(install.socket()));
    }
    for (const pid_t pid : started) {
        EXPECT_TRUE(ends(pid)) << pid << " outlived the engine";
        EXPECT_FALSE(running(pid)) << pid;
    }
    // A kill -9 leaves the lock of the engine's own notes download, which
    // the next download takes over; the fetch child's are gone.
    std::vector<std::string> left = part_locks(install.support() / "Models");
    if (c.signal == SIGKILL) {
        std::erase_if(left, [](const std::string& lock) { return lock.find("/qwen3-14b-gguf/") != std::string::npos; });
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ends, EngineEnd,
                         ::testing::Values(EndOfEngine{.name = "Quit", .signal = 0},
                                           EndOfEngine{.name = "Term", .signal = SIGTERM},
                                           EndOfEngine{.name = "Interrupt", .signal = SIGINT},
                                           EndOfEngine{.name = "Kill", .signal = SIGKILL}),
                         [](const auto& info) { return info.param.name; });

// An update's new engine binds the path while the old one still runs (the
// old one removed its file just before starting it); the old one's end
// leaves the new socket where it is.
TEST_F(Shutdown, TheSocketFileOfAnotherListenerOutlivesTheEngine) {
    Peer peer({"watcher"});
    Engine engine(install, {"--background"});
    const json registered = peer.wait_event("registered");
    ASSERT_FALSE(registered.is_null());
    const std::string item = registered["service"];
    ASSERT_TRUE(vobi::app::send_control_command_to(install.socket(), "pending"));

    ASSERT_EQ(::unlink(install.socket().c_str()), 0);
    auto successor = vobi::app::bind_control_socket(install.socket());
    ASSERT_TRUE(successor.has_value());
    struct stat bound {};
    ASSERT_EQ(::lstat(install.socket().c_str(), &bound), 0);

    const int quit_row = row_id(peer.layout(item), "Quit Vobi");
    ASSERT_NE(quit_row, 0);
    peer.click(item, quit_row);
    const auto status = engine.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the engine did not end";
    EXPECT_EQ(status->code, 0);

    struct stat after {};
    ASSERT_EQ(::lstat(install.socket().c_str(), &after), 0) << "the successor's socket file was removed";
    EXPECT_EQ(after.st_ino, bound.st_ino);
}

// A curl that never finishes what the update asks of it, reporting its
// start; given a feed, it answers the feed's address with it at once. A
// download gets a part of its file written first.
std::string update_curl(const fs::path& fifo, const std::optional<std::string>& feed) {
    return std::string("#!") + VOBI_PYTHON + "\n" +
           "import json, os, signal, sys\n"
           "args = sys.argv[1:]\n"
           "FEED = " +
           (feed ? json(*feed).dump() : std::string("None")) +
           "\n"
           "if FEED is not None and any(a.endswith('/latest.json') for a in args):\n"
           "    sys.stdout.write(FEED)\n"
           "    sys.exit(0)\n"
           "if '-o' in args:\n"
           "    with open(args[args.index('-o') + 1], 'wb') as f:\n"
           "        f.write(b'part of it')\n"
           "with open(" +
           json(fifo.string()).dump() +
           ", 'a') as f:\n"
           "    f.write(json.dumps({'name': 'curl', 'args': args, 'pid': os.getpid()}) + '\\n')\n"
           "while True:\n"
           "    signal.pause()\n";
}

struct UpdateAtQuit {
    std::string name;
    // What the check finds: nothing yet (its curl waits), or an update to
    // install (the download's curl waits).
    bool offered = false;
    std::string waiting_for;  // the address the waiting curl was given
};

void PrintTo(const UpdateAtQuit& c, std::ostream* out) { *out << c.name; }

class UpdateWorkAtQuit : public Shutdown, public ::testing::WithParamInterface<UpdateAtQuit> {};

// The user's "Check for Updates" (and the install a found update starts)
// runs curl against a host that never answers; a quit ends that curl and
// the engine with it, and a download cut short leaves no part behind.
TEST_P(UpdateWorkAtQuit, AQuitEndsTheCurlOfTheUpdateUnderWay) {
    const UpdateAtQuit& c = GetParam();
    const std::string download = "https://127.0.0.1:9/linux/Vobi-99.0.0-x86_64.AppImage";
    const json feed = {
        {"version", "99.0.0"},
        {"pub_date", "2026-12-07T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", download}, {"signature", "c2ln"}, {"sha256", std::string(64, 'b')}}}}}};
    testkit::write_file(install.root() / "path/curl",
                        update_curl(install.reports().path(), c.offered ? std::optional(feed.dump()) : std::nullopt));
    fs::permissions(install.root() / "path/curl", fs::perms::owner_all);
    // This program's own image, as an AppImage's runtime would name it.
    const fs::path image = install.root() / "Vobi.AppImage";
    testkit::write_file(image, "the installed image");
    const std::map<std::string, std::optional<std::string>> env = {{"APPIMAGE", image.string()},
                                                                   {"APPDIR", (install.root() / "bin").string()}};

    Peer peer({"watcher"});
    Engine engine(install, {"--background"}, env);
    const json registered = peer.wait_event("registered");
    ASSERT_FALSE(registered.is_null());
    const std::string item = registered["service"];
    const int update_row = row_id(peer.layout(item), "Check for Updates");
    ASSERT_NE(update_row, 0);
    peer.click(item, update_row);

    // The reports of the other curls (the model fetches) pass by.
    std::optional<pid_t> waiting;
    while (!waiting) {
        const json report = install.reports().next();
        ASSERT_FALSE(report.is_null()) << "no curl was given " << c.waiting_for;
        const json& args = report["args"];
        if (!args.empty() && args.back() == c.waiting_for) waiting = report["pid"].get<pid_t>();
    }

    const auto quitting = install.run({"--quit"});
    EXPECT_EQ(quitting.exit_code, 0) << quitting.err;
    const auto status = engine.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the engine did not end";
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(running(*waiting)) << "curl " << *waiting << " outlived the engine";
    EXPECT_FALSE(fs::exists(install.root() / "Vobi.AppImage.update"));
    EXPECT_EQ(testkit::read_file(image), "the installed image");
}

INSTANTIATE_TEST_SUITE_P(Update, UpdateWorkAtQuit,
                         ::testing::Values(UpdateAtQuit{.name = "Check",
                                                        .offered = false,
                                                        .waiting_for = "https://127.0.0.1:9/linux/latest.json"},
                                           UpdateAtQuit{
                                               .name = "Install",
                                               .offered = true,
                                               .waiting_for = "https://127.0.0.1:9/linux/Vobi-99.0.0-x86_64.AppImage"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
