#pragma once
// The LAN sync host: the engine's listener that answers sessions from the
// user's paired devices, one thread per connection, and the loop that runs
// one connection for either side of a session.
//
//   run_sync_service       wait for an identity and a library, then listen
//   start_lan_sync         choose the port (stored, else 52421, else any) and bind
//   bind_sync_listener     bind one address, record the port, start accepting
//   accept_sync_peers      the accept thread: at most `max_threads` peers at once
//   sync_peer_session      one accepted connection, always the responder
//   run_sync_connection    feed a session from a socket until it closes
//
// Nothing a peer sends before it is authenticated costs more than a read:
// the folder refresh waits until the handshake has proved the peer's key,
// and the first frame must be complete within the time-out of the marker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <vobi-core/lan/lan_constants.hpp>
#include <vobi-core/sync/sync_replica.hpp>
#include <vobi-core/lan/sync_session.hpp>
#include <vobi-core/records/small_utils.hpp>
#include <vobi-core/sync/sync_recorder.hpp>

namespace vobi::app {

inline constexpr std::uint16_t default_sync_port = lan::default_listener_port;
inline constexpr std::size_t sync_receive_buffer = 65536;
inline constexpr std::chrono::seconds sync_service_retry{5};

struct PeerLimits {
    // Peers served at once; one more is closed without a byte, so a flood of
    // idle connections cannot pin threads and store connections.
    std::size_t max_threads = 8;
    // Receive and send time-out; also the time from the marker within which
    // the first handshake frame must be complete, however it trickles in.
    std::chrono::milliseconds timeout{15'000};
};

struct ListenOptions {
    // Every interface, so that paired devices on the network reach it; the
    // tests bind loopback only.
    std::string host = "0.0.0.0";
    PeerLimits limits{};
};

// A bound listener and its accept thread ("vobi sync"), which runs each
// session on a thread of its own ("vobi sync peer"). Dropping it stops the
// accept thread (waking its wait), shuts every session's socket down, and
// joins them all before the listening socket closes.
class SyncListener {
public:
    SyncListener(std::uint16_t port, std::jthread accept_thread);
    SyncListener(SyncListener&&) = default;
    SyncListener& operator=(SyncListener&&) = default;

    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    std::jthread accept_thread_;
};

// Runs until `stop` is requested (never without one): every 5 s, while no
// listener runs and the device is paired, starts one. Logs "sync listener"
// with the port once bound, or "sync listener failed" with the error for
// every failed bind. On a stop its listener and sessions end and are
// joined before it returns.
void run_sync_service(const std::filesystem::path& support, std::shared_ptr<const Clock> clock,
                      const ListenOptions& options = {}, std::stop_token stop = {});
std::expected<SyncListener, std::string> start_lan_sync(const std::filesystem::path& support,
                                                        std::shared_ptr<const Clock> clock,
                                                        const ListenOptions& options = {});
// `address` is "<host>:<port>".
std::expected<SyncListener, std::string> bind_sync_listener(const std::filesystem::path& support,
                                                            std::string_view address,
                                                            std::shared_ptr<const Clock> clock,
                                                            const PeerLimits& limits = {});

// Takes ownership of `fd` and closes it.
void sync_peer_session(int fd, const std::filesystem::path& support, const Clock& clock, const PeerLimits& limits = {});

struct ConnectionHooks {
    // Runs once, as soon as the session has reached its transport: the peer
    // has proved its key.
    std::function<void()> on_authenticated;
    // Every event, after the host's own handling.
    std::function<void(const lan::SessionEvent&)> on_event;
};

// Writes `first` (the marker and first frame of a connecting side, or
// nothing), then receives and feeds until the session closes, the peer
// closes or a time-out passes. Every `Synced` writes "last_sync:<peer hex>"
// and runs the full write-back. Does not close `fd`.
// `replica` is what the session talks to; `recorder` is the same store's.
void run_sync_connection(int fd, lan::SyncSession& session, sync::SyncReplica& replica, sync::SyncRecorder& recorder,
                         const Clock& clock, std::span<const std::uint8_t> first, const PeerLimits& limits,
                         const ConnectionHooks& hooks = {});

// The recorder settings every session uses.
sync::RecorderSettings sync_recorder_settings();

}  // namespace vobi::app
