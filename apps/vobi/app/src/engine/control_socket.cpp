#include "vobi-app/engine/control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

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

void ControlSocketFile::remove() const {
    // Another instance may have bound the path since: only our own file goes.
    const auto id = socket_file_id(path);
    if (id && id->device == device && id->inode == inode) unlink(path.c_str());
}

void ControlListener::remove_file() const { file().remove(); }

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

using Clock = std::chrono::steady_clock;

// A connection whose line has not come whole yet, in accept order.
struct Held {
    UniqueFd fd;
    Clock::time_point deadline;
    ControlLineReader reader;
};

enum class Line : std::uint8_t { incomplete, done };

// Reads what has come on a connection without waiting: done once the line
// is complete, refused or failed to read, or the peer closed.
Line read_what_came(Held& held) {
    std::array<char, 1024> buffer{};
    for (;;) {
        const ssize_t n = read(held.fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Line::incomplete;
        if (n < 0) return Line::done;  // nothing to hand on: the reader is still reading
        if (n == 0)
            held.reader.finish();
        else
            held.reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (held.reader.state() != ControlLineReader::State::reading) return Line::done;
    }
}

enum class Accepted : std::uint8_t { connection, none_queued, interrupted, listener_gone, out_of_descriptors, failed };

struct Accept {
    Accepted result;
    UniqueFd fd;
};

// Takes one queued connection, if any, without waiting.
Accept accept_one(const ControlListener& listener) {
    UniqueFd fd(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.get() >= 0) return {Accepted::connection, std::move(fd)};
    if (errno == EINTR) return {Accepted::interrupted, {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Accepted::none_queued, {}};
    // A listener that is no listener any more cannot recover.
    if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return {Accepted::listener_gone, {}};
    if (errno == EMFILE || errno == ENFILE) return {Accepted::out_of_descriptors, {}};
    // Out of memory, or a connection that failed on its way.
    return {Accepted::failed, {}};
}

// The connections being read side by side, each until its own deadline,
// and at most `held_cap` of them: one more pushes out the one that has
// waited longest, so that silent clients cannot keep the others out.
class Connections {
public:
    Connections(const ControlSink& sink, std::size_t held_cap) : held_cap_(held_cap), sink_(sink) {}

    // Takes a new connection and hands on its line if it came already;
    // false when the run loop is gone.
    bool take(UniqueFd fd, Clock::time_point now) {
        // Another user's connection is closed unread.
        if (!peer_is_this_user(fd.get())) return true;
        Held held{.fd = std::move(fd), .deadline = now + control_read_timeout, .reader = {}};
        if (read_what_came(held) == Line::done) return hand_on(held);
        if (held_.size() >= held_cap_) held_.erase(held_.begin());
        held_.push_back(std::move(held));
        return true;
    }

    // Reads, in accept order, the held connections that `ready` says have
    // something (each pollfd at `first + i` belongs to the i-th held one)
    // and drops the ones past their deadline; false when the run loop is
    // gone.
    bool serve(const std::vector<pollfd>& ready, std::size_t first, Clock::time_point now) {
        std::vector<Held> kept;
        kept.reserve(held_.size());
        bool go_on = true;
        for (std::size_t i = 0; i < held_.size(); ++i) {
            Held& held = held_[i];
            if (go_on && ready[first + i].revents != 0 && read_what_came(held) == Line::done) {
                go_on = hand_on(held);
                continue;
            }
            if (held.deadline > now) kept.push_back(std::move(held));
        }
        held_ = std::move(kept);
        return go_on;
    }

    // What freeing the descriptor of the connection that has waited
    // longest came to.
    enum class Freed : std::uint8_t { freed, none_held, too_young, sink_gone };

    // Frees the descriptor of the connection that has waited longest, once
    // it has been held `grace`: what it sent already is handed on first,
    // and a line not yet whole is given up.
    Freed free_oldest(Clock::time_point now, Clock::duration grace) {
        if (held_.empty()) return Freed::none_held;
        Held& oldest = held_.front();
        if (oldest.deadline - control_read_timeout + grace > now) return Freed::too_young;
        const bool go_on = read_what_came(oldest) != Line::done || hand_on(oldest);
        held_.erase(held_.begin());
        return go_on ? Freed::freed : Freed::sink_gone;
    }
    // When the connection that has waited longest has been held `grace`.
    std::optional<Clock::time_point> oldest_past(Clock::duration grace) const {
        if (held_.empty()) return std::nullopt;
        return held_.front().deadline - control_read_timeout + grace;
    }

    void add_to(std::vector<pollfd>& ready) const {
        for (const Held& held : held_) ready.push_back({.fd = held.fd.get(), .events = POLLIN, .revents = 0});
    }
    std::optional<Clock::time_point> next_deadline() const {
        if (held_.empty()) return std::nullopt;
        // Deadlines grow in accept order.
        return held_.front().deadline;
    }

private:
    std::size_t held_cap_;

    bool hand_on(const Held& held) const {
        const auto request = held.reader.request();
        return !request || sink_(*request);
    }

    const ControlSink& sink_;
    std::vector<Held> held_;
};

// Milliseconds from now until `until`, rounded up so that a wait does not
// end just before it; 0 once it has passed.
int millis_until(Clock::time_point until, Clock::time_point now) {
    if (until <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
}

// A failed accept is tried again after this pause rather than at once: out
// of descriptors the listener stays readable and would spin the thread.
constexpr std::chrono::milliseconds accept_pause{50};
// Out of descriptors, no queued connection can be taken, and a quit queued
// behind silent clients would wait for a descriptor that only a held
// connection's deadline frees. So one is freed for it at once: the oldest
// held connection's (it has waited longest, so it is the likeliest to say
// nothing; what it sent is handed on first), else a spare kept open for
// this. A connection is held at least this long before it is let go for a
// newer one, since a client writes its word right after it connects; short,
// since with one descriptor to spare the queue moves one connection per
// grace. A stopping server gives none, its drain being bounded already.
constexpr std::chrono::milliseconds held_grace{20};

// Silent clients may hold at most a quarter of the descriptors the engine
// may open: the rest of it needs them too (GLib ends the program when it
// cannot make a pipe), and a low limit must not let them starve it.
std::size_t held_cap_for_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return control_connections_held;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 1, control_connections_held);
}

// The spare descriptor: /dev/null, held only to be closed when descriptors
// run out, and taken again once one is free.
void keep_a_spare(UniqueFd& spare) {
    if (spare.get() < 0) spare.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

enum class Room : std::uint8_t { made, wait, none, sink_gone };

// Makes room for one more connection out of descriptors.
Room make_room(Connections& connections, UniqueFd& spare, Clock::time_point now, Clock::duration grace) {
    switch (connections.free_oldest(now, grace)) {
        case Connections::Freed::freed:
            return Room::made;
        case Connections::Freed::sink_gone:
            return Room::sink_gone;
        case Connections::Freed::too_young:
            return Room::wait;
        case Connections::Freed::none_held:
            break;
    }
    if (spare.get() < 0) return Room::none;
    spare.reset();
    return Room::made;
}

// The most connections one wake-up accepts before the held ones are read.
constexpr int accepts_per_round = 64;
// The most connections a drain takes: only links to the removed file can
// still bring new ones, and they may not keep a quitting engine.
constexpr int drain_cap = 8192;

}  // namespace

void serve_control_socket(ControlListener listener, const ControlSink& sink, std::stop_token stop) {
    // One wait over the listener, every held connection and an event
    // descriptor that a stop writes to; accept and read never block.
    const UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return;
    const int flags = fcntl(listener.fd(), F_GETFL);
    if (flags < 0 || fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return;
    const std::stop_callback on_stop(stop, [fd = wake.get()] {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof(one));
    });
    Connections connections(sink, held_cap_for_limit());
    UniqueFd spare;
    keep_a_spare(spare);
    std::optional<Clock::time_point> paused_until;
    std::vector<pollfd> ready;
    while (!stop.stop_requested()) {
        Clock::time_point now = Clock::now();
        if (paused_until && *paused_until <= now) paused_until.reset();
        keep_a_spare(spare);
        ready.clear();
        ready.push_back({.fd = wake.get(), .events = POLLIN, .revents = 0});
        // While accepting is paused the listener is left out of the wait.
        ready.push_back({.fd = paused_until ? -1 : listener.fd(), .events = POLLIN, .revents = 0});
        connections.add_to(ready);
        std::optional<Clock::time_point> until = connections.next_deadline();
        if (paused_until && (!until || *paused_until < *until)) until = paused_until;
        if (poll(ready.data(), ready.size(), until ? millis_until(*until, now) : -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready[0].revents != 0) break;
        // A listener that is no listener any more cannot recover.
        if ((ready[1].revents & (POLLNVAL | POLLERR | POLLHUP)) != 0) return;
        now = Clock::now();
        // The held connections first: they were accepted before any new one.
        if (!connections.serve(ready, 2, now)) return;  // the listener closes and removes its file
        if ((ready[1].revents & POLLIN) == 0) continue;
        for (int i = 0; i < accepts_per_round; ++i) {
            Accept accepted = accept_one(listener);
            if (accepted.result == Accepted::interrupted) continue;
            if (accepted.result == Accepted::listener_gone) return;
            if (accepted.result == Accepted::out_of_descriptors) {
                const Room room = make_room(connections, spare, now, held_grace);
                if (room == Room::sink_gone) return;
                if (room == Room::made) continue;
                // Accepting goes on once the oldest held has had its time.
                paused_until = room == Room::wait ? connections.oldest_past(held_grace) : now + accept_pause;
                break;
            }
            if (accepted.result == Accepted::failed) paused_until = now + accept_pause;
            if (accepted.result != Accepted::connection) break;
            if (!connections.take(std::move(accepted.fd), now)) return;
        }
    }
    // Stopped: the file goes first, so that no later start reaches this
    // listener; then the words that reached it already (the "open" of a
    // start that came as the engine quit) are handed on, not dropped. What
    // is queued is taken until an accept fails (out of descriptors, only
    // once no held connection nor the spare is left to let go), and every
    // connection gets the rest of its own time, all side by side: the
    // drain ends within one read time-out whatever the clients do.
    listener.remove_file();
    for (int taken = 0; taken < drain_cap;) {
        Accept accepted = accept_one(listener);
        if (accepted.result == Accepted::interrupted) continue;
        if (accepted.result == Accepted::out_of_descriptors) {
            const Room room = make_room(connections, spare, Clock::now(), Clock::duration::zero());
            if (room == Room::sink_gone) return;
            if (room == Room::made) continue;
        }
        if (accepted.result != Accepted::connection) break;
        ++taken;
        if (!connections.take(std::move(accepted.fd), Clock::now())) return;
    }
    while (const auto until = connections.next_deadline()) {
        ready.clear();
        connections.add_to(ready);
        if (poll(ready.data(), ready.size(), millis_until(*until, Clock::now())) < 0 && errno != EINTR) return;
        if (!connections.serve(ready, 0, Clock::now())) return;
    }
}

bool send_control_command_to(const std::filesystem::path& path, std::string_view word) {
    return send_control_word(path, word);
}

bool send_control_command(std::string_view word) { return send_control_command_to(control_socket_path(), word); }

bool send_quit_to(const std::filesystem::path& path, const QuitWait& wait) {
    switch (send_control_line(path, "quit")) {
        case ControlSend::written:
            break;
        case ControlSend::nobody_listens:
            // A socket of ours is stale; anything else is left.
            if (socket_is_ours(path)) unlink(path.c_str());
            return true;
        case ControlSend::failed:
            // Something listens there but took no word: an instance that
            // may still run (a hung one), so its socket stays.
            return false;
    }
    for (int i = 0; i < wait.checks; ++i) {
        if (!exists_at(path)) return true;
        std::this_thread::sleep_for(wait.interval);  // resumes after signals
    }
    return !exists_at(path);
}

bool send_quit(const QuitWait& wait) { return send_quit_to(control_socket_path(), wait); }

}  // namespace vobi::app
