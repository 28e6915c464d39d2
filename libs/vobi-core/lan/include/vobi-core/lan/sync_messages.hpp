#pragma once
// The messages of a sync session: one kind tag byte and a body. JSON bodies
// are compact; `Batch` carries an encoded envelope as it is; `BlobChunk`
// carries the hash text, a final flag and the chunk's bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vobi-core/lan/envelope.hpp"
#include "vobi-core/sync/sync_rows.hpp"

namespace vobi::lan {

using sync::VersionVector;

enum class MessageKind : std::uint8_t {
    hello = 1,
    digests = 2,
    batch = 3,
    batches_done = 4,
    blob_request = 5,
    blob_chunk = 6,
    vector = 7,
    bye = 8,
    refusal = 9,
};

struct Hello {
    std::uint32_t proto = 0;
    std::uint32_t min_proto = 0;
    DeviceId device{};
    double date = 0;  // seconds since 1970
    std::optional<std::string> epoch;
    VersionVector vector;
    bool full = false;
    bool operator==(const Hello&) const = default;
};

struct DigestEntry {
    std::string kind;
    std::string object;
    std::string digest;  // 32 lowercase hexadecimal digits
    bool operator==(const DigestEntry&) const = default;
};

struct DigestsMessage {
    std::vector<DigestEntry> entries;
    bool operator==(const DigestsMessage&) const = default;
};
struct BatchMessage {
    Bytes envelope;
    bool operator==(const BatchMessage&) const = default;
};
struct BatchesDone {
    bool operator==(const BatchesDone&) const = default;
};
struct BlobRequest {
    std::vector<std::string> hashes;
    bool operator==(const BlobRequest&) const = default;
};
struct BlobChunk {
    std::string hash;
    bool final = false;
    Bytes bytes;
    bool operator==(const BlobChunk&) const = default;
};
struct VectorMessage {
    VersionVector vector;
    bool operator==(const VectorMessage&) const = default;
};
struct Bye {
    bool operator==(const Bye&) const = default;
};
struct Refusal {
    std::string word;
    bool operator==(const Refusal&) const = default;
};

using SyncMessage =
    std::variant<Hello, DigestsMessage, BatchMessage, BatchesDone, BlobRequest, BlobChunk, VectorMessage, Bye, Refusal>;

MessageKind kind_of(const SyncMessage& message);

Bytes write_sync_message(const SyncMessage& message);
// One failure for every kind of malformed input.
std::expected<SyncMessage, std::string> read_sync_message(std::span<const std::uint8_t> bytes);

}  // namespace vobi::lan
