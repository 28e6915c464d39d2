/*
 * Checks that a single table of fields, `probe_table`, drives both the reading and the writing of
 * a struct. Reading goes from text through `read_document` to `read_table`, which takes an object
 * or an array and gives either a `Probe` or an error message compared word for word, position
 * included. Writing goes from a `Probe` through `write_table` to a JSON value, compared once as
 * text and once by value. The codec and flags of a field decide how missing, null, bad and empty
 * values behave in the two directions.
 */
#include "vobi-core/records/json_table.hpp"
#include "vobi-core/records/json_write.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vobi::json;

struct Probe {
    std::string name{};
    std::optional<double> at{};
    std::vector<std::string> tags{};
    bool loud = true;                    // lenient: a bad value gives true
    std::optional<std::string> note{};   // always written, none as null
    std::optional<std::string> token{};  // read, never written
    bool operator==(const Probe&) const = default;
};

// Reading gives nullopt for a value that is not a boolean, and the field then ends as true:
// `"loud":"yes"` reads as loud = true and raises no error.
struct LenientBool {
    static std::optional<bool> read(const Node& v, Path) {
        if (v.kind != Kind::boolean) return std::nullopt;
        return v.boolean;
    }
    static bool write(bool b) { return b; }
};

// clang-format off
constexpr auto probe_table = table<Probe>("struct Probe", {
    field<&Probe::name, AsText>("name", required),
    field<&Probe::at, AsFiniteF64>("at", optional),
    field<&Probe::tags, SkipEmpty<AsListOf<AsText>>>("tags", optional | may_end),
    field<&Probe::loud, LenientBool>("loud", optional | may_end),
    field<&Probe::note, OrNull<AsText>>("note", optional | may_end),
    field<&Probe::token, ReadOnly<AsText>>("token", optional | may_end),
});
// clang-format on

Read<Probe> read_probe(std::string_view text) {
    return read_document<Probe>(text, [](const Node& n, Path path) { return read_table(n, path, probe_table); });
}

TEST(JsonTable, ReadsBothFormsWithTheRecordReadersWording) {
    struct Case {
        // A row with `want` set must read to that value; a row without it must fail with exactly
        // `error`.
        const char* text;
        std::optional<Probe> want;
        const char* error = "";
    };
    // The array form may stop early only where the remaining fields have `may_end`. `at` lacks it,
    // so `["a",2.5]` reads but `["a"]` is too short, and a seventh element counts as trailing.
    // Columns count from 1: in `{"at":1}` the missing name is reported at the closing brace,
    // column 8.
    const Case cases[] = {
        {R"({"name":"a","other":[1]})", Probe{.name = "a"}},
        {R"({"name":"a","at":null,"tags":["x"],"loud":false,"note":"n","token":"t"})",
         Probe{.name = "a", .tags = {"x"}, .loud = false, .note = "n", .token = "t"}},
        {R"(["a",2.5])", Probe{.name = "a", .at = 2.5}},
        {R"({"name":"a","loud":"yes"})", Probe{.name = "a", .loud = true}},
        {R"({"name":"a","loud":false,"loud":1})", std::nullopt, "duplicate field `loud` at line 1 column 33"},
        {R"({"at":1})", std::nullopt, "missing field `name` at line 1 column 8"},
        {R"(["a"])", std::nullopt, "invalid length 1, expected struct Probe with 6 elements at line 1 column 1"},
        {R"(["a",1,[],true,null,"t",0])", std::nullopt, "trailing characters at line 1 column 25"},
        {R"({"name":1})", std::nullopt, "invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"({"name":"a","tags":null})", std::nullopt, "invalid type: null, expected a sequence at line 1 column 20"},
        {R"("a")", std::nullopt, "invalid type: string \"a\", expected struct Probe at line 1 column 1"},
    };
    for (const Case& c : cases) {
        auto got = read_probe(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().message;
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().message, c.error) << c.text;
        }
    }
}

TEST(JsonTable, WritesInTableOrderLeavingOutWhatTheCodecsSkip) {
    struct Case {
        Probe probe;
        const char* text;
    };
    const Case cases[] = {
        {Probe{.name = "a"}, R"({"name":"a","loud":true,"note":null})"},
        {Probe{.name = "a", .at = 1.5, .tags = {"x", "y"}, .loud = false, .note = "n", .token = "secret"},
         R"({"name":"a","at":1.5,"tags":["x","y"],"loud":false,"note":"n"})"},
        {Probe{.name = "a", .at = std::numeric_limits<double>::infinity()},
         R"({"name":"a","at":null,"loud":true,"note":null})"},
    };
    for (const Case& c : cases) {
        // An ordered value keeps the order in which members were added, so comparing the text also
        // proves the table order.
        EXPECT_EQ(write_compact_json(write_table<nlohmann::ordered_json>(c.probe, probe_table)), c.text);
        // A plain JSON value holds the same members in byte order.
        EXPECT_EQ(write_table(c.probe, probe_table), nlohmann::json::parse(c.text));
    }
}

}  // namespace
