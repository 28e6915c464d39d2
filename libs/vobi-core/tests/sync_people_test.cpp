/*
 * Checks how synced person rows become merged people, how ids resolve through the alias map, how
 * voice print blobs are decoded, and when a person, name or link counts as forgotten. Each test
 * builds its rows or library view by hand, so no state passes between tests. Table-driven cases
 * print the failing id, value or name. The two helpers below make the raw inputs: one row per
 * cell, and a print's bytes.
 */
#include "vobi-core/sync_people.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "vobi-core/memory_names.hpp"

namespace {

using vobi::sync::people_canonical_id;
using vobi::sync::PeopleLibraryView;
using vobi::sync::Row;
using nlohmann::json;

// Rows with the same ms differ in their stamp only through device byte 31, so the device number is
// what breaks a tie between them. A key is passed only where one field holds several entries, such
// as links and prints.
Row cell(std::string object, std::string field, json value, std::uint64_t ms = 1, std::string key = "",
         std::uint8_t device = 0) {
    Row row;
    row.id = {"person", std::move(object), std::move(field), std::move(key)};
    row.value = std::move(value);
    row.stamp.ms = ms;
    row.stamp.device[31] = device;
    return row;
}

// The model name comes first with no length or terminator, then four bytes per sample, lowest byte
// first. For example, 1.0f has the bits 0x3F800000 and is written as 00 00 80 3F.
std::vector<std::uint8_t> print_blob(std::string_view model, std::vector<float> samples) {
    std::vector<std::uint8_t> out(model.begin(), model.end());
    for (const float f : samples) {
        std::uint32_t bits = 0;
        // Copying the bits avoids an aliasing violation, and the shifts below fix the byte order
        // whatever the host uses.
        std::memcpy(&bits, &f, 4);
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    return out;
}

TEST(SyncPeople, CanonicalIdFollowsTheAliasMap) {
    PeopleLibraryView view;
    // The map is already flat: b and c point straight at a, while a and d point at themselves.
    view.aliases = {{"a", "a"}, {"b", "a"}, {"c", "a"}, {"only-in-same-as", "a"}, {"d", "d"}};
    const struct {
        const char* id;
        const char* want;
    } cases[] = {
        {"a", "a"}, {"b", "a"}, {"c", "a"}, {"only-in-same-as", "a"}, {"d", "d"},
        {"unknown", "unknown"},  // not in the map: the id itself
        {"", ""},
        {"B", "B"},  // byte for byte, no folding
    };
    for (const auto& c : cases) EXPECT_EQ(people_canonical_id(view, c.id), c.want) << c.id;
    EXPECT_EQ(people_canonical_id(PeopleLibraryView{}, "b"), "b");
}

TEST(SyncPeople, PersonFromRowsMergesItsMembers) {
    const std::vector<std::string> members{"a", "b"};
    // Both members supply the same fields, with wrong types, nulls and NaN mixed in, so each
    // field's merge rule has something to reject. A NaN stays a number inside the json value, so a
    // type check alone does not exclude it.
    const std::vector<Row> rows{
        cell("a", "name", "Ann", 5, "", 1),
        cell("a", "since", 300.0),
        cell("a", "lastHeard", "not a number"),
        cell("a", "links", json{{"kind", "email"}}, 1, "k1"),
        cell("a", "prints", nullptr, 1, "p0"),
        cell("a", "agentsOut", false),
        cell("a", "other", 1),
        cell("b", "name", "Anne", 5, "", 2),   // same ms and counter, greater device: wins
        cell("b", "name", "Older", 4, "", 9),  // older stamp: does not replace
        cell("b", "since", 200),
        cell("b", "since", std::nan("")),
        cell("b", "lastHeard", 40.5),
        cell("b", "lastHeard", std::nan("")),
        cell("b", "links", json{{"kind", "phone"}}, 1, "k1"),  // later row, same key: replaces
        cell("b", "prints", json{{"model", "m"}}, 1, "p1"),
        cell("b", "agentsOut", true),
    };
    const auto person = vobi::sync::person_from_rows("a", members, rows);
    EXPECT_EQ(person.id, "a");
    EXPECT_EQ(person.aliases, members);
    EXPECT_EQ(person.name, "Anne");
    // The least number among the members is kept: 300 and 200 give 200, and the NaN is passed over
    // although its row comes later.
    EXPECT_EQ(person.since, 200.0);
    // The text from a and the NaN from b are both passed over, which leaves 40.5.
    EXPECT_EQ(person.last_heard, 40.5);
    ASSERT_EQ(person.links.size(), 1u);
    // Links of all members share one map by key, so the entry's object tells which member's row
    // supplied it.
    EXPECT_EQ(person.links.at("k1").object, "b");
    EXPECT_EQ(person.links.at("k1").value, (json{{"kind", "phone"}}));
    ASSERT_EQ(person.prints.size(), 1u);  // the null print is left out
    EXPECT_EQ(person.prints.at("p1").object, "b");
    // One member with true is enough, even though a says false.
    EXPECT_TRUE(person.agents_out);
    EXPECT_TRUE(person.decoded_prints.empty());

    // No cells: the defaults; a newest name that is not a text gives none.
    const auto bare = vobi::sync::person_from_rows("z", std::vector<std::string>{"z"},
                                                   std::vector<Row>{cell("z", "name", "Zed", 1), cell("z", "name", 7, 2),
                                                                    cell("z", "since", "x")});
    // The stamp decides before the type is looked at: 7 at ms 2 beats "Zed" at ms 1, and there is
    // no falling back to the older text.
    EXPECT_EQ(bare.name, "");
    // The largest finite double stands for "no since known", so any real value is smaller when a
    // minimum is taken.
    EXPECT_EQ(bare.since, 1.7976931348623157e308);
    EXPECT_EQ(bare.last_heard, 0.0);
    EXPECT_FALSE(bare.agents_out);
}

TEST(SyncPeople, DecodesPrintBlobsThatMatchTheirCell) {
    const std::vector<float> samples{1.0f, -0.5f, 3.25f};
    // Nine name bytes plus three samples of four bytes make 21 bytes, the length the cases below
    // are measured against.
    const auto blob = print_blob("wespeaker", samples);
    const auto decoded = vobi::sync::decode_print_blob(json{{"model", "wespeaker"}, {"dims", 3}}, blob);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, samples);
    // An empty name with zero dims is a valid print: the result is present but holds no samples,
    // unlike a refusal.
    EXPECT_EQ(vobi::sync::decode_print_blob(json{{"model", ""}, {"dims", 0}}, std::vector<std::uint8_t>{}),
              std::vector<float>{});

    const struct {
        json value;
        std::vector<std::uint8_t> bytes;
    } refused[] = {
        {json{{"model", "wespeaker"}, {"dims", 2}}, blob},                    // too many bytes
        {json{{"model", "wespeaker"}, {"dims", 4}}, blob},                    // too few
        {json{{"model", "other-one"}, {"dims", 3}}, blob},                    // another model's bytes
        {json{{"model", "wespeaker-longer-name"}, {"dims", 0}}, blob},        // blob shorter than the name
        {json{{"model", "wespeaker"}, {"dims", -3}}, blob},
        {json{{"model", "wespeaker"}, {"dims", 3.0}}, blob},
        {json{{"model", "wespeaker"}, {"dims", std::numeric_limits<std::uint64_t>::max()}}, blob},
        {json{{"model", "wespeaker"}}, blob},
        {json{{"model", 1}, {"dims", 3}}, blob},
        {json::array({"wespeaker", 3}), blob},
        {json{{"model", "wespeaker"}, {"dims", 3}}, std::vector<std::uint8_t>(blob.begin(), blob.end() - 1)},
    };
    for (const auto& c : refused) EXPECT_FALSE(vobi::sync::decode_print_blob(c.value, c.bytes)) << c.value.dump();
}

TEST(SyncPeople, ForgottenPeopleNamesAndLinks) {
    PeopleLibraryView view;
    view.aliases = {{"a", "a"}, {"b", "a"}, {"c", "c"}};
    view.forgotten_ids = {"a", "b"};
    // c is the only person with a record, and her name also appears among the forgotten hashes
    // below.
    view.people["c"].name = "Cleo Ward";
    const std::string salt = "00112233445566778899aabbccddeeff";
    // Only salted hashes are kept, so a lookup has to hash the asked name with the entry's own
    // salt and compare.
    view.forgotten_names = {{salt, vobi::salted_name_hash(salt, "Björn Åkesson"), 1.0, "k1"},
                            {salt, vobi::salted_name_hash(salt, "cleo ward"), 2.0, "k2"}};
    // Links go through the same hash as names, which is why letter case does not matter in the
    // lookups below.
    view.forgotten_links = {{"s", vobi::salted_name_hash("s", "ann@example.org")}};

    EXPECT_TRUE(vobi::sync::is_forgotten_person(view, "a"));
    EXPECT_TRUE(vobi::sync::is_forgotten_person(view, "b"));
    EXPECT_FALSE(vobi::sync::is_forgotten_person(view, "c"));
    EXPECT_FALSE(vobi::sync::is_forgotten_person(PeopleLibraryView{}, "a"));
    PeopleLibraryView by_canonical = view;
    by_canonical.forgotten_ids = {"a"};  // b only through its canonical id
    EXPECT_TRUE(vobi::sync::is_forgotten_person(by_canonical, "b"));

    const struct {
        const char* name;
        bool forgotten;
    } names[] = {
        {"Björn Åkesson", true},
        {"  BJÖRN   åkesson ", true},  // folded before hashing
        {"Cleo Ward", false},          // a living person still bears it
        {"Someone Else", false},
        {"   ", false},  // folds to nothing
        {"", false},
    };
    // "Cleo Ward" does match the second hash, but c still bears the name, so the answer is false.
    for (const auto& c : names) EXPECT_EQ(vobi::sync::is_forgotten_name(view, c.name), c.forgotten) << c.name;

    EXPECT_TRUE(vobi::sync::is_forgotten_link(view, "ann@example.org"));
    EXPECT_TRUE(vobi::sync::is_forgotten_link(view, "Ann@Example.ORG"));
    EXPECT_FALSE(vobi::sync::is_forgotten_link(view, "bob@example.org"));
    EXPECT_FALSE(vobi::sync::is_forgotten_link(PeopleLibraryView{}, ""));

    // Stops the test on null, since the next line dereferences the result.
    ASSERT_NE(vobi::sync::people_view_person(view, "c"), nullptr);
    EXPECT_EQ(vobi::sync::people_view_person(view, "c")->name, "Cleo Ward");
    // Neither b nor its canonical id a has a record in the view.
    EXPECT_EQ(vobi::sync::people_view_person(view, "b"), nullptr);
}

}  // namespace
