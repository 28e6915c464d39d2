/*
 * Checks the JSON layer: parsing text into nodes, stepping over values with a Cursor, reading
 * records by a table of field rules, and writing JSON in several layouts. Errors are raised with a
 * byte offset, and locate turns that into the line and column in the messages. The record tests
 * send the same text down two paths, straight from the text and through a parsed JSON value,
 * because the paths differ in what they can still detect. The writer tests pin exact output,
 * number forms included.
 */
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/json_write.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace vobi::json;

TEST(JsonParse, AcceptsOneValueWithWhiteSpaceAround) {
    EXPECT_TRUE(parse_node(" \t\r\n{\"a\":[1,-2,3.5,\"x\",true,null]} \n").has_value());
    struct Bad {
        const char* text;
        const char* message;
    };
    for (const Bad& c :
         {Bad{"{} {}", "trailing characters at line 1 column 4"}, Bad{"{}x", "trailing characters at line 1 column 3"},
          Bad{"", "EOF while parsing a value at line 1 column 1"}, Bad{"[1,]", "trailing comma at line 1 column 4"},
          Bad{"01", "invalid number at line 1 column 2"},
          Bad{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
          Bad{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
          Bad{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
          Bad{"1e400", "number out of range at line 1 column 1"},
          Bad{"{\n  \"a\" 1}", "expected `:` at line 2 column 7"}}) {
        auto r = parse_node(c.text);
        ASSERT_FALSE(r) << c.text;
        // Lines and columns count from 1. In the last row the second line is two spaces, "a" in
        // columns 3 to 5 and a space, so the 1 found in place of the colon is at column 7.
        EXPECT_EQ(locate(r.error(), c.text).message, c.message) << c.text;
    }
}

TEST(JsonParse, NumberKindsAndNesting) {
    // The first number is 2^64 - 1 and still fits an unsigned integer, the second is -2^63, the
    // lowest signed one, and the third is 2^64, which fits neither and becomes floating. A
    // fraction or an exponent makes a number floating even when its value is whole.
    auto n = parse_node("[18446744073709551615, -9223372036854775808, 18446744073709551616, 1.0, 1e2, 1e-400]");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->items[0].kind, Kind::unsigned_int);
    EXPECT_EQ(n->items[1].kind, Kind::signed_int);
    EXPECT_EQ(n->items[2].kind, Kind::floating);
    EXPECT_EQ(n->items[3].kind, Kind::floating);
    EXPECT_EQ(n->items[4].kind, Kind::floating);
    // Too small for a double, so it turns into zero; only overflow, as in 1e400, is an error.
    EXPECT_EQ(n->items[5].f, 0.0);
    auto zero = parse_node("-0");
    ASSERT_TRUE(zero);
    // An integer cannot hold the sign of -0, so it is kept as floating.
    EXPECT_EQ(zero->kind, Kind::floating);
    EXPECT_TRUE(std::signbit(zero->f));

    // 127 open containers are the most that is accepted; the 128th is refused.
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse_node(ok));
    ASSERT_FALSE(parse_node(deep));
    EXPECT_EQ(parse_node(deep).error().message, "recursion limit exceeded");
}

// Strings are scanned several bytes at a time: every byte value at every
// place of a string must still be judged, and an error placed, as one byte.
TEST(JsonParse, EveryByteAtEveryPlaceOfAString) {
    for (int b = 0; b < 256; ++b) {
        for (std::size_t at = 0; at < 19; ++at) {
            std::string body(19, 'a');
            body[at] = static_cast<char>(b);
            const std::string text = "\"" + body + "\"";
            const auto node = parse_node(text);
            Cursor cursor(text);
            // Success alone is not enough here: a quote placed in the body ends the string early,
            // and skip then succeeds with bytes left over. parse_node reports those as trailing
            // characters.
            const bool skipped = cursor.skip().has_value() && cursor.offset() == text.size();
            // 0x7f counts as plain. A backslash never does: it makes the false escape \a or, in
            // the last place, escapes the closing quote. Bytes from 0x80 up fail because one alone
            // is not valid UTF-8.
            const bool plain = b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
            ASSERT_EQ(node.has_value(), plain) << b << " at " << at;
            ASSERT_EQ(skipped, plain) << b << " at " << at;
            if (plain) {
                EXPECT_EQ(node->text, body);
            } else if (b < 0x20) {
                // The column is at + 2: one for the opening quote and one because columns start at
                // 1. The quote and the backslash get no message check, as their errors vary with
                // the place.
                EXPECT_EQ(locate(node.error(), text).message,
                          "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                              std::to_string(at + 2));
            } else if (b >= 0x80) {
                EXPECT_EQ(locate(node.error(), text).message,
                          "invalid unicode code point at line 1 column " + std::to_string(at + 2));
            }
        }
    }
}

// White space is skipped in runs too; what follows a run of any length is
// read from its first byte.
TEST(JsonParse, WhiteSpaceRunsOfAnyLength) {
    for (std::size_t n = 0; n < 20; ++n) {
        for (const std::string& unit : {std::string(" "), std::string("\n "), std::string(" \t\r")}) {
            std::string ws;
            while (ws.size() < n) ws += unit;
            // Cuts the repeated unit to exactly n bytes, so a run may also end in the middle of a
            // unit.
            ws.resize(n);
            const auto list = parse_node("[" + ws + "1" + ws + "," + ws + "\"x\"" + ws + "]" + ws);
            ASSERT_TRUE(list) << n;
            EXPECT_EQ(list->items.size(), 2u);
            const std::string bad = "[" + std::string(n, ' ') + "x]";
            // The bracket takes column 1 and the n spaces follow it, which puts the x at n + 2; a
            // run skipped too far or too short would move the column.
            EXPECT_EQ(locate(parse_node(bad).error(), bad).message,
                      "expected value at line 1 column " + std::to_string(n + 2));
        }
    }
}

// Stepping over a value refuses what building it refuses, with the same
// error at the same place.
TEST(JsonCursor, SkipJudgesAsParseDoes) {
    const char* texts[] = {
        R"({"a":[1,-2,3.5,"x",true,false,null,{"b":{}}],"c":[]})",
        "[1,]",
        "01",
        "-",
        "1.",
        "1e",
        "1e400",
        "-1e400",
        "1e-400",
        "123456789012345678901234567890",
        "\"a\x01\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\\u12\"",
        "\"\\q\"",
        "\"\xff\"",
        "\"\xc3\xa9\"",
        "{\n  \"a\" 1}",
        "{\"a\":1,}",
        "{1:2}",
        "[1 2]",
        "{\"a\":1 \"b\"}",
        "nul",
        "tru",
        "fals",
        "[",
        "{",
        "{\"a\"",
        "{\"a\":",
        "\"abc",
        "x",
    };
    for (const char* text : texts) {
        const auto built = parse_node(text);
        Cursor cursor(text);
        const auto skipped = cursor.skip();
        ASSERT_EQ(skipped.has_value(), built.has_value()) << text;
        if (!built) {
            EXPECT_EQ(skipped.error().message, built.error().message) << text;
            // Comparing raw offsets is stricter than comparing located text, and shows that both
            // ways stop at the same byte.
            EXPECT_EQ(skipped.error().offset, built.error().offset) << text;
        } else {
            EXPECT_EQ(cursor.offset(), std::string_view(text).size()) << text;
        }
    }
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(Cursor(ok).skip());
    EXPECT_EQ(Cursor(deep).skip().error().message, "recursion limit exceeded");
    // A cursor that starts inside other containers counts them.
    EXPECT_FALSE(Cursor(ok, 0, 1).skip());
}

TEST(JsonCursor, SkimmingHandsTopLevelMembersToTheSkimmer) {
    std::vector<std::size_t> seen;
    // A skimmer gets the cursor at the first byte of the value and has to consume the whole value,
    // since the parser goes on from where the cursor stands. This one counts array elements
    // without building them and refuses more than two.
    const Skimmer count_items = [&](Cursor& c) -> Status {
        seen.push_back(c.offset());
        auto more = c.enter_array();
        std::size_t n = 0;
        // The first test is for an error and the second for a further element, so the loop also
        // ends on a failed read; the check after it tells the two apart.
        while (more && *more) {
            if (auto st = c.skip(); !st) return st;
            ++n;
            more = c.next_element();
        }
        if (!more) return std::unexpected(more.error());
        if (n > 2) return std::unexpected(ReadError{"too many", c.offset()});
        return {};
    };
    const std::string text = R"({"t": [1, 2], "u": {"t": [1, 2, 3]}, "t": []})";
    auto node = parse_node_skimming(text, "t", count_items);
    ASSERT_TRUE(node) << node.error().message;
    // The offsets are those of the opening brackets. The repeated key is handed over both times,
    // and the t inside u, at offset 25, is not.
    EXPECT_EQ(seen, (std::vector<std::size_t>{6, 42}));
    ASSERT_EQ(node->members.size(), 3u);
    // A skimmed member keeps its place in the node as a null that carries the offset of the real
    // value, so that value can be found again later.
    EXPECT_EQ(node->members[0].value.kind, Kind::null);
    EXPECT_EQ(node->members[0].value.offset, 6u);
    // Its three items would have been refused by the skimmer, so their presence shows that it was
    // not asked.
    EXPECT_EQ(node->members[1].value.members[0].value.items.size(), 3u);  // deeper down: built
    // The skimmer's refusal is the parse's; a text that is not an object is built whole.
    EXPECT_EQ(parse_node_skimming(R"({"t": [1, 2, 3]})", "t", count_items).error().message, "too many");
    seen.clear();
    auto list = parse_node_skimming(R"([{"t": [1, 2, 3]}])", "t", count_items);
    ASSERT_TRUE(list);
    EXPECT_TRUE(seen.empty());
    // What follows a skimmed value is still read by the grammar.
    EXPECT_FALSE(parse_node_skimming(R"({"t": [1] "u": 1})", "t", count_items));
}

// A parsed value holds one entry per key, at any depth, so a repeated key can no longer be noticed
// in it. The record tests below rely on this.
TEST(JsonParse, ValueCollapsesRepeatedKeysLastWins) {
    auto v = parse_json_value(R"({"a":1,"a":2,"b":{"c":1,"c":[3]}})");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"], 2);
    EXPECT_EQ((*v)["b"]["c"][0], 3);
}

// A record with two required fields and one that may be left off an array.
struct Pair {
    std::string name;
    std::uint32_t count = 0;
    std::optional<double> at;
};
// After the name come two flags: whether the field is required, and whether it may be left off the
// end of the array form. The order sets both the array positions and the index given to the
// callback in read_pair, so the two must change together.
constexpr FieldRule pair_fields[] = {{"name", true, false}, {"count", true, false}, {"at", false, true}};
constexpr RecordShape pair_shape{"struct Pair", "struct Pair with 3 elements", pair_fields};

Read<Pair> read_pair(const Node& node, Path path) {
    Pair p;
    // read_record settles the shape, repeated keys and missing fields, and calls back with the
    // index of a known field and its value. Unknown keys do not arrive here; otherwise the last
    // branch would take them for the third field.
    auto st = read_record(node, path, pair_shape, [&](std::size_t field, const Node& v) -> Status {
        if (field == 0) {
            auto t = read_text(v);
            if (!t) return std::unexpected(t.error());
            p.name = *t;
        } else if (field == 1) {
            auto c = read_u32(v);
            if (!c) return std::unexpected(c.error());
            p.count = *c;
        } else {
            // A null is accepted and leaves the field empty, unlike in the two required fields
            // above.
            auto a = read_optional<double>(v, read_f64);
            if (!a) return std::unexpected(a.error());
            p.at = *a;
        }
        return {};
    });
    if (!st) return std::unexpected(st.error());
    return p;
}

TEST(JsonRecord, ObjectAndArrayFormsOnBothPaths) {
    struct Case {
        const char* text;
        const char* text_error;
        const char* value_error;
    };
    // A null error means that the path must accept the text. The repeated count is refused from
    // text but passes as a value, where the keys have already collapsed, and the value path has no
    // positions to report. With four elements the text reader stops at the first surplus one, in
    // column 10, while the value reader knows the full length.
    const Case cases[] = {
        {R"({"name":"a","count":2,"other":{"deep":[1,{}]}})", nullptr, nullptr},
        {R"(["a",2])", nullptr, nullptr},
        {R"(["a",2,null])", nullptr, nullptr},
        {R"({"name":"a","count":2,"count":3})", "duplicate field `count` at line 1 column 31", nullptr},
        {R"({"name":"a"})", "missing field `count` at line 1 column 12", "missing field `count`"},
        // Known missing only at the closing brace, where the reader stands.
        {"{\n  \"name\": \"a\"\n}\n", "missing field `count` at line 3 column 1", "missing field `count`"},
        {R"(["a"])", "invalid length 1, expected struct Pair with 3 elements at line 1 column 1",
         "invalid length 1, expected struct Pair with 3 elements"},
        {R"(["a",1,2,3])", "trailing characters at line 1 column 10",
         "invalid length 4, expected fewer elements in array"},
        {R"("a")", "invalid type: string \"a\", expected struct Pair at line 1 column 1",
         "invalid type: string \"a\", expected struct Pair"},
        {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 21",
         "invalid value: integer `-1`, expected u32"},
        {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 21",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 9",
         "invalid type: null, expected a string"},
    };
    for (const Case& c : cases) {
        auto from_text = read_document<Pair>(c.text, read_pair);
        if (c.text_error) {
            ASSERT_FALSE(from_text) << c.text;
            EXPECT_EQ(from_text.error().message, c.text_error) << c.text;
        } else {
            EXPECT_TRUE(from_text) << c.text << ": " << from_text.error().message;
        }
        auto value = parse_json_value(c.text);
        ASSERT_TRUE(value) << c.text;
        auto from_value = read_value<Pair>(*value, read_pair);
        if (c.value_error) {
            ASSERT_FALSE(from_value) << c.text;
            EXPECT_EQ(from_value.error().message, c.value_error) << c.text;
        } else {
            EXPECT_TRUE(from_value) << c.text << ": " << from_value.error().message;
        }
    }
    auto last = read_value<Pair>(*parse_json_value(R"({"name":"a","count":2,"count":3})"), read_pair);
    ASSERT_TRUE(last);
    // The later of the two counts survives, as the value path sees just that one.
    EXPECT_EQ(last->count, 3u);
}

TEST(JsonRecord, SkippedKeyMustStillBeWellFormed) {
    // The key x is unknown to the record, but its array is broken, and stepping over it must still
    // report that.
    EXPECT_FALSE(read_document<Pair>(R"({"name":"a","count":1,"x":[1,}})", read_pair));
}

TEST(JsonWrite, SortedPrettyLayout) {
    auto v = nlohmann::json::parse(R"({"b":1,"a":[true,null]})");
    EXPECT_EQ(sorted_pretty_text(v), "{\n  \"a\" : [\n    true,\n    null\n  ],\n  \"b\" : 1\n}");
    // An empty container is written with a blank line between its brackets, and nested ones follow
    // the same pattern.
    EXPECT_EQ(sorted_pretty_text(nlohmann::json::array()), "[\n\n]");
    EXPECT_EQ(sorted_pretty_text(nlohmann::json{{"k", nlohmann::json::array()}}), "{\n  \"k\" : [\n\n  ]\n}");
    EXPECT_EQ(sorted_pretty_text(nlohmann::json{{"k", nlohmann::json::object()}}), "{\n  \"k\" : {\n\n  }\n}");
    auto keys = nlohmann::json::parse(R"({"b":0,"a":0,"ab":0,"B":0})");
    // Keys are ordered by byte value, so the capital B comes before a, and a before the longer ab.
    EXPECT_EQ(sorted_pretty_text(keys), "{\n  \"B\" : 0,\n  \"a\" : 0,\n  \"ab\" : 0,\n  \"b\" : 0\n}");
    EXPECT_EQ(sorted_pretty_text("a/b\x1f\x0b\"\\\b\f\n\r\t\x7f\xc3\xa9"),
              "\"a\\/b\\u001f\\u000b\\\"\\\\\\b\\f\\n\\r\\t\x7f\xc3\xa9\"");
    // A byte that is not valid UTF-8 is replaced by U+FFFD, here ef bf bd, and does not fail the
    // write.
    EXPECT_EQ(sorted_pretty_text("bad\xff"), "\"bad\xef\xbf\xbd\"");
}

TEST(JsonWrite, SortedNumberText) {
    struct Case {
        double x;
        const char* text;
    };
    // The layout switches to an exponent below 0.0001 and at 2^53: 9007199254740991 is written
    // out, the next whole number is not. Exponents carry a sign and at least two digits, whole
    // values have no decimal point, and NaN and the infinities come out as words, which are not
    // JSON.
    for (const Case& c : {Case{1.0, "1"},
                          Case{-2.0, "-2"},
                          Case{0.5, "0.5"},
                          Case{0.0001, "0.0001"},
                          Case{0.00001, "1e-05"},
                          Case{0.00009999, "9.999e-05"},
                          Case{9007199254740991.0, "9007199254740991"},
                          Case{9007199254740992.0, "9.007199254740992e+15"},
                          Case{1e20, "1e+20"},
                          Case{1.5e300, "1.5e+300"},
                          Case{-0.0, "-0"},
                          Case{0.0, "0"},
                          Case{12.5, "12.5"},
                          Case{1e100, "1e+100"},
                          Case{std::numeric_limits<double>::quiet_NaN(), "nan"},
                          Case{std::numeric_limits<double>::infinity(), "inf"},
                          Case{-std::numeric_limits<double>::infinity(), "-inf"},
                          Case{0.1, "0.1"},
                          Case{1714555800.25, "1714555800.25"},
                          Case{5e-324, "5e-324"}}) {
        EXPECT_EQ(sorted_json_number_text(c.x), c.text) << c.text;
    }
    // 2^-1074 * k values that lie exactly between two short texts keep the even one.
    EXPECT_EQ(prefer_even_tie_digit("1.5", 1.5), "1.5");
    // 2^64 - 1 has no exact double and rounds to 2^64, whose shortest text is the one expected.
    EXPECT_EQ(sorted_json_number_text(static_cast<double>(std::numeric_limits<std::uint64_t>::max())),
              "1.8446744073709552e+19");
}

TEST(JsonWrite, FloatTextAndIndentedLayout) {
    struct Case {
        double x;
        const char* text;
    };
    // Unlike the sorted form, a whole value keeps its ".0", the exponent has no plus sign or
    // padding, and NaN becomes null. The plain form reaches down to 0.00001 and up to 1e15; 1e16
    // takes an exponent.
    for (const Case& c :
         {Case{1.0, "1.0"}, Case{0.5, "0.5"}, Case{1e-7, "1e-7"}, Case{0.00001, "0.00001"}, Case{1.5e20, "1.5e20"},
          Case{1e16, "1e16"}, Case{1e15, "1000000000000000.0"}, Case{1714555800.0, "1714555800.0"}, Case{-0.0, "-0.0"},
          Case{std::numeric_limits<double>::quiet_NaN(), "null"}}) {
        EXPECT_EQ(float_text(c.x), c.text) << c.text;
    }
    // The ordered type keeps keys as inserted, so z stays ahead of a in the output. These layouts
    // also leave the slash unescaped and close empty containers on the spot.
    nlohmann::ordered_json o;
    o["z"] = 1;
    o["a"] = nlohmann::ordered_json::array();
    o["m"] = nlohmann::ordered_json::object();
    o["l"] = {"x/y", 2.0};
    EXPECT_EQ(write_indented_json(o),
              "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {},\n  \"l\": [\n    \"x/y\",\n    2.0\n  ]\n}");
    EXPECT_EQ(write_compact_json(o), R"({"z":1,"a":[],"m":{},"l":["x/y",2.0]})");
}

TEST(JsonWrite, Float32TextIsShortestInSinglePrecision) {
    struct Case {
        float x;
        const char* text;
    };
    // Going through double would write 0.1F as 0.10000000149011612; in single precision 0.1 is
    // already enough to name that float.
    for (const Case& c : {Case{0.1F, "0.1"}, Case{1.0F, "1.0"}, Case{-2.5F, "-2.5"}, Case{1e-7F, "1e-7"},
                          Case{0.333333343F, "0.33333334"}, Case{3.4028235e38F, "3.4028235e38"}, Case{-0.0F, "-0.0"},
                          Case{0.0F, "0.0"}, Case{std::numeric_limits<float>::quiet_NaN(), "null"},
                          Case{-std::numeric_limits<float>::infinity(), "null"}}) {
        EXPECT_EQ(float32_text(c.x), c.text) << c.text;
    }
    // Every written number reads back as the same float.
    for (const float x : {0.1F, 1e-7F, 123456.79F, 7e-45F, 0.0001F, 1e16F, 1.5e17F}) {
        // Read back with strtof, so the text is rounded to a float once. 7e-45F is a subnormal,
        // just five steps above zero, where few digits are left to go wrong.
        EXPECT_EQ(std::strtof(float32_text(x).c_str(), nullptr), x) << float32_text(x);
    }
}

}  // namespace
