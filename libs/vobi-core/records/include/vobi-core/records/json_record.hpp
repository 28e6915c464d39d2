#pragma once
// The one way every record of the support folder is read from JSON.
//
// A record is a fixed list of fields in declaration order. It is accepted as a
// JSON object (keys matched exactly, unknown keys skipped) or as a JSON array
// of its field values in declaration order. Records are read on two paths:
//
//   - the text path: the bytes of a file are parsed into a `Node` tree that
//     keeps every member as written (repeated keys included) and the byte
//     offset of every value, so errors can name a line and a column and a key
//     given twice is refused;
//   - the value path: a `nlohmann::json` value parsed before (keys collapsed,
//     the last occurrence winning) is turned into the same tree without
//     positions, so a record reader serves both paths with one body of code.
//
// A `Cursor` steps through a text value by value without building anything;
// `parse_node` is built on it, so both accept the same texts with the same
// errors. It serves values too large to be worth building that only need
// checking, such as a long transcript (`parse_node_skimming`).
//
// A record reader is a function `(const Node&, Path) -> Read<T>`. It calls
// `read_record` with a `RecordShape` (the record's names and its fields) and a
// callback that reads one field value into the record. The scalar readers
// below (`read_text`, `read_f64`, `read_u64`...) give the wording of type
// errors. `read_document` parses a whole text, runs a record reader on it and
// resolves error positions into " at line L column C".
//
// Writing lives in json_write.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vobi::json {

// Arrays and objects may nest this deep; one level more is an error.
inline constexpr std::size_t max_depth = 127;

// A reading error. `offset` is the byte offset in the text at which the
// reader stood (text path only); `read_document` turns it into a line and a
// column at the end of `message`. A fault found only once a whole value was
// read (a missing field) stands at that value's last character: `offset`
// then gives where the value starts and `at_value_end` is set.
struct ReadError {
    std::string message;
    std::optional<std::size_t> offset;
    bool at_value_end = false;
};

template <class T>
using Read = std::expected<T, ReadError>;
using Status = std::expected<void, ReadError>;

enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, array, object };

struct Member;

// One parsed JSON value. Numbers keep their kind: an integer literal that fits
// an unsigned 64-bit value is `unsigned_int`, a negative one that fits a signed
// 64-bit value is `signed_int`, everything else is `floating`.
struct Node {
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    std::string text;                   // string value
    std::vector<Node> items;            // array elements
    std::vector<Member> members;        // object members, in text order
    std::optional<std::size_t> offset;  // where the value starts (text path)

    bool is_number() const { return kind == Kind::unsigned_int || kind == Kind::signed_int || kind == Kind::floating; }
    // Any number as the nearest 64-bit float.
    double as_f64() const;
};

struct Member {
    std::string key;
    Node value;
};

// --- Checking without building ------------------------------------------------

struct NodeBuilder;

// Steps through a JSON text with the grammar, nesting limit and number rules
// of `parse_node`. Every method expects the cursor at the start of what it
// reads (white space before a value is skipped by the container methods) and
// leaves it after that; errors carry the offset where they arose.
class Cursor {
public:
    // `depth`: how many arrays and objects enclose the value at `offset`.
    explicit Cursor(std::string_view text, std::size_t offset = 0, std::size_t depth = 0);

    std::size_t offset() const { return pos_; }

    // The kind of the value that starts here, told by its first character:
    // every number shows as `floating`, and a misspelt literal as the kind it
    // begins like (its error comes from `skip`).
    Read<Kind> peek() const;
    // Checks the whole value that starts here and steps past it.
    Status skip();

    // At "[": true when an element follows, false when the array was empty
    // (its "]" read).
    Read<bool> enter_array();
    // After an element: true when another one follows, false after "]".
    Read<bool> next_element();
    // At "{": true when a member follows, false when the object was empty.
    Read<bool> enter_object();
    // A member's key, unescaped, and the colon after it.
    Status key(std::string& out);
    // After a member's value: true when another member follows, false after "}".
    Read<bool> next_member();

private:
    friend struct NodeBuilder;

    std::unexpected<ReadError> fail(std::string message) const;
    void skip_ws();
    bool literal(std::string_view word);
    Status member_key(std::string* out);
    // A number into `node`, or only checked when it is null.
    Status number(Node* node);
    static long decimal_magnitude(std::string_view text);
    Read<std::uint32_t> hex4();
    // A string at its opening quote; its unescaped text goes to `out` when set.
    Status string(std::string* out);

    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

// Steps over one value with the cursor, checking what it must.
using Skimmer = std::function<Status(Cursor&)>;

// As `parse_node`, but the value of every member named `key` of the top-level
// object is stepped over by `skim` instead of being built, and is kept as
// null at its offset. A text that is not an object is parsed whole.
Read<Node> parse_node_skimming(std::string_view text, std::string_view key, const Skimmer& skim);

// Text path or value path: they differ in repeated keys (an error from text,
// the last one from a value) and in the wording for over-long arrays.
enum class Path : std::uint8_t { text, value };

// Parses a text holding exactly one JSON value, white space around it allowed.
Read<Node> parse_node(std::string_view text);
// `parse_json_value`: text to a JSON value, keys collapsed (the last wins).
Read<nlohmann::json> parse_json_value(std::string_view text);
// A JSON value as a tree for the value path.
Read<Node> node_from_value(const nlohmann::json& value);
// A tree back to a JSON value, repeated keys collapsed (the last wins).
nlohmann::json node_to_value(const Node& node);

// " at line L column C" resolved for an error of the text path.
ReadError locate(ReadError error, std::string_view text);

// --- Records -----------------------------------------------------------------

struct FieldRule {
    std::string_view key;
    bool required = false;  // object form: a missing key is an error
    bool may_end = true;    // array form: the array may end before this field
};

struct RecordShape {
    std::string_view name;        // "struct Turn"
    std::string_view array_text;  // "struct Turn with 6 elements" (empty: none)
    std::span<const FieldRule> fields;
};

// Reads one field's value into the record being built.
using FieldReader = std::function<Status(std::size_t field, const Node& value)>;

// Moves a field's read value into the record, or passes its error on.
template <class T>
Status store(Read<T> r, T& into) {
    if (!r) return std::unexpected(std::move(r.error()));
    into = std::move(*r);
    return {};
}

// Walks an object or an array as the record `shape`, calling `read_field` for
// every field value found. Missing required keys, repeated keys (text path),
// short and long arrays and other kinds of value are refused here.
Status read_record(const Node& node, Path path, const RecordShape& shape, const FieldReader& read_field);

// --- Errors in the JSON reader's wording ---------------------------------------

// "invalid type: string \"x\", expected a string"
ReadError type_error(const Node& found, std::string_view expected);
ReadError custom_error(const Node& at, std::string message);
ReadError length_error(const Node& at, std::size_t length, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`"
ReadError variant_error(const Node& at, std::string_view found, std::span<const std::string_view> words);

// --- Scalar readers --------------------------------------------------------

Read<std::string> read_text(const Node& node);
Read<bool> read_bool(const Node& node);
Read<double> read_f64(const Node& node);
Read<std::uint64_t> read_u64(const Node& node);
Read<std::int64_t> read_i64(const Node& node);
Read<std::uint32_t> read_u32(const Node& node);

// Optional X: null gives absent, anything else must read as X.
template <class T, class F>
Read<std::optional<T>> read_optional(const Node& node, F&& read) {
    if (node.kind == Kind::null) return std::optional<T>{};
    auto value = read(node);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>{std::move(*value)};
}

// List of X: a JSON array whose every element reads as X.
template <class T, class F>
Read<std::vector<T>> read_list(const Node& node, F&& read) {
    if (node.kind != Kind::array) return std::unexpected(type_error(node, "a sequence"));
    std::vector<T> out;
    out.reserve(node.items.size());
    for (const Node& item : node.items) {
        auto value = read(item);
        if (!value) return std::unexpected(std::move(value.error()));
        out.push_back(std::move(*value));
    }
    return out;
}

// An enumeration read as one of its words (case-sensitive), or as an object
// whose single member has one of the words as key and null as value.
Read<std::size_t> read_word(const Node& node, std::span<const std::string_view> words, std::string_view name);

// --- Documents -------------------------------------------------------------

// Parses `text` as one document and reads it with `read`; errors carry their
// line and column.
template <class T, class F>
Read<T> read_document(std::string_view text, F&& read) {
    auto node = parse_node(text);
    if (!node) return std::unexpected(locate(std::move(node.error()), text));
    auto value = read(*node, Path::text);
    if (!value) return std::unexpected(locate(std::move(value.error()), text));
    return value;
}

// Reads a parsed JSON value with `read` on the value path.
template <class T, class F>
Read<T> read_value(const nlohmann::json& value, F&& read) {
    auto node = node_from_value(value);
    if (!node) return std::unexpected(std::move(node.error()));
    return read(*node, Path::value);
}

}  // namespace vobi::json
