#pragma once
// What the session tests share: identities from fixed seeds, a library of
// paired devices with a sealed epoch, a replica held in memory, and a pair
// of sessions whose bytes are carried from one to the other, with a tap that
// reads the messages each side sent.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sodium.h>

#include "../src/noise_kk.hpp"
#include "vobi-core/lan/sync_session.hpp"
#include "vobi-core/records/hex_text.hpp"

namespace lantest {

using namespace vobi::lan;
using vobi::sync::PeerRows;
using vobi::sync::Row;
using vobi::sync::RowType;
using vobi::sync::StoreResult;
using vobi::sync::VersionVector;

inline SyncIdentity identity_of(std::uint8_t tag) {
    std::array<std::uint8_t, 64> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(tag * 31 + i);
    return *identity_from_bytes(bytes);
}

inline PairedDevice device_for(const SyncIdentity& identity) {
    PairedDevice device;
    device.noise = x25519_public_key(identity.noise_secret.span());
    device.name = "device";
    device.platform = "linux";
    device.proto = 1;
    return device;
}

inline constexpr std::string_view library_id = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view epoch_id = "epoch-1";

inline SecretBytes<32> fixed_epoch_key() {
    std::array<std::uint8_t, 32> key{};
    key.fill(0x5A);
    return SecretBytes<32>(std::span<const std::uint8_t, 32>(key));
}

// The paired-device view of `self` in a library of `members`, holding the
// one epoch key (sealed to `self` and opened again, as the loader does).
inline PairedDevices library_view(const SyncIdentity& self, const std::vector<const SyncIdentity*>& members) {
    PairedDevices paired;
    paired.library = std::string(library_id);
    paired.me = self.device_id;
    for (const SyncIdentity* member : members) paired.devices[member->device_id] = device_for(*member);
    const SecretBytes<32> key = fixed_epoch_key();
    const auto sealed = sync_seal(x25519_public_key(self.noise_secret.span()), key.span(),
                                  epoch_seal_context(paired.library, epoch_id, self.device_id));
    auto opened = open_epoch_key(self, vobi::encode_hex(*sealed), paired.library, epoch_id);
    paired.epoch_keys.emplace(std::string(epoch_id), *opened);
    paired.epoch = std::string(epoch_id);
    return paired;
}

inline std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> out{};
    crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
    return vobi::encode_hex(out);
}

// Whether `put_blob` checks a blob's bytes against its hash; only the
// throughput benchmark trusts them, to measure the session and not SHA-256.
enum class BlobCheck { verify, trust };

// A replica in memory: cells merged by the store's rule, a log per origin
// for `rows_since`, a vector, and blobs checked against their hashes.
class MemoryReplica final : public SyncReplica {
public:
    explicit MemoryReplica(DeviceId device, BlobCheck check = BlobCheck::verify) : device_(device), check_(check) {}

    // A local write of one cell.
    void put(std::string object, std::string field, nlohmann::json value, RowType type = RowType::register_) {
        Row row;
        row.id = vobi::sync::make_row_id("meeting", object, field, "");
        row.ty = type;
        row.value = std::move(value);
        row.stamp = {.ms = 1700000000000 + ++clock_, .counter = 0, .device = device_};
        row.seq = ++own_seq_;
        take(row);
        auto& entry = vector_[device_];
        entry.seq = row.seq;
        entry.digest = chain(entry.digest, row);
    }
    void put_blob_bytes(const Bytes& bytes) { blobs_[sha256_hex(bytes)] = bytes; }
    // The blob's hash named by a blob cell of this replica.
    std::string put_blob_cell(std::string object, const Bytes& bytes) {
        const std::string hash = sha256_hex(bytes);
        put(std::move(object), "take", hash, RowType::blob);
        return hash;
    }

    std::map<vobi::sync::RowId, Row> cells;
    std::map<std::string, Bytes, std::less<>> blobs_;
    std::optional<std::string> fail_on;  // an operation that fails
    std::vector<std::string> calls;
    std::function<void()> on_step;  // at every operation, as a long one calls back

    DeviceId local_device() const override { return device_; }
    StoreResult<VersionVector> version_vector() override {
        if (auto e = check("version_vector")) return std::unexpected(*e);
        return vector_;
    }
    StoreResult<PeerRows> rows_since(const VersionVector& peer) override {
        if (auto e = check("rows_since")) return std::unexpected(*e);
        PeerRows out{.rows = {}, .vector = vector_};
        for (const auto& [origin, rows] : log_) {
            const auto seen = peer.find(origin);
            const std::uint64_t after = seen == peer.end() ? 0 : seen->second.seq;
            for (const auto& [seq, row] : rows) {
                if (seq > after) out.rows.push_back(row);
            }
        }
        return out;
    }
    StoreResult<void> apply_rows(std::span<const Row> rows, double) override {
        if (auto e = check("apply_rows")) return std::unexpected(*e);
        for (const Row& row : rows) take(row);
        return {};
    }
    StoreResult<std::vector<DeviceId>> merge_vector(const VersionVector& peer, double) override {
        if (auto e = check("merge_vector")) return std::unexpected(*e);
        std::vector<DeviceId> reported;
        for (const auto& [origin, entry] : peer) {
            auto it = vector_.find(origin);
            if (origin != device_ && (it == vector_.end() || it->second.seq < entry.seq)) {
                vector_[origin] = entry;
            } else if (it != vector_.end() && it->second.seq == entry.seq && entry.seq != 0 &&
                       it->second.digest != entry.digest) {
                reported.push_back(origin);
            }
        }
        return reported;
    }
    StoreResult<std::vector<std::string>> list_blobs() override {
        if (auto e = check("list_blobs")) return std::unexpected(*e);
        std::set<std::string> wanted;
        for (const auto& [id, row] : cells) {
            if (row.ty == RowType::blob && row.value.is_string() && !blobs_.contains(row.value.get<std::string>())) {
                wanted.insert(row.value.get<std::string>());
            }
        }
        return std::vector<std::string>(wanted.begin(), wanted.end());
    }
    StoreResult<std::optional<std::string>> get_blob(std::string_view hash) override {
        if (auto e = check("get_blob")) return std::unexpected(*e);
        auto it = blobs_.find(hash);
        if (it == blobs_.end()) return std::optional<std::string>{};
        return std::optional<std::string>(std::in_place, it->second.begin(), it->second.end());
    }
    StoreResult<bool> put_blob(std::string_view hash, std::string_view text) override {
        if (auto e = check("put_blob")) return std::unexpected(*e);
        Bytes bytes(text.begin(), text.end());
        if (check_ == BlobCheck::verify && sha256_hex(bytes) != hash) return false;
        blobs_[std::string(hash)] = std::move(bytes);
        return true;
    }
    StoreResult<ObjectDigests> object_digests() override {
        if (auto e = check("object_digests")) return std::unexpected(*e);
        ObjectDigests out;
        std::map<ObjectKey, std::string> texts;
        for (const auto& [id, row] : cells) {
            std::string& t = texts[{id.kind, id.object}];
            t += id.field + "\n" + id.key + "\n" + vobi::sync::stamp_text(row.stamp) + "\n" + std::to_string(row.seq);
        }
        for (const auto& [key, text] : texts) {
            std::array<std::uint8_t, 32> h{};
            crypto_hash_sha256(h.data(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
            std::copy_n(h.begin(), 16, out[key].begin());
        }
        return out;
    }
    StoreResult<std::vector<Row>> object_rows(std::span<const ObjectKey> objects) override {
        if (auto e = check("object_rows")) return std::unexpected(*e);
        std::vector<Row> out;
        for (const ObjectKey& key : objects) {
            for (const auto& [id, row] : cells) {
                if (id.kind == key.kind && id.object == key.object) out.push_back(row);
            }
        }
        return out;
    }

private:
    std::optional<vobi::sync::StoreError> check(const std::string& op) {
        calls.push_back(op);
        if (on_step) on_step();
        if (fail_on == op) return vobi::sync::store_error::Message{"memory replica: " + op + " failed"};
        return std::nullopt;
    }
    void take(const Row& row) {
        log_[row.stamp.device].emplace(row.seq, row);
        auto it = cells.find(row.id);
        if (it == cells.end() || vobi::sync::incoming_row_wins(it->second, row)) cells[row.id] = row;
    }
    static vobi::sync::Digest16 chain(const vobi::sync::Digest16& before, const Row& row) {
        std::string text(before.begin(), before.end());
        vobi::sync::write_sync_row(text, row);
        std::array<std::uint8_t, 32> h{};
        crypto_hash_sha256(h.data(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        vobi::sync::Digest16 out{};
        std::copy_n(h.begin(), 16, out.begin());
        return out;
    }

    DeviceId device_;
    BlobCheck check_;
    std::uint64_t clock_ = 0;
    std::uint64_t own_seq_ = 0;
    VersionVector vector_;
    std::map<DeviceId, std::map<std::uint64_t, Row>> log_;
};

// Reads the messages one side sent, from the frames the other received:
// the first frame of a direction is the handshake, the rest transport.
class Tap {
public:
    void frames(std::span<const std::uint8_t> bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }
    // Once the receiver has its transport keys, decrypts what went by.
    void decode_with(const SyncSession& receiver) {
        if (!cipher_ && receiver.transport) {
            cipher_ = receiver.transport->receive;
            cipher_->nonce = 0;
        }
        if (!cipher_) return;
        std::size_t at = 0;
        while (pending_.size() - at >= 2) {
            const std::size_t length = (std::size_t{pending_[at]} << 8) | pending_[at + 1];
            if (pending_.size() - at < length + 2) break;
            std::span<const std::uint8_t> frame(pending_.data() + at + 2, length);
            at += length + 2;
            if (!handshake_skipped_) {
                handshake_skipped_ = true;
                continue;
            }
            Bytes plain;
            if (!cipher_->decrypt({}, frame, plain) || plain.empty()) {
                kinds.push_back("undecryptable");
                continue;
            }
            message_.insert(message_.end(), plain.begin() + 1, plain.end());
            if (plain[0] != 0) continue;
            auto m = read_sync_message(message_);
            message_.clear();
            if (!m) {
                kinds.push_back("malformed");
                continue;
            }
            messages.push_back(*m);
            kinds.push_back(name_of(*m));
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    static std::string name_of(const SyncMessage& m) {
        static constexpr std::string_view names[] = {"Hello",     "Digests", "Batch", "BatchesDone", "BlobRequest",
                                                     "BlobChunk", "Vector",  "Bye",   "Refusal"};
        std::string name(names[m.index()]);
        if (auto* r = std::get_if<BlobRequest>(&m); r && r->hashes.empty()) name += " []";
        if (auto* r = std::get_if<Refusal>(&m)) name += " " + r->word;
        return name;
    }

    std::vector<std::string> kinds;
    std::vector<SyncMessage> messages;

private:
    Bytes pending_;
    Bytes message_;
    std::optional<NoiseCipher> cipher_;
    bool handshake_skipped_ = false;
};

// Whether the messages a side sends are decrypted a second time for the
// test to read (off where only throughput counts).
enum class Tapping { on, off };

struct Side {
    SyncSession session;
    MemoryReplica& replica;
    double now = 1700000000.0;
    std::vector<SessionEvent> events;
    Tap sent;  // what this side sent, read from the other's keys
    Tapping tapping = Tapping::on;
};

// Feeds `bytes` to `to`; the first frame of a direction goes alone, so the
// tap can take the receiver's keys before anything can close the session.
inline void deliver(Side& from, Side& to, Bytes& bytes, bool& handshake_done, Bytes& reply) {
    const bool tap = from.tapping == Tapping::on;
    if (tap) from.sent.frames(bytes);
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
        std::size_t take = rest.size();
        if (!handshake_done && rest.size() >= 2) {
            take = std::min(rest.size(), 2 + ((std::size_t{rest[0]} << 8) | rest[1]));
            handshake_done = true;
        }
        SessionOutput out = sync_session_feed(to.session, rest.first(take), to.replica, to.now);
        if (tap) from.sent.decode_with(to.session);
        to.events.insert(to.events.end(), out.events.begin(), out.events.end());
        if (reply.empty()) {
            reply = std::move(out.bytes);
        } else {
            reply.insert(reply.end(), out.bytes.begin(), out.bytes.end());
        }
        rest = rest.subspan(take);
    }
    bytes.clear();
}

// Carries bytes both ways until neither side has anything to say.
inline void exchange(Side& a, Side& b, Bytes first_from_a) {
    Bytes to_b = std::move(first_from_a);
    Bytes to_a;
    bool a_to_b_started = false;
    bool b_to_a_started = false;
    for (int rounds = 0; (!to_b.empty() || !to_a.empty()) && rounds < 10000; ++rounds) {
        if (!to_b.empty()) deliver(a, b, to_b, a_to_b_started, to_a);
        if (!to_a.empty()) deliver(b, a, to_a, b_to_a_started, to_b);
    }
}

}  // namespace lantest
