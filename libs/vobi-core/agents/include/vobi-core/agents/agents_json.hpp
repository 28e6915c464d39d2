#pragma once
// The JSON value model of agents/grants.json, with its own strict reader and
// its byte-exact writer.
//
//   AgentJsonValue         null, boolean, number (kept as its text), text,
//                          array, object (members in document order, repeated
//                          keys kept)
//   agents_json_parse      strict reader: UTF-8 only, nesting at most 512
//                          deep, paired surrogate escapes, finite numbers; the
//                          one leniency is a trailing comma before "]" or "}"
//   agents_json_get        the first member of a key
//   agents_json_as_i64     a whole number, also from 1.0 or 1e2
//   agents_json_write      the sorted pretty layout of the meeting files:
//                          keys in ascending byte order, " : " after a key,
//                          two spaces per level, empty containers on two lines
//
// The agent server, another program, reads the same file, so the reader
// refuses what that server would refuse rather than guessing. All functions
// are pure and may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vobi {

struct AgentJsonMember;

struct AgentJsonValue {
    enum class Kind : std::uint8_t { null, boolean, number, text, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    std::string text;                      // a number's text as read or made, or a string
    std::vector<AgentJsonValue> items;     // array elements
    std::vector<AgentJsonMember> members;  // object members, in order

    static AgentJsonValue null_value() { return {}; }
    static AgentJsonValue boolean_value(bool b);
    static AgentJsonValue number_value(std::int64_t n);  // decimal text
    static AgentJsonValue string_value(std::string s);
    static AgentJsonValue array_value(std::vector<AgentJsonValue> items);

    bool operator==(const AgentJsonValue&) const;
};

struct AgentJsonMember {
    std::string key;
    AgentJsonValue value;
    bool operator==(const AgentJsonMember&) const = default;
};

// Arrays and objects nest at most this deep: the agent server's own limit.
inline constexpr std::size_t agents_json_max_depth = 512;

// One document (a bare scalar too), a UTF-8 byte-order mark skipped; none for
// any fault, without a position.
std::optional<AgentJsonValue> agents_json_parse(std::string_view bytes);

// The first member with exactly this key; none when absent or `value` is not
// an object.
const AgentJsonValue* agents_json_get(const AgentJsonValue& value, std::string_view key);

// A number that is a whole signed 64-bit value: "7", "7.0", "7e0" and "70e-1"
// give 7; "7.5", "1e19" and every other kind give none.
std::optional<std::int64_t> agents_json_as_i64(const AgentJsonValue& value);

// An object of these members in this order; nothing sorted or merged.
AgentJsonValue agents_json_object(std::vector<AgentJsonMember> members);

// Appends `value` as nested `level` levels deep; no line feed after the
// outermost value.
void agents_json_write(const AgentJsonValue& value, unsigned level, std::string& out);

// The same layout with its string escapes chosen: a text meant to be pasted
// by hand (an agent's configuration) keeps its slashes.
struct AgentJsonLayout {
    bool escape_slash = true;
};
void agents_json_write(const AgentJsonValue& value, unsigned level, std::string& out, const AgentJsonLayout& layout);

// Appends a string literal, quotation marks included: the escapes of the
// meeting layout ("\/" among them); bytes that are not UTF-8 become U+FFFD so
// the text always reads back.
void agents_json_write_string(std::string_view text, std::string& out);

}  // namespace vobi
