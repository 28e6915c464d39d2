#include "vobi-app/engine/control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include <kit-process/unique_fd.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/records/control_socket_path.hpp>
#include <vobi-core/records/control_socket_send.hpp>

namespace vobi::app {

namespace {

using kit::process::UniqueFd;

struct Word {
    std::string_view text;
    ControlRequest request;
};
constexpr std::array<Word, 5> words = {{
    {"open", ControlRequest::open},
    {"agents", ControlRequest::agents},
    {"pending", ControlRequest::pending},
    {"notes-model", ControlRequest::notes_model},
    {"quit", ControlRequest::quit},
}};

// Only a connection whose peer runs as this user may poke the engine.
bool peer_is_this_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer)) return false;
    return peer.uid == geteuid();
}

// Reads one connection's line until its deadline; none when it is refused,
// times out, fails to read or says nothing known.
std::optional<ControlRequest> read_request(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + control_read_timeout;
    ControlLineReader reader;
    std::array<char, 1024> buffer{};
    while (reader.state() == ControlLineReader::State::reading) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0)
            reader.finish();
        else
            reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return reader.request();
}

struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

std::optional<FileId> socket_file_id(const std::filesystem::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool exists_at(const std::filesystem::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<ControlRequest> control_request_of(std::string_view line) {
    const std::string_view word = kit::text::trim_white_space(line);
    for (const Word& w : words) {
        if (w.text == word) return w.request;
    }
    return std::nullopt;
}

ControlLineReader::State ControlLineReader::feed(std::string_view bytes) {
    if (state_ != State::reading) return state_;
    const std::size_t newline = bytes.find('\n');
    const std::string_view part = bytes.substr(0, newline);
    // The line and its newline must fit the cap.
    if (line_.size() + part.size() >= control_line_cap) {
        state_ = State::refused;
        line_.clear();
        return state_;
    }
    line_.append(part);
    if (newline != std::string_view::npos) state_ = State::complete;
    return state_;
}

ControlLineReader::State ControlLineReader::finish() {
    if (state_ == State::reading) state_ = State::complete;
    return state_;
}

std::optional<ControlRequest> ControlLineReader::request() const {
    if (state_ != State::complete || !kit::text::valid_utf8(line_)) return std::nullopt;
    return control_request_of(line_);
}

ControlListener::ControlListener(int fd, std::filesystem::path path, std::uint64_t device, std::uint64_t inode)
    : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}

ControlListener::ControlListener(ControlListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_) {}

ControlListener& ControlListener::operator=(ControlListener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

ControlListener::~ControlListener() { close(); }

void ControlListener::close() {
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));
    remove_file();
}

void ControlListener::remove_file() const {
    // Another instance may have bound the path since: only our own file goes.
    const auto id = socket_file_id(path_);
    if (id && id->device == device_ && id->inode == inode_) unlink(path_.c_str());
}

UniqueFd lock_instance_start(const std::filesystem::path& socket_path) {
    if (!prepare_control_socket_folder(socket_path)) return UniqueFd();
    std::filesystem::path lock_path = socket_path;
    lock_path += ".lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return lock;
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return UniqueFd();
    }
    return lock;
}

std::optional<ControlListener> bind_control_socket(const std::filesystem::path& path) {
    const auto address = control_socket_address(path);
    if (!address) return std::nullopt;
    if (!prepare_control_socket_folder(path)) return std::nullopt;
    // A socket of ours left by a crashed instance goes; anything else at the
    // path is not ours to remove, and bind then fails on it.
    if (socket_is_ours(path)) unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const auto id = bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0 ? socket_file_id(path)
                                                                                                  : std::nullopt;
    if (!id) {
        ::close(fd);
        return std::nullopt;
    }
    ControlListener listener(fd, path, id->device, id->inode);
    if (listen(listener.fd(), -1) != 0) return std::nullopt;  // the listener removes its file
    return listener;
}

namespace {

enum class Served : std::uint8_t { go_on, nothing_queued, end };

// Accepts one queued connection, if any, and hands on its request.
Served serve_one(const ControlListener& listener, const ControlSink& sink) {
    const int accepted = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
        if (errno == EINTR) return Served::go_on;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Served::nothing_queued;
        // A listener that is no listener any more cannot recover.
        if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return Served::end;
        // Out of descriptors or memory: back off a little rather than spin.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return Served::go_on;
    }
    std::optional<ControlRequest> request;
    {
        const UniqueFd connection(accepted);
        if (peer_is_this_user(connection.get())) request = read_request(connection.get());
    }
    if (request && !sink(*request)) return Served::end;  // the listener closes and removes its file
    return Served::go_on;
}

}  // namespace

void serve_control_socket(ControlListener listener, const ControlSink& sink, std::stop_token stop) {
    // A stop wakes the wait below through an event descriptor; accept never
    // blocks, so a connection gone between the wake and the accept costs
    // nothing.
    const UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return;
    const int flags = fcntl(listener.fd(), F_GETFL);
    if (flags < 0 || fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return;
    const std::stop_callback on_stop(stop, [fd = wake.get()] {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof(one));
    });
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> ready{{{.fd = listener.fd(), .events = POLLIN, .revents = 0},
                                     {.fd = wake.get(), .events = POLLIN, .revents = 0}}};
        if (poll(ready.data(), ready.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready[1].revents != 0) break;
        if ((ready[0].revents & POLLNVAL) != 0) return;
        if (serve_one(listener, sink) == Served::end) return;
    }
    // Stopped: the file goes first, so that no later start reaches this
    // listener; then the words that reached it already (the "open" of a
    // start that came as the engine quit) are handed on, not dropped.
    listener.remove_file();
    for (;;) {
        const Served served = serve_one(listener, sink);
        if (served != Served::go_on) return;
    }
}

bool send_control_command_to(const std::filesystem::path& path, std::string_view word) {
    return send_control_word(path, word);
}

bool send_control_command(std::string_view word) { return send_control_command_to(control_socket_path(), word); }

bool send_quit_to(const std::filesystem::path& path, const QuitWait& wait) {
    if (!send_control_command_to(path, "quit")) {
        // Nobody listens: a socket of ours is stale; anything else is left.
        if (socket_is_ours(path)) unlink(path.c_str());
        return true;
    }
    for (int i = 0; i < wait.checks; ++i) {
        if (!exists_at(path)) return true;
        std::this_thread::sleep_for(wait.interval);  // resumes after signals
    }
    return !exists_at(path);
}

bool send_quit(const QuitWait& wait) { return send_quit_to(control_socket_path(), wait); }

}  // namespace vobi::app
