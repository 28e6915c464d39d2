/*
 * Turns sync messages into bytes and back. The first byte gives the kind and the rest is the body:
 * JSON text for greetings, digests, blob requests, vectors and refusals, raw bytes for a batch, a
 * fixed head plus raw bytes for a blob chunk, and nothing for batches_done and bye. The writer
 * chooses by the variant's type and the reader by the kind byte, so a change to one body has to be
 * made on both sides. Every failed read gives the same error text, whatever the cause.
 */
#include "vobi-core/lan/sync_messages.hpp"

#include <array>

#include "kit-text/text.hpp"
#include "vobi-core/records/json_table.hpp"
#include "vobi-core/records/json_write.hpp"

namespace vobi::lan {

namespace {

using json::Node;
using json::Path;
using json::Read;

constexpr std::size_t hash_text_size = 64;
// The kind byte, the hash text and the final flag: 1 + 64 + 1 = 66 bytes before the chunk's data.
constexpr std::size_t blob_chunk_head = 1 + hash_text_size + 1;

// The greeting, one line per field in its written order.
// clang-format off
constexpr auto hello_table = json::table<Hello>("struct Hello", {
    json::field<&Hello::proto, json::AsU32>("proto", json::required),
    json::field<&Hello::min_proto, json::AsU32>("min_proto", json::required),
    json::field<&Hello::device, json::Via<&sync::read_device_id>>("device", json::required),
    json::field<&Hello::date, json::AsF64>("date", json::required),
    json::field<&Hello::epoch, json::AsText>("epoch", json::optional),
    json::field<&Hello::vector, json::Via<&sync::read_version_vector>>("vector", json::required),
    json::field<&Hello::full, json::AsBool>("full", json::required),
});
// clang-format on

Read<std::vector<std::string>> read_text_array(const Node& node) {
    return json::read_list<std::string>(node, [](const Node& item) { return json::read_text(item); });
}

// [kind, object, digest] triples.
Read<std::vector<DigestEntry>> read_digests(const Node& node) {
    return json::read_list<DigestEntry>(node, [](const Node& item) -> Read<DigestEntry> {
        auto texts = read_text_array(item);
        if (!texts) return std::unexpected(std::move(texts.error()));
        // The entry is built by position, so the count is checked before the three texts are
        // indexed.
        if (texts->size() != 3) return std::unexpected(json::length_error(item, texts->size(), "a tuple of size 3"));
        return DigestEntry{std::move((*texts)[0]), std::move((*texts)[1]), std::move((*texts)[2])};
    });
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Written by hand, in the same order as hello_table. A required field added to the table but not
// here would make the reader refuse this side's own greetings. Each key() call returns the text
// that the value is appended to.
std::string hello_json(const Hello& hello) {
    std::string out;
    sync::CompactObject o(out);
    o.key("proto") += std::to_string(hello.proto);
    o.key("min_proto") += std::to_string(hello.min_proto);
    sync::write_device_field(o, hello.device);
    o.key("date") += json::float_text(hello.date);
    if (hello.epoch) {
        json::append_json_string(o.key("epoch"), *hello.epoch);
    } else {
        // A missing epoch is still written, as null, so the key is present in each greeting.
        o.key("epoch") += "null";
    }
    sync::write_version_vector(o.key("vector"), hello.vector);
    sync::write_full_field(o, hello.full);
    o.close();
    return out;
}

// An empty list gives "[]". Each text goes through the JSON string writer, so quotes and control
// characters in it can't break the array.
std::string text_array_json(std::span<const std::string> texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ',';
        json::append_json_string(out, texts[i]);
    }
    return out + "]";
}

bool is_json_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// The variant's index starts at 0 and the kinds at 1, which leaves 0 free to be refused by the
// reader. The alternatives of SyncMessage must therefore stay in the order of MessageKind: moving
// one changes the byte that is sent.
MessageKind kind_of(const SyncMessage& message) { return static_cast<MessageKind>(message.index() + 1); }

Bytes write_sync_message(const SyncMessage& message) {
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(kind_of(message)));
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // BatchesDone and Bye match no branch below, so they go out as the kind byte alone.
            if constexpr (std::is_same_v<M, Hello>) {
                append(out, hello_json(m));
            } else if constexpr (std::is_same_v<M, DigestsMessage>) {
                std::string text = "[";
                for (std::size_t i = 0; i < m.entries.size(); ++i) {
                    if (i > 0) text += ',';
                    // The order kind, object, digest is what read_digests relies on, as the triple
                    // carries no names.
                    const std::array<std::string, 3> triple{m.entries[i].kind, m.entries[i].object,
                                                            m.entries[i].digest};
                    text += text_array_json(triple);
                }
                append(out, text + "]");
            } else if constexpr (std::is_same_v<M, BatchMessage>) {
                out.insert(out.end(), m.envelope.begin(), m.envelope.end());
            } else if constexpr (std::is_same_v<M, BlobRequest>) {
                append(out, text_array_json(m.hashes));
            } else if constexpr (std::is_same_v<M, BlobChunk>) {
                // The hash is written without a length, and the reader cuts it at 64 bytes. It
                // must be exactly that long, or the flag and the data would be read from the wrong
                // place.
                append(out, m.hash);
                out.push_back(m.final ? 1 : 0);
                out.insert(out.end(), m.bytes.begin(), m.bytes.end());
            } else if constexpr (std::is_same_v<M, VectorMessage>) {
                std::string text;
                sync::write_version_vector(text, m.vector);
                append(out, text);
            } else if constexpr (std::is_same_v<M, Refusal>) {
                std::string text;
                json::append_json_string(text, m.word);
                append(out, text);
            }
        },
        message);
    return out;
}

std::expected<SyncMessage, std::string> read_sync_message(std::span<const std::uint8_t> bytes) {
    const auto fail = [] { return std::unexpected(std::string("vobi-core-lan: malformed sync message")); };
    // The range is checked before the cast, with refusal as the highest kind, so the switches
    // below see no value beyond it. The empty test comes first because bytes[0] needs at least one
    // byte.
    if (bytes.empty() || bytes[0] == 0 || bytes[0] > static_cast<std::uint8_t>(MessageKind::refusal)) return fail();
    const auto kind = static_cast<MessageKind>(bytes[0]);
    const auto body = bytes.subspan(1);
    switch (kind) {
        // Bytes after the kind byte are ignored for this kind and for bye.
        case MessageKind::batches_done:
            return BatchesDone{};
        case MessageKind::bye:
            return Bye{};
        case MessageKind::batch:
            return BatchMessage{Bytes(body.begin(), body.end())};
        case MessageKind::blob_chunk: {
            // The size here includes the kind byte, so 66 bytes make a valid chunk with no data
            // and 65 fail. Without this check the hash view and the flag at body[64] could run
            // past the end.
            if (bytes.size() < blob_chunk_head) return fail();
            const std::string_view hash(reinterpret_cast<const char*>(body.data()), hash_text_size);
            // The hash doesn't pass through the JSON parser, so its text encoding is checked here.
            // Whether it is hex is not looked at.
            if (!kit::text::valid_utf8(hash)) return fail();
            // Only the value 1 marks the last chunk; any other flag byte reads as not final.
            return BlobChunk{.hash = std::string(hash),
                             .final = body[hash_text_size] == 1,
                             .bytes = Bytes(body.begin() + hash_text_size + 1, body.end())};
        }
        // The remaining kinds have JSON bodies, which share the parsing below before the second
        // switch.
        default:
            break;
    }
    // JSON bodies: one value, white space allowed only after it.
    if (body.empty() || is_json_space(body[0])) return fail();
    auto node = json::parse_node({reinterpret_cast<const char*>(body.data()), body.size()});
    if (!node) return fail();
    switch (kind) {
        case MessageKind::hello: {
            auto hello = json::read_table(*node, Path::text, hello_table);
            if (!hello) return fail();
            return std::move(*hello);
        }
        case MessageKind::digests: {
            auto entries = read_digests(*node);
            if (!entries) return fail();
            return DigestsMessage{std::move(*entries)};
        }
        case MessageKind::blob_request: {
            auto hashes = read_text_array(*node);
            if (!hashes) return fail();
            return BlobRequest{std::move(*hashes)};
        }
        case MessageKind::vector: {
            auto vector = sync::read_version_vector(*node, Path::text);
            if (!vector) return fail();
            return VectorMessage{std::move(*vector)};
        }
        case MessageKind::refusal: {
            auto word = json::read_text(*node);
            if (!word) return fail();
            return Refusal{std::move(*word)};
        }
        // A kind added to the enum without a case in either switch ends here and is refused.
        default:
            return fail();
    }
}

}  // namespace vobi::lan
