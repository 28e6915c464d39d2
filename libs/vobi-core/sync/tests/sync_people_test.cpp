/*
 * Checks how synced person and library cells turn into a people view. The first tests drive the
 * single steps on views and rows built by hand: canonical ids, merging of member rows, decoding of
 * print blobs and the forgotten checks. The later ones send library rows, person rows and blobs
 * through people_library_view_from_rows, and the last applies rows to a scratch store and expects
 * the loaded view to equal the one built directly. The tests share the row and blob builders but
 * no state.
 */
#include "vobi-core/sync/sync_people.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_voice_prints.hpp"

namespace {

using nlohmann::json;
using vobi::sync::people_canonical_id;
using vobi::sync::PeopleLibraryView;
using vobi::sync::Row;

// Makes a person row. The rest of the stamp keeps its defaults, so two cells with equal ms are
// ordered by the device byte alone.
Row cell(std::string object, std::string field, json value, std::uint64_t ms = 1, std::string key = "",
         std::uint8_t device = 0) {
    // The sequence number and the type keep their defaults too; the functions tested with these
    // rows get their order from the stamp or from the position in the list.
    Row row;
    row.id = {"person", std::move(object), std::move(field), std::move(key)};
    row.value = std::move(value);
    row.stamp.ms = ms;
    row.stamp.device[31] = device;
    return row;
}

// Lays a print out as the bytes of the model name followed directly by four bytes per sample, with
// no length or separator between them. The reader therefore needs the model and dims of the cell
// to find the boundary.
std::vector<std::uint8_t> print_blob(std::string_view model, std::vector<float> samples) {
    std::vector<std::uint8_t> out(model.begin(), model.end());
    for (const float f : samples) {
        std::uint32_t bits = 0;
        // Copies the bit pattern; a cast would convert the value instead. This relies on a float
        // of four bytes.
        std::memcpy(&bits, &f, 4);
        // Shifting puts the lowest byte first on any host: 1.0f has the bits 0x3f800000 and is
        // written as 00 00 80 3f.
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    return out;
}

// The lookup must also answer for ids the view has never seen, so callers need not check for
// membership first.
TEST(SyncPeople, CanonicalIdFollowsTheAliasMap) {
    PeopleLibraryView view;
    view.aliases = {{"a", "a"}, {"b", "a"}, {"c", "a"}, {"only-in-same-as", "a"}, {"d", "d"}};
    const struct {
        const char* id;
        const char* want;
    } cases[] = {
        {"a", "a"}, {"b", "a"},
        {"c", "a"}, {"only-in-same-as", "a"},
        {"d", "d"}, {"unknown", "unknown"},  // not in the map: the id itself
        {"", ""},   {"B", "B"},              // byte for byte, no folding
    };
    for (const auto& c : cases) EXPECT_EQ(people_canonical_id(view, c.id), c.want) << c.id;
    EXPECT_EQ(people_canonical_id(PeopleLibraryView{}, "b"), "b");
}

// Two members are folded into one person, each field by its own rule. Cells of the wrong type are
// mixed in to show that they are passed over and do not spoil the good values.
TEST(SyncPeople, PersonFromRowsMergesItsMembers) {
    const std::vector<std::string> members{"a", "b"};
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
    // The candidates are 300 from a and 200 from b. The NaN comes last in the list, so a plain
    // "last one wins" or a careless comparison would show up here.
    EXPECT_EQ(person.since, 200.0);
    // Neither the text from a nor the NaN after 40.5 may take the place of the one usable number.
    EXPECT_EQ(person.last_heard, 40.5);
    ASSERT_EQ(person.links.size(), 1u);
    // The entry keeps the id of the row it came from, so the object tells which member supplied
    // the link.
    EXPECT_EQ(person.links.at("k1").object, "b");
    EXPECT_EQ(person.links.at("k1").value, (json{{"kind", "phone"}}));
    ASSERT_EQ(person.prints.size(), 1u);  // the null print is left out
    EXPECT_EQ(person.prints.at("p1").object, "b");
    // The members disagree here: a says false and b says true, and the merged person gets true.
    EXPECT_TRUE(person.agents_out);
    // This function is given no blobs, so it can only collect the print cells. The samples are
    // filled in when a whole view is built.
    EXPECT_TRUE(person.decoded_prints.empty());

    // No cells: the defaults; a newest name that is not a text gives none.
    const auto bare = vobi::sync::person_from_rows(
        "z", std::vector<std::string>{"z"},
        std::vector<Row>{cell("z", "name", "Zed", 1), cell("z", "name", 7, 2), cell("z", "since", "x")});
    EXPECT_EQ(bare.name, "");
    // This is the largest finite double, the result when no cell gives a usable time. Any ordinary
    // time compares below it.
    EXPECT_EQ(bare.since, 1.7976931348623157e308);
    EXPECT_EQ(bare.last_heard, 0.0);
    EXPECT_FALSE(bare.agents_out);
}

// A blob fits when it starts with the model name and has exactly four bytes for each of the dims
// after it. For "wespeaker" with 3 dims that is 9 + 4 * 3 = 21 bytes.
TEST(SyncPeople, DecodesPrintBlobsThatMatchTheirCell) {
    const std::vector<float> samples{1.0f, -0.5f, 3.25f};
    const auto blob = print_blob("wespeaker", samples);
    const auto decoded = vobi::sync::decode_print_blob(json{{"model", "wespeaker"}, {"dims", 3}}, blob);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, samples);
    // An empty model with no dims fits an empty blob. The result is a successful read of no
    // samples, which callers can tell from a refusal.
    EXPECT_EQ(vobi::sync::decode_print_blob(json{{"model", ""}, {"dims", 0}}, std::vector<std::uint8_t>{}),
              std::vector<float>{});

    // With 2 dims the blob would need 17 bytes and with 4 dims 25, but it has 21. "other-one" has
    // nine letters like "wespeaker", so the size fits and the name bytes must be compared. A dims
    // of 3.0 is refused although it equals 3, because it is not an integer in the JSON. The
    // largest uint64 would wrap in 64 bits when multiplied by four, so the size check must cope
    // with that.
    const struct {
        json value;
        std::vector<std::uint8_t> bytes;
    } refused[] = {
        {json{{"model", "wespeaker"}, {"dims", 2}}, blob},              // too many bytes
        {json{{"model", "wespeaker"}, {"dims", 4}}, blob},              // too few
        {json{{"model", "other-one"}, {"dims", 3}}, blob},              // another model's bytes
        {json{{"model", "wespeaker-longer-name"}, {"dims", 0}}, blob},  // blob shorter than the name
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

// The view is filled by hand: a and b are one forgotten person, c is alive. Names and links are
// kept as salted hashes, so a check has to hash its candidate with the salt of each entry and
// compare.
TEST(SyncPeople, ForgottenPeopleNamesAndLinks) {
    PeopleLibraryView view;
    view.aliases = {{"a", "a"}, {"b", "a"}, {"c", "c"}};
    view.forgotten_ids = {"a", "b"};
    view.people["c"].name = "Cleo Ward";
    const std::string salt = "00112233445566778899aabbccddeeff";
    // The first hash is made from the name as written and must still match the upper-case spelling
    // with extra spaces below, so both sides have to go through the same folding. The second entry
    // is the name of the living c, which must win over the hash.
    view.forgotten_names = {{salt, vobi::salted_name_hash(salt, "Björn Åkesson"), 1.0, "k1"},
                            {salt, vobi::salted_name_hash(salt, "cleo ward"), 2.0, "k2"}};
    // Links carry their own salt, and the mixed-case address below has to give this same hash.
    view.forgotten_links = {{"s", vobi::salted_name_hash("s", "ann@example.org")}};

    EXPECT_TRUE(vobi::sync::is_forgotten_person(view, "a"));
    EXPECT_TRUE(vobi::sync::is_forgotten_person(view, "b"));
    EXPECT_FALSE(vobi::sync::is_forgotten_person(view, "c"));
    // With no aliases the canonical id falls back to "a" itself, and that is not in the empty set.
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
    for (const auto& c : names) EXPECT_EQ(vobi::sync::is_forgotten_name(view, c.name), c.forgotten) << c.name;

    EXPECT_TRUE(vobi::sync::is_forgotten_link(view, "ann@example.org"));
    EXPECT_TRUE(vobi::sync::is_forgotten_link(view, "Ann@Example.ORG"));
    EXPECT_FALSE(vobi::sync::is_forgotten_link(view, "bob@example.org"));
    EXPECT_FALSE(vobi::sync::is_forgotten_link(PeopleLibraryView{}, ""));

    // Asserted, not just expected, because the next line dereferences the pointer.
    ASSERT_NE(vobi::sync::people_view_person(view, "c"), nullptr);
    EXPECT_EQ(vobi::sync::people_view_person(view, "c")->name, "Cleo Ward");
    // The alias of b leads to a, which has no entry in people. Callers have to be ready for null
    // even when the id is known to the alias map.
    EXPECT_EQ(vobi::sync::people_view_person(view, "b"), nullptr);
}

// Reuses cell and then replaces the kind. The key comes before the value here, unlike in cell,
// since most library fields in these tests are told apart by it.
Row library(std::string field, std::string key, json value, std::uint64_t ms = 1) {
    Row row = cell("library", std::move(field), std::move(value), ms, std::move(key));
    row.id.kind = "library";
    return row;
}

// The row vectors are parameters and do not outlive the call, so the view has to own whatever it
// keeps from them.
vobi::sync::PeopleLibraryView view_of(std::vector<Row> library_rows, std::vector<Row> person_rows,
                                      const vobi::sync::PrintBlobs& blobs = {}) {
    return vobi::sync::people_library_view_from_rows(library_rows, person_rows, blobs);
}

// The key of a same_as cell names two ids joined by "+". The ids linked this way form a group, and
// the smallest of them becomes the canonical id, whichever side of the "+" it stands on.
TEST(SyncPeopleView, MergesPeopleIntoTheirSmallestId) {
    const std::vector<Row> people{cell("a", "name", "Ann"), cell("b", "name", "Annie", 2), cell("c", "name", "A.")};
    for (const char* key : {"b+a", "a+b"}) {
        const auto view = view_of({library("same_as", key, true)}, {people[0], people[1]});
        ASSERT_EQ(view.people.size(), 1u) << key;
        const auto& person = view.people.at("a");
        EXPECT_EQ(person.aliases, (std::vector<std::string>{"a", "b"}));
        // The name of b has ms 2 against ms 1 for a, so the newer name wins even though a gives
        // the group its id.
        EXPECT_EQ(person.name, "Annie");
        EXPECT_EQ(people_canonical_id(view, "b"), "a");
    }
    // A chain joins whatever the order of its cells; an id known only from a
    // merge is a member too; a key without "+" and a null merge are ignored.
    for (const auto& keys : {std::vector<std::string>{"c+b", "b+a"}, std::vector<std::string>{"b+a", "c+b"}}) {
        std::vector<Row> rows;
        for (const auto& k : keys) rows.push_back(library("same_as", k, true));
        rows.push_back(library("same_as", "c+ghost", true));
        rows.push_back(library("same_as", "lonely", true));
        rows.push_back(library("same_as", "d+a", nullptr));
        const auto view = view_of(rows, {people[0], people[1], people[2], cell("d", "name", "Dee")});
        EXPECT_EQ(view.people.at("a").aliases, (std::vector<std::string>{"a", "b", "c", "ghost"}));
        EXPECT_EQ(people_canonical_id(view, "ghost"), "a");
        EXPECT_EQ(people_canonical_id(view, "d"), "d");
        EXPECT_FALSE(view.aliases.contains("lonely"));
        // What remains is a, with b, c and ghost merged into it, and d, whose merge was null.
        EXPECT_EQ(view.people.size(), 2u);
    }
}

// The deletion of e reaches d through their merge, while f has a deletion of its own and a has
// rows but no name. Together they show which ids leave people, which stay in aliases and which
// count as forgotten.
TEST(SyncPeopleView, UnnamedAndDeletedPeople) {
    const auto view =
        view_of({library("same_as", "e+d", true), library("me", "", "e")},
                {cell("a", "since", 5), cell("d", "name", "Dora"),
                 cell("e", "deleted", json{{"salt", "s1"}, {"links", json::array({"dora@example.org", 3})}}),
                 cell("f", "name", "Finn"), cell("f", "deleted", nullptr)});
    EXPECT_FALSE(view.people.contains("a"));  // no name cell
    EXPECT_EQ(people_canonical_id(view, "a"), "a");
    EXPECT_TRUE(view.aliases.contains("a"));
    EXPECT_FALSE(view.people.contains("d"));
    EXPECT_FALSE(view.people.contains("f"));  // a null deletion still forgets
    EXPECT_EQ(view.forgotten_ids, (std::set<std::string, std::less<>>{"d", "e", "f"}));
    // Holds the ids that carry a deleted cell themselves. So d is missing here although it is
    // forgotten along with e.
    EXPECT_EQ(view.deleted_ids, (std::set<std::string, std::less<>>{"e", "f"}));
    // The salt of the deletion is used for each of its links. The 3 is not a text but still yields
    // an entry, with an empty hash, and the null deletion of f yields none.
    EXPECT_EQ(view.forgotten_links, (std::vector<vobi::sync::ForgottenLink>{{"s1", "dora@example.org"}, {"s1", ""}}));
    EXPECT_EQ(view.me, "d");  // the user's own id as its canonical id
    EXPECT_TRUE(vobi::sync::is_forgotten_person(view, "e"));
}

// The reset at ms 100 drops forgotten names with an older stamp, and the rest are sorted by their
// order number.
TEST(SyncPeopleView, ForgottenNamesAfterTheMemoryReset) {
    const std::vector<Row> rows{
        library("forgotten", "k3", json{{"salt", "s"}, {"hash", "h3"}, {"order", 7}}, 100),  // equal stamp: kept
        library("forgotten", "k2", json{{"salt", "s"}, {"hash", "h2"}, {"order", 7.0}}, 200),
        library("forgotten", "k1", json{{"salt", "s"}, {"hash", "h1"}, {"order", 9}}, 300),
        library("forgotten", "old", json{{"salt", "s"}, {"hash", "h0"}, {"order", 1}}, 99),  // older: left out
        library("forgotten", "bad", json::array({1}), 150),                                  // wrong shape
        library("forgotten", "null", nullptr, 150),
        library("me", "", 4),
        library("memory_reset", "", nullptr, 500),
        library("memory_reset", "", true, 100),
    };
    const auto view = view_of(rows, {});
    ASSERT_TRUE(view.memory_reset);
    // The reset cell at ms 500 has a null value and does not count. If it did, the names stamped
    // 100 to 300 would all be dropped.
    EXPECT_EQ(view.memory_reset->ms, 100u);
    // The me cell holds the number 4, not a text, so there is no own id.
    EXPECT_FALSE(view.me);
    std::vector<std::string> keys;
    for (const auto& f : view.forgotten_names) keys.push_back(f.key);
    // The orders are 0 for bad, 7 for k2 and k3, and 9 for k1. In the tie k2 goes first, against
    // both the input order and the stamps, so the result does not depend on how the rows arrive.
    EXPECT_EQ(keys, (std::vector<std::string>{"bad", "k2", "k3", "k1"}));
    // An entry of the wrong shape is kept with blank fields and order 0, which is why it sorts
    // first. The null entry is left out altogether.
    EXPECT_EQ(view.forgotten_names[0], (vobi::sync::ForgottenName{"", "", 0.0, "bad"}));
    EXPECT_EQ(view.forgotten_names[1].order, 7.0);
}

// Here h1 fits its cell, h2 has one sample where the cell says two, and h3 has no blob at all. All
// three stay in prints, so a print whose bytes are absent or do not fit is still known; it just
// has no samples.
TEST(SyncPeopleView, DecodesThePrintsWhoseBlobsMatch) {
    const std::vector<float> samples{0.25f, -1.0f};
    const vobi::sync::PrintBlobs blobs{{"h1", print_blob("m", samples)}, {"h2", print_blob("m", {1.0f})}};
    const auto view =
        view_of({},
                {cell("a", "name", "Ann"), cell("a", "prints", json{{"model", "m"}, {"dims", 2}}, 1, "h1"),
                 cell("a", "prints", json{{"model", "m"}, {"dims", 2}}, 1, "h2"),
                 cell("a", "prints", json{{"model", "m"}, {"dims", 2}}, 1, "h3")},
                blobs);
    const auto& person = view.people.at("a");
    EXPECT_EQ(person.prints.size(), 3u);
    ASSERT_EQ(person.decoded_prints.size(), 1u);
    EXPECT_EQ(person.decoded_prints.at("h1"), samples);
}

TEST(SyncPeopleView, RootFindCompressesLongChains) {
    vobi::sync::ParentMap parents;
    const int n = 100000;  // deeper than a recursive walk's stack could go
    // Builds one chain in which each id points to the number below it.
    for (int k = 1; k < n; ++k) parents.emplace(std::to_string(k), std::to_string(k - 1));
    // A root is an id that points to itself, and this is where the walk stops.
    parents.emplace("0", "0");
    EXPECT_EQ(vobi::sync::alias_root_find(parents, std::to_string(n - 1)), "0");
    // An id halfway along the chain now points straight at the root, so the walk rewrites the ids
    // it passes and not just the one it was asked for.
    EXPECT_EQ(parents.at(std::to_string(n / 2)), "0");
    EXPECT_EQ(vobi::sync::alias_root_find(parents, "new"), "new");
    // Asking for an unknown id adds it as its own root, so the lookup changes the map even then.
    EXPECT_EQ(parents.at("new"), "new");
}

TEST(SyncPeopleView, LoadedFromTheStoresRowsAndBlobs) {
    using namespace vobi::sync;
    namespace st = vobi::sync::testing;
    st::ScratchStore s;
    const std::string print = print_blob_bytes("m", {0.5f, 2.0f});
    // The prints cell uses the hash of its blob as key, and this ties the stored bytes to the
    // cell.
    const std::string print_hash = vobi::sync::blob_hash_hex(print);
    const Stamp t{.ms = 5, .device = st::device(2)};
    const std::vector<Row> rows{
        st::cell("library", "library", "me", "b", t, 1),
        st::cell("library", "library", "same_as", true, t, 2, RowType::set, "a+b"),
        st::cell("person", "a", "name", "Ann", t, 3),
        st::cell("person", "b", "prints", json{{"model", "m"}, {"dims", 2}}, t, 4, RowType::set, print_hash),
        st::cell("person", "c", "name", "Cy", t, 5),
        st::cell("person", "c", "deleted", nullptr, t, 6, RowType::tombstone),
    };
    // The clock is given in seconds, so the stamps at ms 5 lie in the past and the rows are not
    // held back.
    st::ok(sync_apply_incoming(s.store, rows, 10.0));
    ASSERT_TRUE(st::ok(sync_put_blob_matching(s.store, print_hash, print)));

    const PeopleLibraryView view = st::ok(load_people_library_view(s.store));
    // The name of c, rows[4], is left out on purpose: its deletion keeps c out of people with or
    // without a name, so both views must be equal.
    const PeopleLibraryView want =
        people_library_view_from_rows(std::vector{rows[0], rows[1]}, std::vector{rows[2], rows[3], rows[5]},
                                      PrintBlobs{{print_hash, std::vector<std::uint8_t>(print.begin(), print.end())}});
    EXPECT_EQ(view, want);
    // The cell says b, and the merge a+b turns it into the canonical a.
    EXPECT_EQ(view.me, "a");
    EXPECT_EQ(view.people.at("a").decoded_prints.at(print_hash), (std::vector<float>{0.5f, 2.0f}));
    EXPECT_EQ(view.forgotten_ids, (std::set<std::string, std::less<>>{"c"}));

    // A stored row that does not decode gives no view at all.
    ASSERT_TRUE(s.store.db.exec("UPDATE rows SET value = '{' WHERE object = 'a'"));
    const auto damaged = load_people_library_view(s.store);
    ASSERT_FALSE(damaged);
    // Compares the end of the message alone, which pins the position within the damaged value but
    // leaves the wording before it free.
    EXPECT_TRUE(damaged.error().message().ends_with(" at line 1 column 2")) << damaged.error().message();
}

}  // namespace
