#pragma once
// The take of a meeting: what its voices are named from (the transcript
// turns, the speaker labels and the call context), kept in the sync store as
// one compact JSON text in the blob table and referenced from the meeting by
// a single blob cell that holds the text's SHA-256.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/records/json_record.hpp"

namespace vobi::sync {

struct Take {
    nlohmann::json turns{};                            // any value; null is valid
    std::optional<std::vector<std::string>> labels{};  // speaker labels
    std::optional<std::string> context{};
    bool operator==(const Take&) const = default;
};

// An object (members in any order, unknown keys skipped, "turns" required)
// or an array of exactly turns, labels and context.
json::Read<Take> read_take(const json::Node& node, json::Path path);
// The bytes of a take blob; only white space may surround the value, errors
// carry their line and column.
json::Read<Take> parse_take_json(std::string_view text);

// A take blob's bytes read as `parse_take_json` reads them, with the turns
// left in the text's tree (`take.turns` null): a long call's turns are then
// read once, by whoever needs them.
struct TakeText {
    std::unique_ptr<const json::Node> root;  // the whole text
    const json::Node* turns = nullptr;       // within `root`
    Take take{};
};
json::Read<TakeText> parse_take_text(std::string_view text);

// Compact text with exactly "turns", "labels", "context" in this order
// (absent ones as null), object keys inside turns in ascending byte order,
// the solidus not escaped.
std::string take_to_json_text(const Take& take);

// Whether a meeting's take is worth a row: turns not null, or labels or a
// context present.
bool take_worth_recording(const Take& take);
// The row value that names a take text: 64 lowercase hexadecimal digits of
// the SHA-256 of its bytes, also the key of its blob.
std::string take_blob_hash(std::string_view text);

}  // namespace vobi::sync
