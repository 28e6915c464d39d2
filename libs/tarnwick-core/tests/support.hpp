/*
 * Gives tests control over the world around the code under test: another process, the environment
 * and an HTTP peer. Child and Env undo their effect in their destructors, so the scope of the
 * object is the scope of the effect. HttpServer parses a request head on its own thread, records
 * it, passes it to the test's handler and sends the returned Reply, cut or paused where the Reply
 * asks for it. The handler therefore runs on the server thread, and state it shares with the test
 * needs its own synchronisation.
 */
#pragma once
// Test support: a child process held open through a pipe, environment
// overrides, and a small HTTP/1.1 server on loopback whose answers each
// test scripts (ranges, dropped connections, redirects, wrong bodies).

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace support {

// A helper process whose stdin stays open until close() or destruction.
class Child {
public:
    // args[0] must be a path, because posix_spawn does not search PATH. The strings in args need
    // to live only until the spawn returns.
    explicit Child(const std::vector<std::string>& args) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
        // write end of its own stdin, closing ours would not give it end of file.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not carry close-on-exec, so descriptors 0 and 1 survive into
        // the new program.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // Stdin must be closed before waiting: a child that reads until end of file would otherwise
    // not exit, and the wait would hang.
    ~Child() {
        close_stdin();
        wait();
        if (stdout_ >= 0) ::close(stdout_);
    }
    // The child's first line of output ("ready", "ok 3", "error ...").
    std::string line() {
        // Reads one byte at a time so that output after the newline stays in the pipe for the next
        // call. At end of file it returns what it has, which is an empty string if the child ended
        // without printing.
        std::string text;
        char c;
        while (::read(stdout_, &c, 1) == 1 && c != '\n') text.push_back(c);
        return text;
    }
    // Leaves pid_ set, so a later wait() still reaps the process and returns -1 for death by
    // signal.
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    int wait() {
        // Once reaped, the pid may be reused by the system, so later calls return the stored
        // status instead of waiting again.
        if (pid_ <= 0) return status_;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = 0;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }

private:
    pid_t pid_ = 0;
    int stdin_ = -1, stdout_ = -1;
    int status_ = -1;
};

#ifdef TARNWICK_TEST_HELPER
inline std::string helper() { return TARNWICK_TEST_HELPER; }
#endif

// Sets (or unsets) environment variables for one test; restores on exit.
class Env {
public:
    Env(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            // The old value is copied before the change below, since the pointer from getenv may
            // not stay valid after setenv or unsetenv.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
    ~Env() {
        // Undoing in reverse handles a name listed twice: the second entry saved the value set by
        // the first, so the true original has to be restored last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Loopback servers are reached directly, whatever proxy the machine has.
inline Env without_proxies() {
    // Env cannot be copied, but returning the temporary directly builds it in the caller's object,
    // so the restore runs once, when that object ends.
    return Env{{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
               {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt}};
}

struct Request {
    std::string method, path;
    std::map<std::string, std::string> headers;  // names lower-cased
    int connection = -1;                         // the socket, open while the handler runs
    std::optional<std::string> header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool content_length = true;                  // send Content-Length of the body
    std::size_t drop_after = std::string::npos;  // close the connection after this many body bytes
    std::function<void()> midway{};              // if set: called at drop_after, then the rest follows
};

// Serves `body` as a file with range support: the standard answer.
inline Reply serve_file(const Request& req, const std::string& body) {
    if (auto range = req.header("range"); range && range->starts_with("bytes=")) {
        // stoull stops at the first non-digit, so "bytes=1000-" gives 1000. An end position in the
        // range is ignored, and the answer runs to the end of the body.
        const std::size_t start = std::stoull(range->substr(6));
        if (start >= body.size()) return Reply{416, {{"Content-Range", "bytes */" + std::to_string(body.size())}}, ""};
        Reply r{206, {}, body.substr(start)};
        // The last position is inclusive: a body of 10 requested from 4 gives "bytes 4-9/10" and
        // six bytes.
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                    std::to_string(body.size() - 1) + "/" +
                                                    std::to_string(body.size()));
        return r;
    }
    return Reply{200, {}, body};
}

// Waits until the client closes its end of `connection`; false if it is
// still open after `limit`.
inline bool client_closes(int connection, std::chrono::seconds limit) {
    // The end time is fixed once, so stray bytes or interrupted polls do not extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char byte = 0;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{connection, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        // Peeking tells a close (0) from pending data without consuming anything, and MSG_DONTWAIT
        // keeps a false wake-up from blocking past the deadline.
        const ssize_t n = ::recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;  // closed or reset
        if (n > 0) ::recv(connection, &byte, 1, MSG_DONTWAIT);                           // a stray byte: read past it
    }
}

// One connection at a time, "Connection: close" on every answer.
class HttpServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in addr is still zero, so the system picks a free one; getsockname below reads
        // it back for base().
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket is listening and port_ is set. Connections made before the
        // first accept wait in the backlog.
        thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    }
    ~HttpServer() {
        // The loop sees the stop request after its current poll or connection. The join comes
        // before the close so that the thread does not use a closed descriptor.
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return base() + path; }
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void loop(std::stop_token stop) {
        ::signal(SIGPIPE, SIG_IGN);
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout is what lets the loop notice a stop request while no client
            // connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            serve(conn);
            ::close(conn);
        }
    }

    void serve(int conn) {
        std::string data;
        char buf[4096];
        // Reads until the blank line that ends the head. A request body is not parsed or handed to
        // the handler.
        while (data.find("\r\n\r\n") == std::string::npos) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        Request req;
        req.connection = conn;
        std::size_t pos = data.find("\r\n");
        const std::string first = data.substr(0, pos);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is "GET" and the path is
        // the 2 characters from 4.
        const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        while (true) {
            // pos stands on the line break before the header to be read. A break found right at
            // pos + 2 means an empty line, the end of the head.
            const std::size_t next = data.find("\r\n", pos + 2);
            if (next == std::string::npos || next == pos + 2) break;
            const std::string line = data.substr(pos + 2, next - pos - 2);
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers[name] = value;
            pos = next;
        }
        {
            // Recorded before the handler runs and before any byte is sent, so a client that has
            // its answer will find its request in requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        const Reply reply = handler_(req);
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        // The length is that of the whole body even when drop_after cuts it, which is how the
        // client can tell that the transfer broke off.
        if (reply.content_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        head += "\r\n";
        send_all(conn, head);
        if (reply.midway && reply.drop_after < reply.body.size()) {
            send_all(conn, reply.body.substr(0, reply.drop_after));
            reply.midway();
            // Holds back the rest for a moment, so the client is still mid-transfer while the
            // effects of midway() unfold.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            send_all(conn, reply.body.substr(reply.drop_after));
        } else {
            // With the default npos the whole body goes out; with 0 the client gets the head
            // alone.
            send_all(conn, reply.drop_after < reply.body.size() ? reply.body.substr(0, reply.drop_after) : reply.body);
        }
        ::shutdown(conn, SHUT_RDWR);
    }

    static void send_all(int conn, const std::string& text) {
        std::size_t sent = 0;
        // send may take only part of the text, so the rest is offered again. If the client has
        // gone, the remainder is dropped silently.
        while (sent < text.size()) {
            const ssize_t n = ::send(conn, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::jthread thread_;
};

}  // namespace support
