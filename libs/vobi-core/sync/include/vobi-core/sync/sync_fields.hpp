#pragma once
// Small pieces of the sync store that live with the shared records: readers
// of three values of the store's meta table, a stored row turned back into a
// `Row`, lookups of one cell among the cells of an object, the cell of a
// voice field, the digest that names a voice print, and the choice of a text
// given or read from disk.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/sync/sync_rows.hpp"
#include "vobi-core/sync/sync_store_error.hpp"
#include "vobi-core/records/voices.hpp"

namespace vobi::sync {

// "hlc": "<ms>.<counter>", each part unsigned decimal with at most one "+".
std::optional<std::pair<std::uint64_t, std::uint32_t>> parse_dotted_number(std::string text);
// "seq".
std::optional<std::uint64_t> parse_u64_text(std::string text);
// "digest": exactly 16 bytes of hexadecimal.
std::optional<std::array<std::uint8_t, 16>> parse_hex16(std::string text);

// The columns of one row of the store's `rows` or `quarantine` table.
struct RawRow {
    std::string kind;
    std::string object;
    std::string field;
    std::string key;
    std::int64_t ty = 0;
    std::string value;  // JSON text
    std::uint64_t ms = 0;
    std::uint32_t counter = 0;
    std::string device;  // bytes
    std::uint64_t seq = 0;
    std::optional<std::string> prev;  // stamp text
};

// "type <ty>", the JSON reader's message, "device id" or "prev <text>" for
// the first column that does not hold.
std::expected<Row, std::string> row_from_columns(RawRow raw);
// The error for a row whose origin device id is not 32 bytes: the message
// "row origin". The bytes are consumed.
StoreError row_origin_error(std::string bytes);

// "voice/<label>/<name>".
std::string voice_field_name(std::string_view label, std::string_view name);
// The value of the first cell with this field (null included).
std::optional<nlohmann::json> find_named_value(std::span<const Row> cells, std::string_view field);
// The first cell of the voice field, when it holds a JSON string.
std::optional<std::string> voice_field_text(std::span<const Row> cells, std::string_view label, std::string_view name);
// Whether a non-null "prints" cell exists with a key other than `key`.
bool has_prints_field(std::span<const Row> cells, std::optional<std::string_view> key);
// The register cell of one field of a meeting's voice, not yet stamped.
Row put_voice_field(std::string_view meeting_id, const Voice& voice, std::string_view name, nlohmann::json value);

// The name of blob contents: 64 lowercase hexadecimal digits of the SHA-256
// of the bytes.
std::string blob_hash_hex(std::string_view bytes);

// SHA-256 over the text's bytes and the print's floats (little-endian), as
// 64 lowercase hexadecimal digits.
std::string voice_print_digest_hex(std::string_view text, std::vector<float> print);

// The digest a voice-file writer puts under a speaker label: the store's
// digest of the person's print for that label when there is one (and the
// skip flag is clear), else the default.
class VoicePrintDigestSource {
public:
    using Lookup = std::function<std::expected<std::optional<std::array<std::uint8_t, 32>>, StoreError>(
        std::string_view label, std::string_view person)>;
    VoicePrintDigestSource(bool skip, Lookup lookup, std::string person, std::array<std::uint8_t, 32> fallback)
        : skip_(skip), lookup_(std::move(lookup)), person_(std::move(person)), fallback_(fallback) {}
    std::string operator()(std::string_view label) const;

private:
    bool skip_;
    Lookup lookup_;
    std::string person_;
    std::array<std::uint8_t, 32> fallback_;
};

// Given bytes (when valid UTF-8), else nothing when `skip`, else the given
// text, else the file at `path` (when it reads and is valid UTF-8).
std::optional<std::string> read_text_unless_given(bool skip, std::optional<std::string> bytes,
                                                  const std::filesystem::path& path, std::optional<std::string> text);

// The forgotten names of a stored forgotten.json, or nothing when it does not
// read (the reader's error is dropped).
std::optional<Forgotten> parse_forgotten_json(std::string bytes);

}  // namespace vobi::sync
