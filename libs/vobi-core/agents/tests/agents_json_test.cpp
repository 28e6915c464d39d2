/*
 * Tests the JSON reader and writer for agent files, mostly by parsing a text, writing the value
 * and comparing the bytes. The tables of cases pin both sides at once: which texts are refused,
 * and the layout, key order and escapes of those accepted. Further tests cover the nesting limit,
 * lookup by key, whole numbers and values built in code. Exact bytes matter here, since a change
 * in layout fails even when the JSON means the same.
 */
#include "vobi-core/agents/agents_json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace vobi;

namespace {

// None means that the parser refused the text. Writing starts at level 0, so the outermost bracket
// is not indented.
std::optional<std::string> reread(std::string_view text) {
    const auto value = agents_json_parse(text);
    if (!value) return std::nullopt;
    std::string out;
    agents_json_write(*value, 0, out);
    return out;
}

// `depth` arrays, or objects each under the key "k", one inside the other.
std::string nested(std::size_t depth, bool objects) {
    // The first bracket stands outside the loop, which adds the other depth - 1. Depth 2 gives
    // [[]] or {"k":{}}.
    std::string text = objects ? "{" : "[";
    for (std::size_t k = 1; k < depth; ++k) text += objects ? "\"k\":{" : "[";
    return text + std::string(depth, objects ? '}' : ']');
}

}  // namespace

// What the reader accepts, and the exact bytes the writer gives back for it
// (none: refused).
TEST(AgentsJson, ReadsStrictlyAndWritesExactBytes) {
    struct Case {
        std::string text;
        std::optional<std::string> written;
    };
    const std::vector<Case> cases = {
        // Containers, the trailing comma included.
        {"[1,2,]", "[\n  1,\n  2\n]"},
        {"{\"a\":1,}", "{\n  \"a\" : 1\n}"},
        {"[,]", std::nullopt},
        {"[1,,]", std::nullopt},
        {"{,}", std::nullopt},
        {"{\"a\":1,,}", std::nullopt},
        {"{\"a\"}", std::nullopt},
        {"{\"a\":1 \"b\":2}", std::nullopt},
        {"{a:1}", std::nullopt},
        {"[1", std::nullopt},
        {" \t\r\n[ ] \n", "[\n\n]"},
        {"{}", "{\n\n}"},
        {"{\"a\":[],\"b\":{}}", "{\n  \"a\" : [\n\n  ],\n  \"b\" : {\n\n  }\n}"},
        {"[[1,[]],{\"x\":null}]", "[\n  [\n    1,\n    [\n\n    ]\n  ],\n  {\n    \"x\" : null\n  }\n]"},
        // Keys in byte order, a prefix first, repeated keys kept in order,
        // non-ASCII after ASCII.
        {"{\"b\":1,\"a\":2}", "{\n  \"a\" : 2,\n  \"b\" : 1\n}"},
        {"{\"ab\":1,\"a\":2}", "{\n  \"a\" : 2,\n  \"ab\" : 1\n}"},
        {"{\"k\":2,\"k\":1}", "{\n  \"k\" : 2,\n  \"k\" : 1\n}"},
        {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3}", "{\n  \"Z\" : 3,\n  \"z\" : 2,\n  \"\xC3\xA9\" : 1\n}"},
        // Numbers keep their text.
        {"-0", "-0"},
        {"0.5e-3", "0.5e-3"},
        {"1E+2", "1E+2"},
        {"1.50", "1.50"},
        {"1e-400", "1e-400"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"01", std::nullopt},
        {"1.", std::nullopt},
        {".5", std::nullopt},
        {"+1", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"-", std::nullopt},
        {"-01", std::nullopt},
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"0.0000000000000000000001e330", "0.0000000000000000000001e330"},
        {"0.0000000000000000000001e331", std::nullopt},
        {"10e-400", "10e-400"},
        // Literals.
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {"tru", std::nullopt},
        {"True", std::nullopt},
        {"nulll", std::nullopt},
        // Strings: escapes read, surrogates paired, control characters refused.
        {"\"\\u00e9\"", "\"\xC3\xA9\""},
        {"\"\\u00E9\"", "\"\xC3\xA9\""},
        {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        {"\"\\ude00\"", std::nullopt},
        {"\"\\ud83d\"", std::nullopt},
        {"\"\\ud83dx\"", std::nullopt},
        {"\"\\ud83d\\u0041\"", std::nullopt},
        {"\"\\x41\"", std::nullopt},
        {"\"\\u12\"", std::nullopt},
        {"\"\\u12g4\"", std::nullopt},
        {"\"a\tb\"", std::nullopt},
        {"\"abc", std::nullopt},
        {"\"\\u0000\"", std::string("\"\\u0000\"")},
        {"\"a/b\\\\c\\\"d\\u0001\\u001F\\b\\f\\n\\r\\t\x7F\\/\"",
         "\"a\\/b\\\\c\\\"d\\u0001\\u001f\\b\\f\\n\\r\\t\x7F\\/\""},
        // Encoding: a byte-order mark is skipped, anything but UTF-8 refused.
        {"\xEF\xBB\xBFtrue", "true"},
        {"\"\xFF\"", std::nullopt},
        {"\"\xED\xA0\x80\"", std::nullopt},
        // One value only.
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1 2", std::nullopt},
        {"{} x", std::nullopt},
        {"\f1", std::nullopt},
    };
    // EXPECT rather than ASSERT, so one failing text does not hide the rest.
    for (const Case& c : cases) EXPECT_EQ(reread(c.text), c.written) << c.text;
}

// Arrays and objects are tried apart, at the limit and one level beyond it, so an off-by-one in
// either shows.
TEST(AgentsJson, NestsAtMost512Deep) {
    for (bool objects : {false, true}) {
        EXPECT_TRUE(agents_json_parse(nested(agents_json_max_depth, objects))) << objects;
        EXPECT_FALSE(agents_json_parse(nested(agents_json_max_depth + 1, objects))) << objects;
    }
}

TEST(AgentsJson, GetFindsTheFirstMemberOfAKey) {
    const auto doc = agents_json_parse(R"({"k":1,"k":2,"K":3})");
    ASSERT_TRUE(doc);
    ASSERT_NE(agents_json_get(*doc, "k"), nullptr);
    // A number's `text` is its spelling in the source, here "1" from the first of the two members.
    EXPECT_EQ(agents_json_get(*doc, "k")->text, "1");
    EXPECT_EQ(agents_json_get(*doc, "x"), nullptr);
    // A value that is not an object has no members, so the lookup gives null and not an error.
    EXPECT_EQ(agents_json_get(AgentJsonValue::array_value({}), "k"), nullptr);
}

TEST(AgentsJson, WholeNumbers) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it fails if the conversion goes
    // through one. 9.3e18 is whole but just above the largest 64-bit value, about 9.22e18.
    const std::vector<Case> cases = {
        {"7", 7},
        {"7.0", 7},
        {"7e0", 7},
        {"70e-1", 7},
        {"0.5e1", 5},
        {"-1.0e1", -10},
        {"1e2", 100},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9007199254740993", 9007199254740993},
        {"7.5", std::nullopt},
        {"1e19", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"9.3e18", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"0.1", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto value = agents_json_parse(c.text);
        // Each text is valid JSON, so a none below means "not a whole 64-bit number" and not a
        // parse error.
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(agents_json_as_i64(*value), c.value) << c.text;
    }
    // Text that looks like a number is not converted, nor is a boolean.
    EXPECT_EQ(agents_json_as_i64(AgentJsonValue::string_value("7")), std::nullopt);
    EXPECT_EQ(agents_json_as_i64(AgentJsonValue::boolean_value(true)), std::nullopt);
}

TEST(AgentsJson, ValuesMadeInCodeWriteAsRead) {
    const AgentJsonValue made = agents_json_object({
        {"version", AgentJsonValue::number_value(-12)},
        {"name", AgentJsonValue::string_value("a\"b")},
        {"list", AgentJsonValue::array_value({AgentJsonValue::boolean_value(false), AgentJsonValue::null_value()})},
    });
    std::string out;
    // Level 1 writes the value as if it were nested once: members are indented by four spaces and
    // the closing brace by two, but the opening brace not at all, as it would follow a key.
    agents_json_write(made, 1, out);
    EXPECT_EQ(out,
              "{\n    \"list\" : [\n      false,\n      null\n    ],\n    \"name\" : \"a\\\"b\",\n    \"version\" : "
              "-12\n  }");
    // Read back at level 0, the same members come out in key order.
    const auto back = agents_json_parse(out);
    ASSERT_TRUE(back);
    // Stops here on a wrong count, as the lines below index into the members.
    ASSERT_EQ(back->members.size(), 3u);
    EXPECT_EQ(back->members[0].key, "list");
    EXPECT_EQ(back->members[2].value, AgentJsonValue::number_value(-12));
}

TEST(AgentsJson, StringsThatAreNotUtf8AreWrittenSoTheyReadBack) {
    std::string out;
    // The literal is split because b is a hex digit and would otherwise become part of the \xFF
    // escape.
    agents_json_write_string(
        "a\xFF"
        "b",
        out);
    // The bad byte becomes U+FFFD, the bytes EF BF BD, and its neighbours stay as they are.
    EXPECT_EQ(out,
              "\"a\xEF\xBF\xBD"
              "b\"");
    EXPECT_TRUE(agents_json_parse(out));
}
