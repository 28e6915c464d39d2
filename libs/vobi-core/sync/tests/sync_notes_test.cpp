/*
 * Checks the plain JSON form of meeting notes and the comparisons built on it.
 * canonical_json_value rewrites numbers into the kind their text would have, json_equal_strict
 * compares without treating an integer and a float as equal, and notes_view_to_value turns a body
 * into the JSON that carries it. Two bodies count as equal if they differ only in item ids or done
 * marks. Many checks compare dumped text, because the library's own comparison finds 1 and 1.0
 * equal.
 */
#include "vobi-core/sync/sync_notes.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using vobi::Body;
using vobi::Step;
using vobi::sync::canonical_json_value;
using vobi::sync::json_equal_strict;
using vobi::sync::notes_equal_ignoring_done;
using vobi::sync::notes_view_to_value;

// Step is filled by position and takes done before at, the reverse of the parameters here. The
// fixed id, owner and task leave at and done as the only differences between two steps.
Step step_at(std::optional<double> at, std::optional<bool> done = std::nullopt) {
    return Step{"s1", "Ann", "Send the plan", done, at, std::nullopt};
}

Body body_with(std::vector<Step> actions) {
    Body b;
    b.title = "Weekly";
    b.summary = {{"b1", "Budget agreed"}};
    b.decisions = {{"d1", "Ship in May"}};
    b.actions = std::move(actions);
    return b;
}

// A whole float becomes an integer only below 2^53 in these cases, so 9007199254740991.0 changes
// and the next whole number does not. Negative zero stays a float, as an integer would lose its
// sign, and the largest unsigned value becomes the nearest double. Lists and objects are changed
// inside, but the string "1.0" is left alone.
TEST(SyncNotes, NormalisesNumbersAsTheMeetingLayoutWritesThem) {
    const struct {
        json in;
        const char* want;  // dump of the result: integers and floats told apart
    } cases[] = {
        {1.0, "1"},
        {-2.0, "-2"},
        {2.5, "2.5"},
        {3, "3"},
        {0.00001, "1e-05"},
        {1e20, "1e+20"},
        {9007199254740992.0, "9.007199254740992e+15"},  // 2^53 stays a float
        {9007199254740991.0, "9007199254740991"},
        {-0.0, "-0.0"},
        {std::numeric_limits<std::uint64_t>::max(), "1.8446744073709552e+19"},
        {std::nan(""), "null"},  // nan has no number text and is kept as it is
        {json::parse(R"({"b":[1.0,{"c":4.0}],"a":"1.0","n":null})"), R"({"a":"1.0","b":[1,{"c":4}],"n":null})"},
    };
    for (const auto& c : cases) {
        const json out = canonical_json_value(c.in);
        EXPECT_EQ(out.dump(), c.want) << c.in.dump();
    }
    // The dump prints null for both nan and a real null, so only the type shows that the value was
    // kept.
    EXPECT_TRUE(canonical_json_value(std::nan("")).is_number_float());
    // The text 1 looks the same for signed and unsigned integers, so the kind is checked
    // separately.
    EXPECT_TRUE(canonical_json_value(1.0).is_number_unsigned());
    EXPECT_TRUE(canonical_json_value(-2.0).is_number_integer());
}

// Number kinds count at every depth tried here, so [1] and [1.0] differ too. A signed and an
// unsigned 1 are the exception and are equal.
TEST(SyncNotes, StrictEqualityKeepsNumberKindsApart) {
    const struct {
        json a;
        json b;
        bool equal;
    } cases[] = {
        {1, 1.0, false},
        {json(1u), json(1), true},  // a non-negative integer is an unsigned one
        {-1, -1.0, false},
        {-1, -1, true},
        {2.5, 2.5, true},
        {json::array({1}), json::array({1.0}), false},
        {json::array({1, 2}), json::array({1}), false},
        {json{{"a", 1}}, json{{"a", 1}}, true},
        {json{{"a", 1}}, json{{"b", 1}}, false},
        {json{{"a", 1}}, json{{"a", 1}, {"b", 2}}, false},
        {"x", "x", true},
        {nullptr, false, false},
        {nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_equal_strict(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
        // Checked the other way round as well, so that an extra key or item is noticed on either
        // side.
        EXPECT_EQ(json_equal_strict(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
    }
}

TEST(SyncNotes, NotesValueOfABody) {
    // The four steps take at through its forms: 1.0 is written as 1, 2.5 stays, a missing one
    // leaves the key out, and infinity keeps the key but prints as null. Only the first step has a
    // done mark, so only it gets that key.
    Body b = body_with(
        {step_at(1.0, true), step_at(2.5), step_at(std::nullopt), step_at(std::numeric_limits<double>::infinity())});
    b.actions[0].deadline = "Friday";
    // The same kind of whole float goes into names and sections. It stays 1.0 in names, while the
    // 3.0 in sections becomes 3.
    b.names = json::parse(R"([{"who":1.0}])");
    b.sections = json::parse(R"([{"at":3.0,"title":"Intro"}])");
    EXPECT_EQ(
        notes_view_to_value(b).dump(),
        R"({"actions":[{"at":1,"deadline":"Friday","done":true,"owner":"Ann","task":"Send the plan"},)"
        R"({"at":2.5,"owner":"Ann","task":"Send the plan"},{"owner":"Ann","task":"Send the plan"},)"
        R"({"at":null,"owner":"Ann","task":"Send the plan"}],"decisions":["Ship in May"],)"
        R"("names":[{"who":1.0}],"sections":[{"at":3,"title":"Intro"}],"summary":["Budget agreed"],"title":"Weekly"})");

    // Empty lists are still written as [], while names and sections are left out when they were
    // not set.
    Body empty;
    empty.title = "Only a title";
    EXPECT_EQ(notes_view_to_value(empty).dump(),
              R"({"actions":[],"decisions":[],"summary":[],"title":"Only a title"})");
}

TEST(SyncNotes, ComparesBodiesIgnoringOnlyDoneMarks) {
    const Body base = body_with({step_at(1.0, false)});
    Body done = base;
    done.actions[0].done = true;
    Body unmarked = base;
    // A missing mark, not just a different one, also has to count as equal to done = false.
    unmarked.actions[0].done.reset();
    Body later = base;
    later.actions[0].at = 1.5;
    Body renamed = base;
    renamed.summary[0].id = "other-id";  // ids are not carried
    Body retitled = base;
    retitled.title = "Monthly";
    EXPECT_TRUE(notes_equal_ignoring_done(base, done));
    EXPECT_TRUE(notes_equal_ignoring_done(base, unmarked));
    EXPECT_TRUE(notes_equal_ignoring_done(base, renamed));
    EXPECT_FALSE(notes_equal_ignoring_done(base, later));
    EXPECT_FALSE(notes_equal_ignoring_done(base, retitled));

    // Names are carried unchanged, sections normalised.
    Body names_int = base, names_float = base, sections_int = base, sections_float = base;
    names_int.names = json::parse("[1]");
    names_float.names = json::parse("[1.0]");
    sections_int.sections = json::parse("[1]");
    sections_float.sections = json::parse("[1.0]");
    EXPECT_FALSE(notes_equal_ignoring_done(names_int, names_float));
    EXPECT_TRUE(notes_equal_ignoring_done(sections_int, sections_float));
    // Sections that are missing on one side are a real difference, unlike a missing done mark.
    EXPECT_FALSE(notes_equal_ignoring_done(base, sections_int));
}

}  // namespace
