/*
 * Turns stored text, bytes and columns into typed sync values, and builds the field names and
 * digests used for voice cells. Bad input comes back from the parsers as an empty optional or an
 * error string that names the failing column. The lookups walk a span of rows in order and stop at
 * the first cell that settles the answer. The voice field names follow one fixed pattern, which
 * the handling of incoming batches relies on to get the label back.
 */
#include "vobi-core/sync/sync_fields.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include <sodium.h>

#include <kit-text/text.hpp>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/json_record.hpp"

namespace vobi::sync {

// Splits at the first dot, so a further dot stays in the counter half. Both halves must parse and
// the counter must fit 32 bits: "1700.3" gives {1700, 3}, while "1700.4294967296" is refused,
// because the cast below would turn that counter into 0.
std::optional<std::pair<std::uint64_t, std::uint32_t>> parse_dotted_number(std::string text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return std::nullopt;
    const auto ms = parse_plus_u64(std::string_view(text).substr(0, dot));
    const auto counter = parse_plus_u64(std::string_view(text).substr(dot + 1));
    if (!ms || !counter || *counter > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return std::pair{*ms, static_cast<std::uint32_t>(*counter)};
}

std::optional<std::uint64_t> parse_u64_text(std::string text) { return parse_plus_u64(text); }

std::optional<std::array<std::uint8_t, 16>> parse_hex16(std::string text) {
    const auto bytes = decode_hex(text);
    if (!bytes || bytes->size() != 16) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), bytes->data(), out.size());
    return out;
}

std::expected<Row, std::string> row_from_columns(RawRow raw) {
    // The range is checked before the cast to RowType further down, since the cast itself would
    // accept any number.
    if (raw.ty < 0 || raw.ty > 4) return std::unexpected("type " + std::to_string(raw.ty));
    auto value = json::parse_json_value(raw.value);
    if (!value) return std::unexpected(json::locate(std::move(value.error()), raw.value).message);
    // The memcpy below reads exactly 32 bytes, so any other length has to be turned away first.
    if (raw.device.size() != 32) return std::unexpected(std::string("device id"));
    std::optional<Stamp> prev;
    // A missing prev is allowed and leaves row.prev empty. One that is present but does not parse
    // rejects the whole row.
    if (raw.prev) {
        prev = parse_stamp_text(*raw.prev);
        if (!prev) return std::unexpected("prev " + *raw.prev);
    }
    Row row;
    row.id = RowId{std::move(raw.kind), std::move(raw.object), std::move(raw.field), std::move(raw.key)};
    row.ty = static_cast<RowType>(raw.ty);
    row.value = std::move(*value);
    row.stamp.ms = raw.ms;
    row.stamp.counter = raw.counter;
    std::memcpy(row.stamp.device.data(), raw.device.data(), 32);
    row.seq = raw.seq;
    row.prev = prev;
    return row;
}

StoreError row_origin_error(std::string bytes) {
    bytes.clear();
    return store_error::Message{"row origin"};
}

// Label "S1" and name "person" give "voice/S1/person".
std::string voice_field_name(std::string_view label, std::string_view name) {
    std::string out = "voice/";
    out += label;
    out += '/';
    out += name;
    return out;
}

std::optional<nlohmann::json> find_named_value(std::span<const Row> cells, std::string_view field) {
    for (const Row& r : cells) {
        if (r.id.field == field) return r.value;
    }
    return std::nullopt;
}

// The first cell with the field name decides: if its value is not a string, the answer is empty
// and later cells are not tried.
std::optional<std::string> voice_field_text(std::span<const Row> cells, std::string_view label, std::string_view name) {
    const std::string field = voice_field_name(label, name);
    for (const Row& r : cells) {
        if (r.id.field != field) continue;
        if (r.value.is_string()) return r.value.get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

// Without a key, any non-null "prints" cell counts. With a key, the cell under that key is
// ignored, so the question becomes whether there is a print besides that one.
bool has_prints_field(std::span<const Row> cells, std::optional<std::string_view> key) {
    for (const Row& r : cells) {
        if (r.id.field != "prints" || r.value.is_null()) continue;
        if (!key || r.id.key != *key) return true;
    }
    return false;
}

// Only id, type and value are filled in; stamp, seq and prev keep their defaults.
Row put_voice_field(std::string_view meeting_id, const Voice& voice, std::string_view name, nlohmann::json value) {
    Row row;
    row.id = make_row_id("meeting", meeting_id, voice_field_name(voice.label, name), "");
    row.ty = RowType::register_;  // every voice field of a meeting is a register cell
    row.value = std::move(value);
    return row;
}

std::string blob_hash_hex(std::string_view bytes) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return encode_hex(digest);
}

// Hashes the text first and then each float as four bytes, lowest byte first, so the digest does
// not depend on the byte order of the machine. For example, 1.0f has the bits 0x3f800000 and is
// fed in as 00 00 80 3f. The hash works on bit patterns, so 0.0 and -0.0 give different digests.
std::string voice_print_digest_hex(std::string_view text, std::vector<float> print) {
    const std::vector<float> owned = std::move(print);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    for (const float f : owned) {
        const auto bits = std::bit_cast<std::uint32_t>(f);
        const unsigned char le[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                     static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
        crypto_hash_sha256_update(&state, le, sizeof le);
    }
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return encode_hex(digest);
}

std::string VoicePrintDigestSource::operator()(std::string_view label) const {
    if (!skip_ && lookup_) {
        // A lookup that succeeds but finds nothing ends at the fallback digest too, just like a
        // failed one.
        auto found = lookup_(label, person_);
        if (found && *found) return encode_hex(**found);
        // A store error falls back to the default digest.
    }
    return encode_hex(fallback_);
}

// The sources are tried in a fixed order: bytes, then skip, then text, then the file. Given bytes
// win even when skip is set, and if they are not valid UTF-8 the result is empty without a look at
// text or the file.
std::optional<std::string> read_text_unless_given(bool skip, std::optional<std::string> bytes,
                                                  const std::filesystem::path& path, std::optional<std::string> text) {
    if (bytes) {
        if (!kit::text::valid_utf8(*bytes)) return std::nullopt;
        return std::move(*bytes);
    }
    if (skip) return std::nullopt;
    if (text) return std::move(*text);
    auto read = read_whole_file(path);
    if (!read || !kit::text::valid_utf8(*read)) return std::nullopt;
    return read;
}

// The reason for a failed read is dropped, so a caller learns only that there is no usable value.
std::optional<Forgotten> parse_forgotten_json(std::string bytes) {
    auto read = read_forgotten(bytes);
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace vobi::sync
