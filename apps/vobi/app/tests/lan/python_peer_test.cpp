// An independent device against the engine's listener: a Python peer on
// dissononce and cryptography that shares no code with ours completes the
// handshake, reads the listener's Hello and opens the envelopes it sends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/testkit.hpp"
#include "vobi-core/lan/identity.hpp"
#include "vobi-core/lan/paired_devices.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/sync/sync_row_table.hpp"
#include "vobi-core/sync/sync_store.hpp"

// Drives a full sync session between two other processes: the probe program acting as device A's
// listener, and a Python script acting as the enrolled peer. run_python_peer prepares A's folder
// through one-shot probe commands, starts the listener, learns its port from the log, connects,
// and hands the open socket to the script. The script's JSON output comes back in a PeerReport
// next to the values A is known to hold, and the tests compare the two. Setup order matters: A's
// library and the peer's enrolment must exist before the sealed epoch key can be read, and that
// happens before the listener starts.
extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string probe = VOBI_SYNC_PROBE_PATH;
constexpr const char* system_python = "/usr/bin/python3";

// Runs the probe to completion and parses the first line of its output; without a newline, find
// gives npos and the whole output is parsed. A non-zero exit is recorded but does not stop here,
// so output that is not JSON then throws from parse.
json probe_line(const std::vector<std::string>& args) {
    std::vector<std::string> argv{probe};
    argv.insert(argv.end(), args.begin(), args.end());
    const testkit::RunResult result = testkit::run(argv);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    return json::parse(result.out.substr(0, result.out.find('\n')));
}

// A child process owned by scope: unless wait has reaped it, the destructor terminates and reaps
// it, so a failed assertion leaves no listener running. A descriptor argument of -1 leaves that
// stream as inherited.
struct Spawned {
    pid_t pid = -1;
    Spawned(const std::vector<std::string>& argv, int fd3, int fd1) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate at 3 lacks the close-on-exec flag, so it reaches the child although the
        // caller's socket was opened with SOCK_CLOEXEC.
        if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
        if (fd1 >= 0) posix_spawn_file_actions_adddup2(&actions, fd1, 1);
        // posix_spawn takes mutable char pointers, so raw points into this copy, which must stay
        // unchanged until the spawn returns.
        std::vector<std::string> copy = argv;
        std::vector<char*> raw;
        for (auto& a : copy) raw.push_back(a.data());
        raw.push_back(nullptr);
        // raw[0] is used as a path with no PATH search, hence the absolute interpreter path.
        EXPECT_EQ(::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Once reaped, the pid may be reused by the system; clearing it keeps the destructor from
        // signalling another process.
        pid = -1;
        // Death by signal yields -1, so it can't pass for a clean exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Spawned() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Polls the log up to 200 times at 50 ms, about 10 s, because the listener picks its port only
// after it has started. The log may not exist yet; it then reads as empty text and the loop goes
// on.
std::string listener_port(const fs::path& support) {
    const std::regex line("sync listener port=([0-9]+)");
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::ifstream log(support / "vobi.log");
        const std::string text((std::istreambuf_iterator<char>(log)), {});
        std::smatch m;
        if (std::regex_search(text, m, line)) return m[1];
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no listener line";
    return "0";
}

struct PeerReport {
    json keys;
    std::string library, epoch;
    json report;
};

// One session of the Python device against a listening A on which it is
// enrolled; `then` is what it does after A's BatchesDone.
void run_python_peer(const std::string& then, PeerReport& result) {
    // Declared before the child processes, so these folders are removed only after the destructors
    // below have stopped them.
    testkit::TempDir a, peer, out;
    const json a_keys = probe_line({"identity", a.path().string()});
    probe_line({"found", a.path().string()});
    const json p_keys = probe_line({"identity", peer.path().string()});
    const std::string p_id = p_keys.at("device");
    // Enrolling returns the epoch's id, which together with the peer's id names the sealed row
    // looked up below.
    const std::string epoch =
        probe_line({"enrol", a.path().string(), p_id, p_keys.at("noise"), "phone", "ios"}).at("epoch");
    const json meeting = {{"id", "m-on-a"},
                          {"app", "Zoom"},
                          {"status", "ready"},
                          {"startedAt", "2024-05-01T09:30:00Z"},
                          {"scratchpad", "kept on A"},
                          {"turns", json::array()}};
    ASSERT_TRUE(vobi::ensure_private_dir(vobi::meeting_dir(a.path(), "m-on-a")));
    ASSERT_TRUE(vobi::write_file_atomically(vobi::meeting_dir(a.path(), "m-on-a") / "meeting.json",
                                            vobi::meeting_text_from_value(meeting, true)));

    // What the peer knows beforehand: its own secret, A's key and its sealed
    // copy of the epoch key.
    const std::string key_file = testkit::read_file(peer / "sync/identity.key");
    // The first 32 bytes of the key file are skipped; the rest is the secret the script needs.
    const std::string p_secret = vobi::encode_hex(std::string_view(key_file).substr(32));
    const auto a_identity = vobi::lan::read_sync_identity(a.path());
    std::string library, sealed;
    {
        auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(a.path()), a_identity->device_id);
        library = **vobi::sync::sync_meta_get(*store, "library");
        const auto row = vobi::sync::sync_get_row(store->db, vobi::sync::make_row_id("epoch", epoch, "sealed", p_id));
        // Two checks: the lookup succeeded, and the row exists.
        ASSERT_TRUE(row && *row);
        sealed = (*row)->value.get<std::string>();
    }

    Spawned listener({probe, "listen", a.path().string(), "127.0.0.1"}, -1, -1);
    const int port = std::stoi(listener_port(a.path()));
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The marker byte goes out here, so the script takes over a connection on which it has already
    // been sent.
    ASSERT_EQ(::send(sock, "K", 1, MSG_NOSIGNAL), 1);
    const fs::path out_file = out / "peer.json";
    const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The argument "3" tells the script which descriptor holds the socket, matching the duplicate
    // Spawned makes.
    Spawned python(
        {system_python, (testkit::source_dir() / "apps/vobi/app/tests/lan/envelope_peer.py").string(), "3", p_secret,
         a_keys.at("noise"), p_id, std::to_string(std::time(nullptr)), sealed, library, epoch, then},
        sock, out_fd);
    ::close(out_fd);
    ::close(sock);
    // Closing both descriptors first leaves the script as the only holder of this end of the
    // connection, so its exit closes it.
    ASSERT_EQ(python.wait(), 0) << testkit::read_file(out_file);
    result = PeerReport{
        .keys = a_keys, .library = library, .epoch = epoch, .report = json::parse(testkit::read_file(out_file))};
}

TEST(PythonPeer, CompletesASessionWithTheListenerAndOpensItsEnvelopes) {
    PeerReport run;
    // A fatal assertion only returns from the helper; this wrapper stops the test before it reads
    // an unfilled report.
    ASSERT_NO_FATAL_FAILURE(run_python_peer("done", run));
    const json& report = run.report;
    const json& a_keys = run.keys;
    const std::string& library = run.library;
    const std::string& epoch = run.epoch;

    const json& hello = report.at("hello");
    EXPECT_EQ(hello.at("device"), a_keys.at("device"));
    EXPECT_EQ(hello.at("proto"), 1);
    EXPECT_EQ(hello.at("min_proto"), 1);
    EXPECT_EQ(hello.at("epoch"), epoch);
    EXPECT_EQ(hello.at("full"), false);
    EXPECT_EQ(report.at("received").front(), "Hello");
    EXPECT_EQ(report.at("received").back(), "BatchesDone");
    bool meeting_seen = false;
    ASSERT_FALSE(report.at("rows").empty());
    for (const json& row : report.at("rows")) {
        EXPECT_EQ(row.at("library"), library);
        EXPECT_EQ(row.at("signer"), a_keys.at("device"));
        // Searches the row's serialized text for the meeting id, so it doesn't depend on which
        // field carries it.
        meeting_seen = meeting_seen || row.at("row").dump().find("m-on-a") != std::string::npos;
    }
    // The meeting was recorded by the refresh that followed the handshake.
    EXPECT_TRUE(meeting_seen);
}

TEST(PythonPeer, ASecondHelloIsRefusedAndATamperedFrameClosesUnanswered) {
    PeerReport again;
    ASSERT_NO_FATAL_FAILURE(run_python_peer("second-hello", again));
    EXPECT_EQ(again.report.at("refusal"), "refused");
    PeerReport tampered;
    ASSERT_NO_FATAL_FAILURE(run_python_peer("tamper", tampered));
    EXPECT_EQ(tampered.report.at("answer"), "");
}

}  // namespace
