// The control socket on real Unix sockets in a temporary runtime folder: the
// words and their requests, the bounds on a connection, who may talk to the
// engine and what a client or a quit may remove.
#include "vobi-app/engine/control_socket.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <kit-process/unique_fd.hpp>
#include <testkit/testkit.hpp>
#include <vobi-core/records/control_socket_path.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine_env.hpp"

namespace fs = std::filesystem;
using engine_test::Env;
using engine_test::Server;
using vobi::app::ControlLineReader;
using vobi::app::ControlRequest;

namespace {

// A client connection that sends raw bytes and closes when asked.
struct RawClient {
    kit::process::UniqueFd fd;
    explicit RawClient(const fs::path& path) : fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    void send_bytes(std::string_view bytes) {
        EXPECT_EQ(send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
};

// Connections that connect and never say a word.
std::vector<RawClient> silent_clients(const fs::path& path, std::size_t count) {
    std::vector<RawClient> clients;
    clients.reserve(count);
    for (std::size_t i = 0; i < count; ++i) clients.emplace_back(path);
    return clients;
}

// Client sockets made while descriptors are free, to be connected once
// they have run out.
struct UnconnectedClients {
    std::vector<kit::process::UniqueFd> fds;
    sockaddr_un address{};
    UnconnectedClients(const fs::path& path, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) fds.emplace_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    }
    bool connect(const kit::process::UniqueFd& fd) const {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
};

// While alive, this process can open no descriptor: the soft limit is
// lowered to the descriptors open now and every free one below it is
// taken. The limit and the descriptors are given back at its end.
class DescriptorsRunOut {
public:
    DescriptorsRunOut() {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &before_), 0);
        int highest = 2;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit lowered = before_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        for (;;) {
            const int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) break;
            taken_.push_back(fd);
        }
        EXPECT_EQ(errno, EMFILE);
    }
    ~DescriptorsRunOut() {
        for (const int fd : taken_) close(fd);
        setrlimit(RLIMIT_NOFILE, &before_);
    }
    DescriptorsRunOut(const DescriptorsRunOut&) = delete;
    DescriptorsRunOut& operator=(const DescriptorsRunOut&) = delete;

private:
    rlimit before_{};
    std::vector<int> taken_;
};

struct Runtime {
    testkit::TempDir dir;
    Env env;
    Runtime() { env.set("XDG_RUNTIME_DIR", dir.path().string()); }
    fs::path socket() const { return dir / "vobi.sock"; }
};

}  // namespace

TEST(ControlWords, EachWordItsRequestTrimmedAndCaseSensitive) {
    const std::vector<std::pair<std::string, std::optional<ControlRequest>>> cases = {
        {"open", ControlRequest::open},
        {" open", ControlRequest::open},
        {"open\r", ControlRequest::open},
        {"\topen  ", ControlRequest::open},
        {"agents", ControlRequest::agents},
        {"pending", ControlRequest::pending},
        {"notes-model", ControlRequest::notes_model},
        {"quit", ControlRequest::quit},
        {"QUIT", std::nullopt},
        {"Open", std::nullopt},
        {"notes_model", std::nullopt},
        {"", std::nullopt},
        {"quit now", std::nullopt},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(vobi::app::control_request_of(line), want) << line;
}

TEST(ControlWords, TheLineReaderEndsAtTheFirstNewlineOrTheStreamAndCapsTheLine) {
    struct Case {
        std::vector<std::string> pieces;
        bool end_of_stream;
        ControlLineReader::State state;
        std::optional<ControlRequest> request;
    };
    const std::string cap(vobi::app::control_line_cap, ' ');
    const Case cases[] = {
        {{"quit\n"}, false, ControlLineReader::State::complete, ControlRequest::quit},
        {{"qu", "it", "\nopen\n"}, false, ControlLineReader::State::complete, ControlRequest::quit},
        {{"pending\nquit\n"}, false, ControlLineReader::State::complete, ControlRequest::pending},
        {{"quit"}, true, ControlLineReader::State::complete, ControlRequest::quit},
        {{"quit"}, false, ControlLineReader::State::reading, std::nullopt},
        {{}, true, ControlLineReader::State::complete, std::nullopt},
        {{"\xff"
          "quit\n"},
         false,
         ControlLineReader::State::complete,
         std::nullopt},
        // The word padded so that its newline is the cap's last byte still
        // counts; the cap full without a newline is refused.
        {{std::string(vobi::app::control_line_cap - 5, ' '), "quit", "\n"},
         false,
         ControlLineReader::State::complete,
         ControlRequest::quit},
        {{std::string(vobi::app::control_line_cap - 5, ' '), "quit"},
         true,
         ControlLineReader::State::complete,
         ControlRequest::quit},
        {{cap}, false, ControlLineReader::State::refused, std::nullopt},
        {{cap, "\n"}, false, ControlLineReader::State::refused, std::nullopt},
        {{cap + "quit\n"}, true, ControlLineReader::State::refused, std::nullopt},
    };
    for (const Case& c : cases) {
        ControlLineReader reader;
        for (const auto& piece : c.pieces) reader.feed(piece);
        if (c.end_of_stream) reader.finish();
        EXPECT_EQ(reader.state(), c.state) << c.pieces.size();
        EXPECT_EQ(reader.request(), c.request) << c.pieces.size();
    }
}

TEST(ControlSocket, WordsSentByClientsReachTheSinkInOrder) {
    Runtime rt;
    auto listener = vobi::app::bind_control_socket(vobi::control_socket_path());
    ASSERT_TRUE(listener.has_value());
    EXPECT_EQ(listener->path(), rt.socket());
    Server server(std::move(*listener));

    EXPECT_TRUE(vobi::app::send_control_command("open"));
    EXPECT_EQ(server.next(), ControlRequest::open);
    {
        RawClient c(rt.socket());
        c.send_bytes("SHOUT\n");  // nothing
    }
    {
        RawClient c(rt.socket());
        c.send_bytes("pending\nquit\n");  // only the first line counts
    }
    EXPECT_EQ(server.next(), ControlRequest::pending);
    {
        RawClient c(rt.socket());
        c.send_bytes(" notes-model\r\n");
    }
    EXPECT_EQ(server.next(), ControlRequest::notes_model);
    {
        RawClient c(rt.socket());
        c.send_bytes("quit");  // no newline: the end of the stream ends it
    }
    EXPECT_EQ(server.next(), ControlRequest::quit);
    ASSERT_TRUE(server.wait_ended());
    // The server's end removed its socket file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(rt.socket())));
}

TEST(ControlSocket, AnIdleClientOrAnEndlessLineDoesNotBlockQuit) {
    Runtime rt;
    auto listener = vobi::app::bind_control_socket(rt.socket());
    ASSERT_TRUE(listener.has_value());
    Server server(std::move(*listener));
    RawClient idle(rt.socket());  // connects and says nothing, ever
    RawClient flood(rt.socket());
    flood.send_bytes(std::string(vobi::app::control_line_cap + 10, 'x'));  // never a newline
    EXPECT_TRUE(vobi::app::send_control_command("quit"));
    EXPECT_EQ(server.next(), ControlRequest::quit);
    EXPECT_TRUE(server.wait_ended());
}

TEST(ControlSocket, SilentAndSlowClientsDelayNoOtherWord) {
    Runtime rt;
    auto listener = vobi::app::bind_control_socket(rt.socket());
    ASSERT_TRUE(listener.has_value());
    Server server(std::move(*listener));
    // Far more than are read at once, and one that sends half a word.
    const auto silent = silent_clients(rt.socket(), 200);
    RawClient slow(rt.socket());
    slow.send_bytes("pen");
    EXPECT_TRUE(vobi::app::send_control_command("pending"));
    EXPECT_EQ(server.next(), ControlRequest::pending);
    EXPECT_TRUE(vobi::app::send_control_command("quit"));
    EXPECT_EQ(server.next(), ControlRequest::quit);
    EXPECT_TRUE(server.wait_ended());
}

// A stop before the server took any connection: what came is handed on in
// the order it was sent, and neither silent clients nor half a word keep
// the server from ending.
TEST(ControlSocket, AStopHandsOnTheWordsThatCameAndEndsBesideSilentClients) {
    Runtime rt;
    auto listener = vobi::app::bind_control_socket(rt.socket());
    ASSERT_TRUE(listener.has_value());
    std::optional<Server> server;  // ended after the clients went, should it hang
    std::vector<RawClient> clients;
    const auto add_silent = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) clients.emplace_back(rt.socket());
    };
    add_silent(100);
    clients.emplace_back(rt.socket()).send_bytes("open\n");
    add_silent(100);
    clients.emplace_back(rt.socket()).send_bytes("ope");
    clients.emplace_back(rt.socket()).send_bytes("pending");
    clients.back().fd.reset();  // the end of the stream ends its line
    std::stop_source stop;
    stop.request_stop();
    server.emplace(std::move(*listener), stop);
    EXPECT_TRUE(server->wait_ended());
    EXPECT_EQ(server->next(), ControlRequest::open);
    EXPECT_EQ(server->next(), ControlRequest::pending);
    EXPECT_EQ(server->next(std::chrono::seconds(0)), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::symlink_status(rt.socket())));
}

// Out of descriptors, no queued connection can be taken: the drain after a
// stop ends rather than waiting for one to become free.
TEST(ControlSocket, AStopEndsTheServerWhenDescriptorsRunOut) {
    Runtime rt;
    auto listener = vobi::app::bind_control_socket(rt.socket());
    ASSERT_TRUE(listener.has_value());
    std::stop_source stop;
    Server server(std::move(*listener), stop);
    // A word through shows the server waiting, its descriptors made.
    EXPECT_TRUE(vobi::app::send_control_command("agents"));
    ASSERT_EQ(server.next(), ControlRequest::agents);
    const UnconnectedClients clients(rt.socket(), 8);
    const DescriptorsRunOut run_out;
    for (const auto& client : clients.fds) {
        ASSERT_TRUE(clients.connect(client));
        // The server may have let the connection go already to take a newer
        // one: out of descriptors, something has to give.
        const ssize_t sent = send(client.get(), "open\n", 5, MSG_NOSIGNAL);
        EXPECT_TRUE(sent == 5 || (sent < 0 && (errno == EPIPE || errno == ECONNRESET))) << std::strerror(errno);
    }
    stop.request_stop();
    EXPECT_TRUE(server.wait_ended());
}

// Out of descriptors, a word queued behind silent clients is still read,
// whether the server is running or stopping: every connection it takes
// needs a descriptor, and only letting a silent one go can free it.
TEST(ControlSocket, OutOfDescriptorsAWordBehindSilentClientsIsStillRead) {
    for (const bool stopping : {false, true}) {
        SCOPED_TRACE(stopping ? "stopping" : "running");
        Runtime rt;
        auto listener = vobi::app::bind_control_socket(rt.socket());
        ASSERT_TRUE(listener.has_value());
        std::stop_source stop;
        Server server(std::move(*listener), stop);
        EXPECT_TRUE(vobi::app::send_control_command("agents"));
        ASSERT_EQ(server.next(), ControlRequest::agents);
        // Silent ones first, then the word.
        const UnconnectedClients clients(rt.socket(), 101);
        const DescriptorsRunOut run_out;
        for (const auto& client : clients.fds) ASSERT_TRUE(clients.connect(client));
        const std::string_view word = stopping ? "open\n" : "quit\n";
        ASSERT_EQ(send(clients.fds.back().get(), word.data(), word.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(word.size()));
        if (stopping) stop.request_stop();
        EXPECT_EQ(server.next(), stopping ? ControlRequest::open : ControlRequest::quit);
        EXPECT_TRUE(server.wait_ended());
    }
}

TEST(ControlSocket, AConnectionFromAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    Runtime rt;
    // Let the other user reach the socket at all, so that only the server's
    // own check stands between it and the engine.
    fs::permissions(rt.dir.path(), fs::perms::all);
    auto listener = vobi::app::bind_control_socket(rt.socket());
    ASSERT_TRUE(listener.has_value());
    ASSERT_EQ(chmod(rt.socket().c_str(), 0777), 0);
    Server server(std::move(*listener));

    const std::string path = rt.socket().string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here: the parent has threads.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(3);
        // The server may already have closed the connection: no SIGPIPE,
        // and a refused write is the expected end too.
        (void)send(fd, "quit\n", 5, MSG_NOSIGNAL);
        close(fd);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user's client could not connect";
    // Connections are served in order: had the other user's quit counted it
    // would come first.
    EXPECT_TRUE(vobi::app::send_control_command("pending"));
    EXPECT_EQ(server.next(), ControlRequest::pending);
    EXPECT_FALSE(server.ended());
}

TEST(ControlSocket, BindingRemovesOnlyAStaleSocketOfOurs) {
    Runtime rt;
    const auto leave_socket_file = [&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, rt.socket().c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);  // a socket file with nobody behind it, as a crash leaves it
    };
    leave_socket_file();
    EXPECT_TRUE(vobi::app::bind_control_socket(rt.socket()).has_value());

    // Another user's socket at the path: neither removed nor answered.
    if (geteuid() == 0) {
        leave_socket_file();
        ASSERT_EQ(lchown(rt.socket().c_str(), 65534, 65534), 0);
        EXPECT_FALSE(vobi::app::bind_control_socket(rt.socket()).has_value());
        EXPECT_TRUE(vobi::app::send_quit());
        EXPECT_TRUE(fs::is_socket(fs::symlink_status(rt.socket())));
        fs::remove(rt.socket());
    }

    // A plain file at the path: left alone too.
    testkit::write_file(rt.socket(), "not ours");
    EXPECT_FALSE(vobi::app::bind_control_socket(rt.socket()).has_value());
    EXPECT_EQ(testkit::read_file(rt.socket()), "not ours");
    EXPECT_FALSE(vobi::app::send_control_command("quit"));
    EXPECT_TRUE(vobi::app::send_quit());  // nobody answered
    EXPECT_EQ(testkit::read_file(rt.socket()), "not ours");
}

TEST(ControlSocket, PathsThatCannotBeASocketGiveNothing) {
    testkit::TempDir dir;
    const fs::path base = dir.path();
    // 108 bytes and more do not fit the address; 107 do.
    const auto path_of = [&](std::size_t size) {
        const std::string prefix = base.string() + "/";
        return fs::path(prefix + std::string(size - prefix.size(), 's'));
    };
    EXPECT_FALSE(vobi::app::bind_control_socket(path_of(108)).has_value());
    EXPECT_FALSE(vobi::app::send_control_command_to(path_of(108), "open"));
    auto fits = vobi::app::bind_control_socket(path_of(107));
    EXPECT_TRUE(fits.has_value());
    EXPECT_FALSE(vobi::app::bind_control_socket(base / "missing" / "vobi.sock").has_value());
}

TEST(ControlSocket, TheFallbackFolderIsPrivateAndAnotherUsersFolderIsNeverUsed) {
    testkit::TempDir tmp;
    Env env;
    env.set("XDG_RUNTIME_DIR", "");
    env.set("TMPDIR", tmp.path().string());
    const fs::path path = vobi::control_socket_path();
    const fs::path folder = tmp / ("vobi-" + std::to_string(geteuid()));
    ASSERT_EQ(path, folder / "vobi.sock");
    {
        auto listener = vobi::app::bind_control_socket(path);
        ASSERT_TRUE(listener.has_value());
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
        Server server(std::move(*listener));
        EXPECT_TRUE(vobi::app::send_control_command("agents"));
        EXPECT_EQ(server.next(), ControlRequest::agents);
    }
    // A folder others can enter is not ours to trust: no listener, no client.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    EXPECT_FALSE(vobi::app::bind_control_socket(path).has_value());
    EXPECT_FALSE(vobi::app::send_control_command("quit"));
}

TEST(SendQuit, NoInstanceGoneInstanceAndOneThatStays) {
    Runtime rt;
    // No instance at all, and a stale socket of ours: both end true with no file left.
    EXPECT_TRUE(vobi::app::send_quit());
    EXPECT_FALSE(fs::exists(fs::symlink_status(rt.socket())));
    {
        auto stale = vobi::app::bind_control_socket(rt.socket());
        ASSERT_TRUE(stale.has_value());
        // Leave the file behind as a crash would: move the listener's path away.
        fs::rename(rt.socket(), rt.dir / "kept.sock");
        stale->close();
        fs::rename(rt.dir / "kept.sock", rt.socket());
    }
    EXPECT_TRUE(vobi::app::send_quit());
    EXPECT_FALSE(fs::exists(fs::symlink_status(rt.socket())));

    // An instance that quits: its socket file goes and the quit sees it.
    {
        auto listener = vobi::app::bind_control_socket(rt.socket());
        ASSERT_TRUE(listener.has_value());
        Server server(std::move(*listener));
        EXPECT_TRUE(vobi::app::send_quit({.checks = 500, .interval = std::chrono::milliseconds(20)}));
        EXPECT_TRUE(server.ended());
    }

    // An instance that reads the word and stays: false after the wait.
    auto listener = vobi::app::bind_control_socket(rt.socket());
    ASSERT_TRUE(listener.has_value());
    EXPECT_FALSE(vobi::app::send_quit({.checks = 3, .interval = std::chrono::milliseconds(1)}));
    EXPECT_TRUE(fs::exists(fs::symlink_status(rt.socket())));
}

// A listener that takes no connection, its queue full (an instance that
// hangs): the quit gives up on it, says it is still there and leaves its
// socket, which a later start or quit may still reach.
TEST(SendQuit, AnInstanceThatTakesNoConnectionIsNotTakenForGone) {
    Runtime rt;
    const kit::process::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, rt.socket().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The shortest queue, filled by one connection.
    ASSERT_EQ(listen(listener.get(), 0), 0);
    const RawClient filling(rt.socket());
    EXPECT_FALSE(vobi::app::send_quit({.checks = 3, .interval = std::chrono::milliseconds(1)}));
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(rt.socket())));
}
