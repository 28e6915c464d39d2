/*
 * Checks how a take (turns, labels and context) is read from JSON, written back, judged worth a
 * row and named by a hash. The reader takes an object with named members or an array of exactly
 * three elements, and the writer emits the object form with no spaces. Texts that are written are
 * parsed and written again, so the bytes, and with them the hash, stay the same for the same take.
 */
#include "vobi-core/sync/sync_take.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using vobi::sync::parse_take_json;
using vobi::sync::Take;

// Calling error() on a result that holds a value is not allowed, so a successful read gives a
// placeholder text.
std::string message_of(const auto& r) { return r ? std::string("(read)") : r.error().message; }

TEST(SyncTake, ReadsObjectAndArrayForms) {
    const std::vector<std::string> labels{"Me", "Others"};
    // Turns may be any JSON value, null included, but must be present in an object. For labels and
    // context null means the same as absence, while an empty list stays different from both. White
    // space is accepted before and after the value.
    const struct {
        const char* text;
        Take want;
    } cases[] = {
        {R"({"turns":[{"b":1,"a":"x"}],"labels":["Me","Others"],"context":"call"})",
         {.turns = json::parse(R"([{"a":"x","b":1}])"), .labels = labels, .context = "call"}},
        {R"({"context":"call","labels":["Me","Others"],"turns":{"t":[]}})",
         {.turns = json{{"t", json::array()}}, .labels = labels, .context = "call"}},
        {R"({"turns":null})", {.turns = nullptr}},
        {R"({"turns":null,"labels":null,"context":null})", {.turns = nullptr}},
        // Unknown keys are skipped, even when repeated or holding anything.
        {R"({"extra":{"deep":[1,{"x":null}]},"turns":7,"labels":[],"extra":true})",
         {.turns = 7, .labels = std::vector<std::string>{}}},
        {R"([null,null,null])", {.turns = nullptr}},
        {R"([[1,2.5],["Me","Others"],"call"])", {.turns = json::parse("[1,2.5]"), .labels = labels, .context = "call"}},
        {" \t\r\n{\"turns\":\"t\"}\n\n  ", {.turns = "t"}},
    };
    for (const auto& c : cases) {
        const auto take = parse_take_json(c.text);
        ASSERT_TRUE(take) << c.text << ": " << message_of(take);
        EXPECT_EQ(*take, c.want) << c.text;
        // nlohmann's == treats 1 and 1.0 as equal, so the comparison above would miss an integer
        // read as a double; the dumped texts differ.
        EXPECT_EQ(take->turns.dump(), c.want.turns.dump()) << c.text;  // kinds of numbers kept
    }
}

TEST(SyncTake, RefusesMalformedTakes) {
    // Each error is a part of the message. The array form is stricter than the object form: all
    // three places must be filled, with null if need be, so two elements are an invalid length and
    // a fourth is trailing. Only white space may follow the closing bracket or brace.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"labels":["Me"],"context":"c"})", "missing field `turns`"},
        {R"({"turns":1,"labels":[],"turns":2})", "duplicate field `turns`"},
        {R"({"turns":1,"context":"a","context":"b"})", "duplicate field `context`"},
        {R"({"turns":1,"labels":["Me",2]})", "invalid type: integer `2`, expected a string"},
        {R"({"turns":1,"labels":"Me"})", "expected a sequence"},
        {R"({"turns":1,"context":["c"]})", "expected a string"},
        {R"([1,null])", "invalid length 2, expected struct Take with 3 elements"},
        {R"([])", "invalid length 0, expected struct Take with 3 elements"},
        {R"([1,null,null,4])", "trailing characters"},
        {R"("take")", "invalid type: string \"take\", expected struct Take"},
        {"12", "expected struct Take"},
        {"", "EOF while parsing a value"},
        {" \n ", "EOF while parsing a value"},
        {R"({"turns":null} x)", "trailing characters"},
        {R"({"turns":null}{})", "trailing characters"},
        {R"({"turns":[1,)", "EOF"},
    };
    for (const auto& c : cases) {
        const auto take = parse_take_json(c.text);
        ASSERT_FALSE(take) << c.text;
        EXPECT_NE(take.error().message.find(c.error), std::string::npos) << c.text << ": " << take.error().message;
    }
    // Whole texts, position included.
    const struct {
        // The column is that of the first character of the offending value:
        // `{"turns":1,"labels":[` is 21 characters long, so `true` starts at 22.
        const char* text;
        const char* error;
    } exact[] = {
        {R"({"turns":1,"labels":[true]})", "invalid type: boolean `true`, expected a string at line 1 column 22"},
        {R"([1,{},null])", "invalid type: map, expected a sequence at line 1 column 4"},
        {R"({"turns":1,"context":2})", "invalid type: integer `2`, expected a string at line 1 column 22"},
    };
    for (const auto& c : exact) {
        const auto take = parse_take_json(c.text);
        ASSERT_FALSE(take) << c.text;
        EXPECT_EQ(take.error().message, c.error) << c.text;
    }
    // Errors point at where the reader stood.
    const auto second_line = parse_take_json("{\"turns\":1,\n \"labels\":[3]}");
    ASSERT_FALSE(second_line);
    EXPECT_NE(second_line.error().message.find(" at line 2 column "), std::string::npos) << second_line.error().message;
}

TEST(SyncTake, WritesTheCompactLayout) {
    // Absent labels and context are written as null, not left out. Byte order puts Z before end,
    // since capitals come before small letters. 18446744073709551615 is the largest unsigned
    // 64-bit number and would lose digits as a double. Byte 0x7f is not escaped, unlike those
    // below 0x20.
    const struct {
        Take take;
        const char* text;
    } cases[] = {
        {{.turns = nullptr}, R"({"turns":null,"labels":null,"context":null})"},
        {{.turns = json::array(), .labels = std::vector<std::string>{}, .context = ""},
         R"({"turns":[],"labels":[],"context":""})"},
        // Keys inside turns in ascending byte order at every depth; numbers
        // keep their kind.
        {{.turns = json::parse(R"([{"start":1.0,"end":2.5,"Z":{"y":-3,"x":18446744073709551615}}])")},
         R"({"turns":[{"Z":{"x":18446744073709551615,"y":-3},"end":2.5,"start":1.0}],"labels":null,"context":null})"},
        // The solidus and non-ASCII text unchanged; quotes, reverse solidus
        // and control characters escaped.
        {{.turns = "a/b é",
          .labels = std::vector<std::string>{"q\"\\", "\b\t\n\f\r"},
          .context = std::string("\x01\x1f\x7f", 3)},
         "{\"turns\":\"a/b é\",\"labels\":[\"q\\\"\\\\\",\"\\b\\t\\n\\f\\r\"],\"context\":\"\\u0001\\u001f\x7f\"}"},
    };
    for (const auto& c : cases) {
        const std::string text = vobi::sync::take_to_json_text(c.take);
        EXPECT_EQ(text, c.text);
        const auto back = parse_take_json(text);
        ASSERT_TRUE(back) << text << ": " << message_of(back);
        EXPECT_EQ(*back, c.take) << text;
        EXPECT_EQ(vobi::sync::take_to_json_text(*back), text);
    }
}

TEST(SyncTake, RowOnlyForATakeWithContentNamedByItsHash) {
    // A take is skipped when turns is null and both other members are absent. An empty list or
    // text counts as content, so the test is for presence, not for size.
    EXPECT_FALSE(vobi::sync::take_worth_recording({.turns = nullptr}));
    EXPECT_TRUE(vobi::sync::take_worth_recording({.turns = json::array()}));
    EXPECT_TRUE(vobi::sync::take_worth_recording({.turns = nullptr, .labels = std::vector<std::string>{}}));
    EXPECT_TRUE(vobi::sync::take_worth_recording({.turns = nullptr, .context = ""}));

    EXPECT_EQ(vobi::sync::take_blob_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(vobi::sync::take_blob_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
