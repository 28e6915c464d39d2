/*
 * Runs one end of a Noise KK channel as a state machine fed with raw bytes. A feed cuts the stream
 * into frames with a two-byte big-endian length, gives each complete frame to the handler for the
 * current phase, and returns bytes to send along with events. The handshake settles the peer and
 * yields a send and a receive cipher; after that, decrypted fragments are joined into a message
 * for sync_session_handle. Phase, ciphers, reassembly buffer and inbox live in the SyncSession,
 * and frames must reach the wire in the order they were encrypted.
 */
#include "vobi-core/lan/sync_session.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "noise_kk.hpp"
#include "vobi-core/records/hex_text.hpp"

namespace vobi::lan {

// Codes are compared by numeric value, so whatever sits at or below envelope_decrypt reads as
// "envelope" and later codes as "refused". Reordering the enum changes the word the peer sees.
// local is tested first, so it wins wherever it stands.
std::string_view refusal_word(SessionCode code) {
    if (code == SessionCode::local) return "local";
    if (static_cast<std::uint8_t>(code) <= static_cast<std::uint8_t>(SessionCode::envelope_decrypt)) return "envelope";
    return "refused";
}

// Defined here because destroying the unique_ptr members needs the complete NoiseHandshake and
// NoiseTransport types, which noise_kk.hpp supplies.
SyncSession::SyncSession() = default;
SyncSession::SyncSession(SyncSession&&) noexcept = default;
SyncSession& SyncSession::operator=(SyncSession&&) noexcept = default;
SyncSession::~SyncSession() = default;

namespace {

constexpr std::uint8_t last_fragment = 0;
constexpr std::uint8_t more_fragments = 1;

// The size must fit 16 bits or the prefix would be cut short, so callers compare with max_frame
// first. A 300-byte frame gets the prefix 1, 44, since 1 * 256 + 44 = 300.
void append_frame(Bytes& out, std::span<const std::uint8_t> frame) {
    out.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(frame.size() & 0xFF));
    out.insert(out.end(), frame.begin(), frame.end());
}

// Releases the phase's data.
void close_session(SyncSession& session) {
    // The inbox is left alone: bytes that follow the closing frame stay there, and later feeds add
    // to them.
    session.phase = SessionPhase::closed;
    session.handshake.reset();
    session.transport.reset();
    session.reassembly.clear();
    session.reassembly.shrink_to_fit();
    session.blob_parts.clear();
    session.blob_bytes_in_flight = 0;
}

SessionCode enter_transport(SyncSession& session, NoiseHandshake& hs, SyncReplica& replica, SessionOutput& output,
                            double now) {
    // Both sides get here once the second handshake message is done: the responder after writing
    // it, the initiator after reading it.
    auto transport = noise_split(hs);
    if (!transport) return SessionCode::handshake;
    session.transport = std::make_unique<NoiseTransport>(std::move(*transport));
    session.handshake.reset();
    session.reassembly.clear();
    // The phase and the transport must both be set before the hello, because sync_send_message
    // refuses to send without them.
    session.phase = SessionPhase::transport;
    return sync_send_hello(session, replica, output, now);
}

// The first frame carries no readable sender id, so the peer is found by trial: the first active
// device whose key lets the message be read becomes session.peer. If none fits, the result is
// unknown_peer and nothing is written.
SessionCode responder_handshake(SyncSession& session, std::span<const std::uint8_t> frame, SyncReplica& replica,
                                SessionOutput& output, double now) {
    if (session.paired.devices.empty()) return SessionCode::unknown_peer;
    for (const auto& [id, device] : session.paired.devices) {
        if (id == session.paired.me || !is_active_device(session.paired, id)) continue;
        // A fresh state per candidate: a failed read leaves nothing behind.
        NoiseHandshake hs = noise_kk_start(false, session.identity.noise_secret.span(), device.noise);
        Bytes payload;
        if (!noise_read_message(hs, frame, payload)) continue;
        Bytes answer;
        if (!noise_write_message(hs, {}, answer)) return SessionCode::handshake;
        if (answer.size() > max_frame) return SessionCode::handshake;
        // The answer is queued ahead of the hello that enter_transport appends, since the
        // initiator can't decrypt the hello until it has read the answer and split.
        append_frame(output.bytes, answer);
        session.peer = id;
        return enter_transport(session, hs, replica, output, now);
    }
    return SessionCode::unknown_peer;
}

// Takes ownership of the handshake state, so it is freed on return whether or not the read
// succeeds.
SessionCode initiator_handshake(SyncSession& session, std::unique_ptr<NoiseHandshake> hs,
                                std::span<const std::uint8_t> frame, SyncReplica& replica, SessionOutput& output,
                                double now) {
    Bytes payload;
    if (!hs || !noise_read_message(*hs, frame, payload)) return SessionCode::handshake;
    return enter_transport(session, *hs, replica, output, now);
}

SessionCode transport_frame(SyncSession& session, std::unique_ptr<NoiseTransport> transport,
                            std::span<const std::uint8_t> frame, SyncReplica& replica, SessionOutput& output,
                            double now) {
    Bytes plaintext;
    // An empty plaintext is refused here because the code below reads plaintext[0] and subtracts
    // one from the size, which would wrap at zero.
    if (!transport || !transport->receive.decrypt({}, frame, plaintext) || plaintext.empty()) {
        return SessionCode::protocol;
    }
    // Putting the transport and phase back reopens the channel. A failure above this point leaves
    // the session closed and mute, while one below it can still send a Refusal.
    session.transport = std::move(transport);
    session.phase = SessionPhase::transport;
    // The first byte is the fragment mark and isn't counted. Checking before the insert keeps the
    // buffer within max_message_size. A pulse is the mark alone, so it adds 1 - 1 = 0 bytes and
    // leaves a half-received message intact.
    if (session.reassembly.size() + plaintext.size() - 1 > max_message_size) return SessionCode::protocol;
    session.reassembly.insert(session.reassembly.end(), plaintext.begin() + 1, plaintext.end());
    if (plaintext[0] != last_fragment) return SessionCode::go_on;
    Bytes whole = std::move(session.reassembly);
    // Reset before the message is handled, so the next message starts from an empty buffer.
    session.reassembly = {};
    auto message = read_sync_message(whole);
    if (!message) return SessionCode::protocol;
    return sync_session_handle(session, std::move(*message), replica, output, now);
}

// The output a feed builds, held by the session while the feed runs.
class PendingOutput {
public:
    PendingOutput(SyncSession& session, SessionOutput& output) : session_(session) { session_.pending = &output; }
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput() { session_.pending = nullptr; }

private:
    SyncSession& session_;
};

void fail_session(SyncSession& session, SessionCode code, SessionOutput& output) {
    // Succeeds only while the channel is still up (a driver failure).
    sync_send_message(session, Refusal{std::string(refusal_word(code))}, output);
    output.events.push_back(Failed{code});
    close_session(session);
}

}  // namespace

SyncSession sync_session_responder(PairedDevices paired, SyncIdentity identity) {
    SyncSession session;
    session.paired = std::move(paired);
    session.identity = std::move(identity);
    session.phase = SessionPhase::responder_handshake;
    return session;
}

std::expected<InitiatorStart, SessionCode> sync_session_initiator(PairedDevices paired, SyncIdentity identity,
                                                                  const DeviceId& peer, InitiatorOptions options) {
    // Runs before devices.at(peer) below, which throws for an id that isn't in the map.
    if (peer == paired.me || !is_active_device(paired, peer)) return std::unexpected(SessionCode::unknown_peer);
    auto hs = std::make_unique<NoiseHandshake>(
        noise_kk_start(true, identity.noise_secret.span(), paired.devices.at(peer).noise));
    Bytes message;
    if (!noise_write_message(*hs, {}, message) || message.size() > max_frame) {
        return std::unexpected(SessionCode::handshake);
    }
    InitiatorStart start;
    append_frame(start.first.bytes, message);
    start.session.paired = std::move(paired);
    // Moved only after the handshake state has been built from spans into identity and paired.
    start.session.identity = std::move(identity);
    start.session.peer = peer;
    start.session.full = options.full;
    start.session.handshake = std::move(hs);
    start.session.phase = SessionPhase::initiator_handshake;
    return start;
}

bool sync_session_closed(const SyncSession& session) { return session.phase == SessionPhase::closed; }

SessionOutput sync_session_feed(SyncSession& session, std::span<const std::uint8_t> received, SyncReplica& replica,
                                double now) {
    SessionOutput output;
    // A pulse sent while this feed works goes out after what it queued.
    const PendingOutput pending(session, output);
    if (session.phase == SessionPhase::closed) {
        // Bytes that arrive after the close are kept unread and produce no output or events.
        session.inbox.insert(session.inbox.end(), received.begin(), received.end());
        return output;
    }
    // With nothing held back, frames are read from the received bytes in
    // place and only an incomplete tail is kept.
    const bool in_place = session.inbox.empty();
    if (!in_place) session.inbox.insert(session.inbox.end(), received.begin(), received.end());
    const std::span<const std::uint8_t> bytes = in_place ? received : std::span<const std::uint8_t>(session.inbox);
    std::size_t read = 0;
    while (bytes.size() - read >= 2) {
        const std::size_t length = (std::size_t{bytes[read]} << 8) | bytes[read + 1];
        // The frame is incomplete, so its prefix stays unread too. With 00 02 AA BB 00 received,
        // one frame is taken, read becomes 4, and the lone 00 waits for the next feed.
        if (bytes.size() - read < length + 2) break;
        // The handlers never touch the inbox, so the frame is read in place.
        const std::span<const std::uint8_t> frame = bytes.subspan(read + 2, length);
        read += length + 2;
        // The session counts as closed while a handler runs, so a handler must set the phase again
        // to keep it alive. Returning early with an error therefore leaves it closed.
        const SessionPhase phase = std::exchange(session.phase, SessionPhase::closed);
        SessionCode code = SessionCode::go_on;
        switch (phase) {
            case SessionPhase::responder_handshake:
                code = responder_handshake(session, frame, replica, output, now);
                break;
            case SessionPhase::initiator_handshake:
                code = initiator_handshake(session, std::move(session.handshake), frame, replica, output, now);
                break;
            case SessionPhase::transport:
                code = transport_frame(session, std::move(session.transport), frame, replica, output, now);
                break;
            case SessionPhase::closed:
                break;
        }
        if (code != SessionCode::go_on) fail_session(session, code, output);
        if (session.phase == SessionPhase::closed) break;
    }
    if (in_place) {
        session.inbox.assign(received.begin() + static_cast<std::ptrdiff_t>(read), received.end());
    } else {
        session.inbox.erase(session.inbox.begin(), session.inbox.begin() + static_cast<std::ptrdiff_t>(read));
    }
    return output;
}

Bytes sync_session_pulse(SyncSession& session) {
    Bytes out;
    if (session.phase != SessionPhase::transport || !session.transport) return out;
    // The returned bytes may be sent before the feed returns, so frames already queued are taken
    // along in front. Otherwise the pulse would overtake frames encrypted earlier, and the peer's
    // receive counter would no longer match.
    if (session.pending != nullptr) out = std::exchange(session.pending->bytes, {});
    const std::uint8_t plaintext[] = {more_fragments};
    const std::size_t frame_at = out.size();
    out.resize(frame_at + 2);
    if (!session.transport->send.encrypt({}, plaintext, out)) {
        // Drops just the unfinished pulse; queued frames taken above are still returned and must
        // be sent.
        out.resize(frame_at);
        return out;
    }
    const std::size_t length = out.size() - frame_at - 2;
    out[frame_at] = static_cast<std::uint8_t>(length >> 8);
    out[frame_at + 1] = static_cast<std::uint8_t>(length & 0xFF);
    return out;
}

SessionCode sync_send_message(SyncSession& session, const SyncMessage& message, SessionOutput& output) {
    if (session.phase != SessionPhase::transport || !session.transport) return SessionCode::protocol;
    const Bytes bytes = write_sync_message(message);
    // Fragments are encrypted straight into the output; a failure takes
    // back everything this message appended.
    const std::size_t start = output.bytes.size();
    Bytes plaintext;
    plaintext.reserve(fragment_payload + 1);
    std::size_t at = 0;
    // A do loop, so even an empty message yields one frame marked last. With fragment_payload + 1
    // bytes there are two frames, holding fragment_payload bytes and 1 byte.
    do {
        const std::size_t take = std::min(fragment_payload, bytes.size() - at);
        const bool last = at + take == bytes.size();
        plaintext.assign(1, last ? last_fragment : more_fragments);
        plaintext.insert(plaintext.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
        const std::size_t frame_at = output.bytes.size();
        // Two bytes are held for the length, which is known only after encrypt has appended the
        // ciphertext.
        output.bytes.resize(frame_at + 2);
        if (!session.transport->send.encrypt({}, plaintext, output.bytes) ||
            output.bytes.size() - frame_at - 2 > max_frame) {
            output.bytes.resize(start);
            return SessionCode::protocol;
        }
        const std::size_t length = output.bytes.size() - frame_at - 2;
        output.bytes[frame_at] = static_cast<std::uint8_t>(length >> 8);
        output.bytes[frame_at + 1] = static_cast<std::uint8_t>(length & 0xFF);
        at += take;
    } while (at < bytes.size());
    return SessionCode::go_on;
}

}  // namespace vobi::lan
