#include "vobi-app/lan/sync_host.hpp"
#include <kit-process/unique_fd.hpp>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <kit-process/process.hpp>
#include <kit-process/stoppable_sleep.hpp>
#include <vobi-core/lan/identity.hpp>
#include <vobi-core/lan/listener_port.hpp>
#include <vobi-core/lan/paired_devices.hpp>
#include <vobi-core/records/hex_text.hpp>
#include <vobi-core/records/log.hpp>
#include <vobi-core/sync/store_replica.hpp>
#include <vobi-core/sync/sync_store.hpp>

namespace vobi::app {

namespace {

using Steady = std::chrono::steady_clock;

// How long the accept loop pauses after an accept error it cannot wait
// out (out of descriptors or memory), rather than spin.
constexpr std::chrono::milliseconds accept_error_pause{100};
constexpr int listen_backlog = 128;

using Socket = kit::process::UniqueFd;

std::string os_text(std::string_view what, int err) {
    return fmt::format("vobi-app: {}: {}", what, std::strerror(err));
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    const timeval tv{.tv_sec = static_cast<time_t>(ms / 1000), .tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits for bytes until `deadline`; false when it passed first.
bool wait_readable(int fd, Steady::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
        if (left.count() <= 0) return false;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Plain decimal, as many digits as read back the same number, no exponent.
std::string plain_decimal(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of("eE") != std::string::npos) {
        for (int digits = 0; digits <= 20; ++digits) {
            text = fmt::format("{:.{}f}", value, digits);
            if (std::strtod(text.c_str(), nullptr) == value) break;
        }
    }
    return text;
}

// The service's precondition: a valid identity, an existing store, and a
// library in it.
bool device_is_paired(const std::filesystem::path& support) {
    const auto identity = lan::read_sync_identity(support);
    if (!identity) return false;
    struct stat st {};
    const auto path = sync::sync_store_path(support);
    if (::stat(path.c_str(), &st) != 0) return false;
    auto store = sync::sync_store_open_at(path, identity->device_id);
    if (!store) return false;
    auto library = sync::sync_meta_get(*store, sync::meta_key::library);
    return library && library->has_value();
}

// The sessions one listener runs, each on a thread of its own. A second
// descriptor of each session's socket is kept beside it, so that a stop can
// shut the socket down (ending the session's receive at once); the session
// closes that one too when it ends, under the lock a stop takes, so a stop
// never touches a descriptor number used anew. Only the accept thread uses
// the list.
class PeerSessions {
public:
    PeerSessions() = default;
    PeerSessions(const PeerSessions&) = delete;
    PeerSessions& operator=(const PeerSessions&) = delete;
    ~PeerSessions() { end_all(); }

    // Runs the session of `fd` (taking it) unless `limits.max_threads` run.
    void start(int fd, const std::filesystem::path& support, const std::shared_ptr<const Clock>& clock,
               const PeerLimits& limits) {
        peers_.remove_if([](const Peer& peer) { return peer.socket->ended(); });  // each joined
        const int watch = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (peers_.size() >= limits.max_threads || watch < 0) {
            if (watch >= 0) ::close(watch);
            ::close(fd);
            return;
        }
        auto socket = std::make_shared<WatchedSocket>(watch);
        try {
            std::jthread thread([fd, support, clock, limits, socket] {
                kit::process::set_thread_name("vobi sync peer");
                sync_peer_session(fd, support, *clock, limits);
                socket->close();
            });
            peers_.push_back(Peer{.socket = std::move(socket), .thread = std::move(thread)});
        } catch (const std::system_error&) {
            ::close(fd);
        }
    }

    void end_all() {
        for (Peer& peer : peers_) peer.socket->shut_down();
        peers_.clear();  // each thread joined
    }

private:
    class WatchedSocket {
    public:
        explicit WatchedSocket(int fd) : fd_(fd) {}
        WatchedSocket(const WatchedSocket&) = delete;
        WatchedSocket& operator=(const WatchedSocket&) = delete;
        ~WatchedSocket() { close(); }
        void close() {
            const std::lock_guard guard(lock_);
            if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        }
        void shut_down() {
            const std::lock_guard guard(lock_);
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }
        bool ended() {
            const std::lock_guard guard(lock_);
            return fd_ < 0;
        }

    private:
        std::mutex lock_;
        int fd_;
    };
    struct Peer {
        std::shared_ptr<WatchedSocket> socket;
        std::jthread thread;
    };

    std::list<Peer> peers_;
};

void accept_sync_peers(const std::stop_token& stop, std::filesystem::path support, std::shared_ptr<const Clock> clock,
                       int listening, kit::process::Wakeup wake, PeerLimits limits) {
    kit::process::set_thread_name("vobi sync");
    Socket listener(listening);
    PeerSessions sessions;
    const std::stop_callback on_stop(stop, [&wake] { wake.signal(); });
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> ready{{{.fd = listener.get(), .events = POLLIN, .revents = 0},
                                     {.fd = wake.fd(), .events = POLLIN, .revents = 0}}};
        if (::poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR) {
            std::this_thread::sleep_for(accept_error_pause);
            continue;
        }
        if (stop.stop_requested()) break;
        if ((ready[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Another waiter took it, or the peer went: nothing to wait for.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
                std::this_thread::sleep_for(accept_error_pause);
            }
            continue;
        }
        sessions.start(fd, support, clock, limits);
    }
    // Every session ends and is joined before the listener closes.
}

}  // namespace

SyncListener::SyncListener(std::uint16_t port, std::jthread accept_thread)
    : port_(port), accept_thread_(std::move(accept_thread)) {}

sync::RecorderSettings sync_recorder_settings() {
    return sync::RecorderSettings{
        .voice_model = std::string(sync::default_voice_model), .meeting_switch = true, .memory_switch = true};
}

std::expected<SyncListener, std::string> bind_sync_listener(const std::filesystem::path& support,
                                                            std::string_view address,
                                                            std::shared_ptr<const Clock> clock,
                                                            const PeerLimits& limits) {
    const auto colon = address.rfind(':');
    const std::string host(address.substr(0, colon == std::string_view::npos ? 0 : colon));
    const std::string port(colon == std::string_view::npos ? address : address.substr(colon + 1));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        return std::unexpected(std::string("vobi-app: could not resolve to any addresses"));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    int listening = -1;
    std::string error = "vobi-app: could not resolve to any addresses";
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = os_text("socket", errno);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, listen_backlog) != 0) {
            error = os_text("bind", errno);
            ::close(fd);
            continue;
        }
        listening = fd;
        break;
    }
    if (listening < 0) return std::unexpected(error);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    const int flags = ::fcntl(listening, F_GETFL);
    if (flags < 0 || ::fcntl(listening, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int err = errno;
        ::close(listening);
        return std::unexpected(os_text("listener", err));
    }
    const std::uint16_t bound =
        ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    if (const auto identity = lan::read_sync_identity(support)) {
        if (auto store = sync::sync_store_open_at(sync::sync_store_path(support), identity->device_id)) {
            (void)lan::sync_set_listener_port(*store, bound);
        }
    }
    auto wake = kit::process::Wakeup::create();
    if (!wake) {
        ::close(listening);
        return std::unexpected(os_text("listener", wake.error().code));
    }
    try {
        std::jthread accept(accept_sync_peers, support, std::move(clock), listening, std::move(*wake), limits);
        return SyncListener(bound, std::move(accept));
    } catch (const std::system_error& e) {
        ::close(listening);
        return std::unexpected(os_text("listener", e.code().value()));
    }
}

std::expected<SyncListener, std::string> start_lan_sync(const std::filesystem::path& support,
                                                        std::shared_ptr<const Clock> clock,
                                                        const ListenOptions& options) {
    std::uint16_t port = default_sync_port;
    if (const auto identity = lan::read_sync_identity(support)) {
        if (auto store = sync::sync_store_open_at(sync::sync_store_path(support), identity->device_id)) {
            if (auto stored = lan::sync_listener_port(*store); stored && *stored) port = **stored;
        }
    }
    if (auto bound = bind_sync_listener(support, fmt::format("{}:{}", options.host, port), clock, options.limits)) {
        return bound;
    }
    return bind_sync_listener(support, options.host + ":0", std::move(clock), options.limits);
}

void run_sync_service(const std::filesystem::path& support, std::shared_ptr<const Clock> clock,
                      const ListenOptions& options, std::stop_token stop) {
    std::optional<SyncListener> listener;
    do {
        if (!listener && device_is_paired(support)) {
            if (auto started = start_lan_sync(support, clock, options)) {
                append_log_line(support, "sync listener", {{"port", started->port()}});
                listener.emplace(std::move(*started));
            } else {
                append_log_line(support, "sync listener failed", {{"error", started.error()}});
            }
        }
    } while (kit::process::sleep_unless_stopped(stop, sync_service_retry));
    // Leaving drops the listener: its accept thread and sessions are joined.
}

namespace {

// What a peer may have sent while this side was at work, held until the
// session reads it: the peer's writes go on meanwhile, and its send never
// waits for a side that is busy. Past this much the peer waits as the
// network makes it.
constexpr std::size_t held_input_cap = 16u << 20;

// The connection while a session runs on it. While this side works between
// two messages (a pass over a large library, a long answer), the session
// calls back now and then: the peer then hears from it at least every third
// of the time-out (what is ready goes out, then an empty fragment, which
// peers of every build read as nothing and wait on), and what the peer sent
// meanwhile is taken in and held for the session.
class PeerLink {
public:
    PeerLink(int fd, lan::SyncSession& session, sync::SyncRecorder& recorder, std::chrono::milliseconds timeout)
        : fd_(fd), session_(session), recorder_(recorder), every_(timeout / 3) {
        session_.keep_alive = [this] { at_work(); };
        recorder_.keep_alive = [this] { at_work(); };
    }
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;
    ~PeerLink() {
        session_.keep_alive = nullptr;
        recorder_.keep_alive = nullptr;
    }

    // Whether the connection still takes bytes.
    bool write(std::span<const std::uint8_t> bytes) {
        if (broken_) return false;
        if (!bytes.empty() && !write_all(fd_, bytes)) broken_ = true;
        last_write_ = Steady::now();
        return !broken_;
    }

    // The next bytes for the session: those held while it worked, else one
    // receive. Empty when the peer closed, the receive failed or timed out.
    std::span<const std::uint8_t> receive() {
        if (!held_.empty()) {
            std::swap(held_, feeding_);
            held_.clear();
            return feeding_;
        }
        if (ended_) return {};
        feeding_.resize(sync_receive_buffer);
        const ssize_t n = ::recv(fd_, feeding_.data(), feeding_.size(), 0);
        if (n <= 0) return {};
        feeding_.resize(static_cast<std::size_t>(n));
        return feeding_;
    }

private:
    void at_work() {
        take_in();
        if (!broken_ && Steady::now() - last_write_ >= every_) (void)write(lan::sync_session_pulse(session_));
    }

    void take_in() {
        while (!ended_ && held_.size() < held_input_cap) {
            const std::size_t at = held_.size();
            held_.resize(at + sync_receive_buffer);
            const ssize_t n = ::recv(fd_, held_.data() + at, sync_receive_buffer, MSG_DONTWAIT);
            held_.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) continue;
            // The end (or a failure) is met again by the next receive, once
            // what came before it is read.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended_ = true;
            return;
        }
    }

    int fd_;
    lan::SyncSession& session_;
    sync::SyncRecorder& recorder_;
    std::chrono::milliseconds every_;
    Steady::time_point last_write_ = Steady::now();
    bool broken_ = false;
    bool ended_ = false;  // the peer closed, or a receive failed
    std::vector<std::uint8_t> held_;
    std::vector<std::uint8_t> feeding_;
};

}  // namespace

void run_sync_connection(int fd, lan::SyncSession& session, sync::SyncReplica& replica, sync::SyncRecorder& recorder,
                         const Clock& clock, std::span<const std::uint8_t> first, const PeerLimits& limits,
                         const ConnectionHooks& hooks) {
    // Both sides wait for their peer at most this long, whichever connected.
    set_timeouts(fd, limits.timeout);
    PeerLink link(fd, session, recorder, limits.timeout);
    if (!link.write(first)) return;
    // The handshake frame must be whole by this time however it trickles in;
    // afterwards only each receive has its time-out.
    const auto handshake_deadline = Steady::now() + limits.timeout;
    bool authenticated = session.phase == lan::SessionPhase::transport;
    while (!lan::sync_session_closed(session)) {
        if (!authenticated && !wait_readable(fd, handshake_deadline)) return;
        const std::span<const std::uint8_t> received = link.receive();
        if (received.empty()) return;
        lan::SessionOutput output = lan::sync_session_feed(session, received, replica, clock.clock_wall_now());
        if (!link.write(output.bytes)) return;
        if (!authenticated && session.phase == lan::SessionPhase::transport) {
            authenticated = true;
            if (hooks.on_authenticated) hooks.on_authenticated();
        }
        for (const lan::SessionEvent& event : output.events) {
            if (const auto* synced = std::get_if<lan::Synced>(&event)) {
                const std::string key = std::string(sync::meta_key::last_sync_prefix) + encode_hex(synced->peer);
                (void)sync::sync_meta_set(recorder.store, key, plain_decimal(clock.clock_wall_now()));
                (void)sync::sync_rescan_all(recorder);
            }
            if (hooks.on_event) hooks.on_event(event);
        }
    }
}

void sync_peer_session(int fd, const std::filesystem::path& support, const Clock& clock, const PeerLimits& limits) {
    Socket connection(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    set_timeouts(fd, limits.timeout);
    std::uint8_t marker = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, &marker, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || marker != lan::connection_marker) return;
        break;
    }
    auto identity = lan::read_sync_identity(support);
    if (!identity) return;
    auto recorder = sync::sync_store_open(support, identity->device_id, sync_recorder_settings());
    if (!recorder) return;
    sync::StoreReplica store(std::move(*recorder));
    auto paired = lan::sync_load_paired_devices(store.recorder().store, *identity);
    if (!paired) return;
    lan::SyncSession session = lan::sync_session_responder(std::move(*paired), std::move(*identity));
    run_sync_connection(fd, session, store, store.recorder(), clock, {}, limits,
                        ConnectionHooks{.on_authenticated =
                                            [&] {
                                                // Only a proven peer makes this side scan the folder.
                                                (void)sync::sync_refresh_local_rows(store.recorder(),
                                                                                    clock.clock_wall_now());
                                            },
                                        .on_event = {}});
}

}  // namespace vobi::app
