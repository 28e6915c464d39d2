#pragma once
// One sync connection after its marker byte: framing, the Noise_KK
// handshake, the encrypted transport with fragments, and the driver that
// exchanges greetings, rows, blobs and vectors through a `SyncReplica`.
//
//   auto session = sync_session_responder(paired, identity);
//   SessionOutput out = sync_session_feed(session, received, replica, now);
//   write(out.bytes); for (auto& e : out.events) ...;
//   if (sync_session_closed(session)) close the connection;
//
// The engine is always the responder. `sync_session_initiator` is the
// smallest connecting side, for tests and the test tool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vobi-core/lan/envelope.hpp"
#include "vobi-core/lan/identity.hpp"
#include "vobi-core/lan/paired_devices.hpp"
#include "vobi-core/lan/session_code.hpp"
#include "vobi-core/lan/sync_messages.hpp"
#include "vobi-core/sync/sync_replica.hpp"

namespace vobi::lan {

// The session reads and writes the local replica through the sync store's
// own interface.
using sync::ObjectDigests;
using sync::ObjectKey;
using sync::SyncReplica;

// Protocol numbers this system speaks and accepts.
inline constexpr std::uint32_t sync_proto = 1;
inline constexpr std::uint32_t sync_min_proto = 1;
// Wall clocks further apart than this refuse the session.
inline constexpr std::uint64_t clock_tolerance_ms = 300000;
inline constexpr std::size_t blob_chunk_size = 262144;
// One fragment: a flag byte and this much of a message fit one frame with
// the 16-byte tag.
inline constexpr std::size_t fragment_payload = 65518;
inline constexpr std::size_t max_frame = 65535;
// A peer may not make this side hold more than this for one message being
// reassembled, nor for blobs in flight: both grow only with what this side
// asked for, far below it.
inline constexpr std::size_t max_message_size = 64u << 20;
inline constexpr std::size_t max_blob_bytes_in_flight = 64u << 20;

enum class SessionPhase : std::uint8_t {
    initiator_handshake = 0,
    responder_handshake = 1,
    transport = 2,
    closed = 3,
};

struct Synced {
    DeviceId peer{};
    std::vector<DeviceId> origins;
    bool operator==(const Synced&) const = default;
};
struct ClockSkew {
    double local = 0;
    double peer_date = 0;
    DeviceId peer{};
    bool operator==(const ClockSkew&) const = default;
};
struct ProtocolTooOld {
    DeviceId device{};
    bool operator==(const ProtocolTooOld&) const = default;
};
struct Failed {
    SessionCode code = SessionCode::go_on;
    bool operator==(const Failed&) const = default;
};
struct PeerRefused {
    DeviceId peer{};
    std::string word;
    bool operator==(const PeerRefused&) const = default;
};
using SessionEvent = std::variant<Synced, ClockSkew, ProtocolTooOld, Failed, PeerRefused>;

struct SessionOutput {
    Bytes bytes;
    std::vector<SessionEvent> events;
};

struct NoiseHandshake;  // src/noise_kk.hpp
struct NoiseTransport;

struct SyncSession {
    SyncSession();
    SyncSession(SyncSession&&) noexcept;
    SyncSession& operator=(SyncSession&&) noexcept;
    ~SyncSession();

    std::optional<VersionVector> sent_vector;
    std::optional<Hello> peer_hello;
    std::map<std::string, Bytes> blob_parts;
    bool we_finished = false;
    bool peer_finished = false;
    SessionPhase phase = SessionPhase::closed;
    Bytes inbox;
    PairedDevices paired;
    SyncIdentity identity;
    std::uint32_t proto = sync_proto;
    std::uint32_t min_proto = sync_min_proto;
    bool full = false;
    std::optional<DeviceId> peer;
    // This device's own line in the greeting this side sent; none when the
    // greeting left it out, asking the peer for every row of this device.
    std::optional<sync::VersionEntry> greeted_own_line;
    // Found only after that greeting: the peer holds rows this device lost,
    // and they come at the next session; this one ends without a vector.
    bool ask_again = false;

    // Phase data: the initiator's handshake, or the transport with its
    // reassembly buffer.
    std::unique_ptr<NoiseHandshake> handshake;
    std::unique_ptr<NoiseTransport> transport;
    Bytes reassembly;
    // Blobs this side named in its own request: only these are buffered.
    std::set<std::string> requested_blobs;
    std::size_t blob_bytes_in_flight = 0;

    // Called by the driver between the pieces of a long answer (each batch
    // sealed, each blob sent), so that its host can keep the peer waiting
    // (`sync_session_pulse`); none by default.
    std::function<void()> keep_alive;
    // The output of the feed in progress, which a pulse sends ahead.
    SessionOutput* pending = nullptr;
};

SyncSession sync_session_responder(PairedDevices paired, SyncIdentity identity);

struct InitiatorOptions {
    bool full = false;
};
struct InitiatorStart {
    SyncSession session;
    SessionOutput first;  // the frame of the first handshake message
};
// The connecting side: the peer must be active and not this device, else
// code 7; a handshake set-up failure is code 6. The marker byte is the host's.
std::expected<InitiatorStart, SessionCode> sync_session_initiator(PairedDevices paired, SyncIdentity identity,
                                                                  const DeviceId& peer, InitiatorOptions options = {});

SessionOutput sync_session_feed(SyncSession& session, std::span<const std::uint8_t> received, SyncReplica& replica,
                                double now);
bool sync_session_closed(const SyncSession& session);
// What to write now while this side works between two messages, so that a
// peer waiting for it does not take the silence for a dead connection: what
// the feed in progress has queued so far (taken out of its output), then one
// empty fragment that says more is to come and carries nothing. A peer reads
// such a fragment into no message and waits on, as every peer does, so a
// session may hold any number of them between messages. Nothing before the
// handshake is through or after the session closed.
Bytes sync_session_pulse(SyncSession& session);
SessionCode sync_send_message(SyncSession& session, const SyncMessage& message, SessionOutput& output);

// The driver.
SessionCode sync_session_handle(SyncSession& session, SyncMessage message, SyncReplica& replica, SessionOutput& output,
                                double now);
SessionCode sync_send_hello(SyncSession& session, SyncReplica& replica, SessionOutput& output, double now);
SessionCode sync_send_rows(SyncSession& session, std::span<const Row> rows, const VersionVector& vector,
                           SessionOutput& output);
SessionCode sync_refuse(SyncSession& session, SessionEvent event, std::string_view word, SessionOutput& output);
void sync_close_if_finished(SyncSession& session);
std::vector<DigestEntry> digest_list(const ObjectDigests& digests);
std::vector<ObjectKey> changed_objects(const ObjectDigests& local, const std::map<ObjectKey, std::string>& peer);

// Whole milliseconds of a wall time: the floor of seconds x 1000 for a
// finite time above zero (saturating), else 0.
std::uint64_t wall_ms(double seconds);

}  // namespace vobi::lan
