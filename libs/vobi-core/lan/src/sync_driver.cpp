// What the two sides say once the channel stands: greetings, rows in
// envelopes, blob requests and chunks, vectors and goodbyes.

#include <algorithm>
#include <cmath>
#include <limits>

#include "noise_kk.hpp"
#include "vobi-core/lan/sync_session.hpp"
#include "vobi-core/records/hex_text.hpp"

namespace vobi::lan {

namespace {

// Whether a peer's greeting holds less of its own log than this side does:
// a smaller seq, or the same seq after other rows. A device's own log only
// grows, so this means it lost part of it.
bool lost_part_of_its_log(const VersionVector& greeting, const VersionVector& ours, const DeviceId& peer) {
    const auto known = ours.find(peer);
    if (known == ours.end() || known->second.seq == 0) return false;
    // A greeting without its own line asks for all of them already.
    const auto told = greeting.find(peer);
    if (told == greeting.end()) return false;
    return told->second.seq < known->second.seq ||
           (told->second.seq == known->second.seq && told->second.digest != known->second.digest);
}

// Ends the session with the word "again" where the vector would go (or where
// the peer's would be merged, if it comes first), with no event of its own:
// the rows and blobs went both ways, but this device still lacks rows it
// lost, so neither side may report synced; the next greeting asks for them.
SessionCode ask_again(SyncSession& session, SessionOutput& output) {
    if (auto code = sync_send_message(session, Refusal{"again"}, output); code != SessionCode::go_on) return code;
    session.phase = SessionPhase::closed;
    session.transport.reset();
    return SessionCode::go_on;
}

SessionCode handle_hello(SyncSession& session, Hello hello, SyncReplica& replica, SessionOutput& output, double now) {
    if (hello.device != *session.peer || session.peer_hello) return SessionCode::protocol;
    if (hello.proto < session.min_proto) {
        return sync_refuse(session, ProtocolTooOld{*session.peer}, "proto", output);
    }
    if (session.proto < hello.min_proto) {
        return sync_refuse(session, ProtocolTooOld{session.paired.me}, "proto", output);
    }
    const std::uint64_t ours = wall_ms(now);
    const std::uint64_t theirs = wall_ms(hello.date);
    if ((ours > theirs ? ours - theirs : theirs - ours) > clock_tolerance_ms) {
        return sync_refuse(session, ClockSkew{now, hello.date, *session.peer}, "clock", output);
    }
    const bool full = hello.full || session.full;
    const VersionVector peer_vector = hello.vector;
    session.peer_hello = std::move(hello);
    if (full) {
        auto digests = replica.object_digests();
        if (!digests) return SessionCode::local;
        return sync_send_message(session, DigestsMessage{digest_list(*digests)}, output);
    }
    auto since = replica.rows_since(peer_vector);
    if (!since) return SessionCode::local;
    if (const auto own = since->vector.find(session.paired.me);
        session.greeted_own_line && (own == since->vector.end() || own->second != *session.greeted_own_line)) {
        // The peer's view showed this device's store was put back from an
        // older copy, and the rows it lost sit under seqs the greeting
        // already claimed: the peer sends none of them in this session.
        auto vector = replica.version_vector();
        if (!vector) return SessionCode::local;
        session.ask_again = !vector->contains(session.paired.me);
    }
    if (lost_part_of_its_log(peer_vector, since->vector, *session.peer)) {
        // The peer's store was put back from an older copy: the rows of its
        // own it lost may sit under seqs it has used again since, so all of
        // them go back to it. It keeps the versions it holds.
        VersionVector asked = peer_vector;
        asked.erase(*session.peer);
        since = replica.rows_since(asked);
        if (!since) return SessionCode::local;
    }
    return sync_send_rows(session, since->rows, since->vector, output);
}

SessionCode handle_digests(SyncSession& session, DigestsMessage digests, SyncReplica& replica, SessionOutput& output) {
    auto local = replica.object_digests();
    if (!local) return SessionCode::local;
    // The last triple of a key counts, as a stable sort would leave it.
    std::map<ObjectKey, std::string> peer;
    for (DigestEntry& entry : digests.entries) {
        peer[{std::move(entry.kind), std::move(entry.object)}] = std::move(entry.digest);
    }
    const std::vector<ObjectKey> changed = changed_objects(*local, peer);
    std::vector<Row> rows;
    if (!changed.empty()) {
        auto got = replica.object_rows(changed);
        if (!got) return SessionCode::local;
        rows = std::move(*got);
    }
    auto vector = replica.version_vector();
    if (!vector) return SessionCode::local;
    return sync_send_rows(session, rows, *vector, output);
}

SessionCode handle_batch(SyncSession& session, const BatchMessage& batch, SyncReplica& replica, double now) {
    const auto envelope = decode_envelope(batch.envelope);
    if (!envelope) return SessionCode::envelope_shape;
    if (envelope->signer != *session.peer) return SessionCode::envelope_signer;
    auto rows = open_envelope(*envelope, session.paired);
    if (!rows) return rows.error();
    if (!replica.apply_rows(*rows, now)) return SessionCode::local;
    return SessionCode::go_on;
}

SessionCode handle_batches_done(SyncSession& session, SyncReplica& replica, SessionOutput& output) {
    auto hashes = replica.list_blobs();
    if (!hashes) return SessionCode::local;
    session.requested_blobs.insert(hashes->begin(), hashes->end());
    return sync_send_message(session, BlobRequest{std::move(*hashes)}, output);
}

SessionCode handle_blob_request(SyncSession& session, const BlobRequest& request, SyncReplica& replica,
                                SessionOutput& output) {
    for (const std::string& hash : request.hashes) {
        if (session.keep_alive) session.keep_alive();
        auto blob = replica.get_blob(hash);
        if (!blob) return SessionCode::local;
        if (!*blob) continue;
        const std::string& bytes = **blob;
        std::size_t at = 0;
        do {
            const std::size_t take = std::min(blob_chunk_size, bytes.size() - at);
            BlobChunk chunk{.hash = hash,
                            .final = at + take == bytes.size(),
                            .bytes = Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(at + take))};
            if (auto code = sync_send_message(session, chunk, output); code != SessionCode::go_on) return code;
            at += take;
        } while (at < bytes.size());
    }
    if (!session.sent_vector) return SessionCode::protocol;
    if (session.ask_again) return ask_again(session, output);
    VectorMessage vector{*session.sent_vector};
    // The peer's own line goes back as the peer itself last sent it, where
    // this side's moved on since through other devices: the peer checks it
    // against the states its log had.
    auto kept = replica.line_from_peer(*session.peer);
    if (!kept) return SessionCode::local;
    if (const auto line = vector.vector.find(*session.peer);
        *kept && line != vector.vector.end() && (*kept)->seq <= line->second.seq) {
        line->second = **kept;
    }
    return sync_send_message(session, vector, output);
}

SessionCode handle_blob_chunk(SyncSession& session, BlobChunk chunk, SyncReplica& replica) {
    // Only blobs this side asked for are kept; a compliant peer sends no other.
    if (!session.requested_blobs.contains(chunk.hash)) return SessionCode::go_on;
    if (session.blob_bytes_in_flight + chunk.bytes.size() > max_blob_bytes_in_flight) return SessionCode::protocol;
    Bytes& part = session.blob_parts[chunk.hash];
    part.insert(part.end(), chunk.bytes.begin(), chunk.bytes.end());
    session.blob_bytes_in_flight += chunk.bytes.size();
    if (!chunk.final) return SessionCode::go_on;
    auto node = session.blob_parts.extract(chunk.hash);
    session.blob_bytes_in_flight -= node.mapped().size();
    session.requested_blobs.erase(chunk.hash);
    const Bytes& bytes = node.mapped();
    if (!replica.put_blob(chunk.hash, {reinterpret_cast<const char*>(bytes.data()), bytes.size()})) {
        return SessionCode::local;
    }
    return SessionCode::go_on;
}

SessionCode handle_vector(SyncSession& session, const VectorMessage& vector, SyncReplica& replica,
                          SessionOutput& output, double now) {
    // Not merged: nothing this session did may count as this device's
    // asking, and neither side reports synced.
    if (session.ask_again) return ask_again(session, output);
    auto origins = replica.merge_vector(vector.vector, now);
    if (!origins) return SessionCode::local;
    if (const auto own = vector.vector.find(*session.peer); own != vector.vector.end()) {
        if (!replica.keep_line_from_peer(*session.peer, own->second)) return SessionCode::local;
    }
    // Only found now that this device's store lost part of its log: the
    // rows this session sent went under seqs the peer had seen, so nothing
    // is synced until the next session sends them anew.
    if (std::find(origins->begin(), origins->end(), session.paired.me) == origins->end()) {
        output.events.push_back(Synced{*session.peer, std::move(*origins)});
    }
    session.we_finished = true;
    if (auto code = sync_send_message(session, Bye{}, output); code != SessionCode::go_on) return code;
    sync_close_if_finished(session);
    return SessionCode::go_on;
}

}  // namespace

std::uint64_t wall_ms(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    const double ms = std::floor(seconds * 1000.0);
    // 2^64 as a double; anything at or above saturates.
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

SessionCode sync_send_hello(SyncSession& session, SyncReplica& replica, SessionOutput& output, double now) {
    auto vector = replica.version_vector();
    if (!vector) return SessionCode::local;
    const auto own = vector->find(session.paired.me);
    session.greeted_own_line = own == vector->end() ? std::nullopt : std::optional<sync::VersionEntry>(own->second);
    return sync_send_message(session,
                             Hello{.proto = session.proto,
                                   .min_proto = session.min_proto,
                                   .device = session.paired.me,
                                   .date = now,
                                   .epoch = session.paired.epoch,
                                   .vector = std::move(*vector),
                                   .full = session.full},
                             output);
}

SessionCode sync_send_rows(SyncSession& session, std::span<const Row> rows, const VersionVector& vector,
                           SessionOutput& output) {
    std::optional<std::string_view> named;
    if (session.peer_hello && session.peer_hello->epoch) named = *session.peer_hello->epoch;
    const auto epoch = sync_epoch_key(session.paired, named);
    if (!epoch || !session.paired.library) return SessionCode::local;
    for (const std::vector<Row>& batch : cut_row_batches(rows)) {
        if (session.keep_alive) session.keep_alive();
        auto envelope = make_envelope(session.identity, *session.paired.library, epoch->id, epoch->key.span(), batch);
        if (!envelope) return SessionCode::local;
        if (auto code = sync_send_message(session, BatchMessage{encode_envelope(*envelope)}, output);
            code != SessionCode::go_on) {
            return code;
        }
    }
    session.sent_vector = vector;
    return sync_send_message(session, BatchesDone{}, output);
}

SessionCode sync_refuse(SyncSession& session, SessionEvent event, std::string_view word, SessionOutput& output) {
    if (auto code = sync_send_message(session, Refusal{std::string(word)}, output); code != SessionCode::go_on) {
        return code;
    }
    output.events.push_back(std::move(event));
    session.phase = SessionPhase::closed;
    session.transport.reset();
    return SessionCode::go_on;
}

void sync_close_if_finished(SyncSession& session) {
    if (!session.we_finished || !session.peer_finished) return;
    session.phase = SessionPhase::closed;
    session.transport.reset();
    session.handshake.reset();
    session.blob_parts.clear();
}

SessionCode sync_session_handle(SyncSession& session, SyncMessage message, SyncReplica& replica, SessionOutput& output,
                                double now) {
    if (!session.peer) return SessionCode::protocol;
    return std::visit(
        [&](auto&& m) -> SessionCode {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Hello>) {
                return handle_hello(session, std::move(m), replica, output, now);
            } else if constexpr (std::is_same_v<M, DigestsMessage>) {
                return handle_digests(session, std::move(m), replica, output);
            } else if constexpr (std::is_same_v<M, BatchMessage>) {
                return handle_batch(session, m, replica, now);
            } else if constexpr (std::is_same_v<M, BatchesDone>) {
                return handle_batches_done(session, replica, output);
            } else if constexpr (std::is_same_v<M, BlobRequest>) {
                return handle_blob_request(session, m, replica, output);
            } else if constexpr (std::is_same_v<M, BlobChunk>) {
                return handle_blob_chunk(session, std::move(m), replica);
            } else if constexpr (std::is_same_v<M, VectorMessage>) {
                return handle_vector(session, m, replica, output, now);
            } else if constexpr (std::is_same_v<M, Bye>) {
                session.peer_finished = true;
                sync_close_if_finished(session);
                return SessionCode::go_on;
            } else {
                output.events.push_back(PeerRefused{*session.peer, m.word});
                session.phase = SessionPhase::closed;
                session.transport.reset();
                return SessionCode::go_on;
            }
        },
        std::move(message));
}

std::vector<DigestEntry> digest_list(const ObjectDigests& digests) {
    std::vector<DigestEntry> out;
    out.reserve(digests.size());
    for (const auto& [key, digest] : digests) out.push_back({key.kind, key.object, encode_hex(digest)});
    return out;
}

std::vector<ObjectKey> changed_objects(const ObjectDigests& local, const std::map<ObjectKey, std::string>& peer) {
    std::vector<ObjectKey> out;
    for (const auto& [key, digest] : local) {
        const auto it = peer.find(key);
        if (it == peer.end() || it->second != encode_hex(digest)) out.push_back(key);
    }
    return out;
}

}  // namespace vobi::lan
