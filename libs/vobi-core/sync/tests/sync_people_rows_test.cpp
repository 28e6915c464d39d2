/*
 * Checks the two directions between a people file and the sync store: the file's persons compared
 * with the store's view give a list of cell changes, and the view gives back the persons to write.
 * Tests either record the changes in a scratch store and reload the view, or build a view straight
 * from rows. Both directions have to agree, so that an unchanged file ends up giving no changes.
 * The rest covers what must not be written or deleted: older times, prints past the newest six,
 * people the file never listed, the user, and forgotten people.
 */
#include "vobi-core/sync/sync_people_rows.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_notes.hpp"
#include "vobi-core/sync/sync_voice_prints.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

constexpr std::string_view model = "wespeaker-resnet34";
constexpr std::string_view salt = "00112233445566778899aabbccddeeff";
constexpr double now_s = 2000.0;

const std::string here = encode_hex(device(1));
// The lookup names the same device whatever it is asked, so the "by" of each print is known
// beforehand.
const PrintDeviceLookup lookup = [](std::string_view) { return here; };

Row person_row(std::string id, std::string field, json value, std::string key = "", std::uint64_t ms = 1) {
    return Row{.id = {.kind = "person", .object = std::move(id), .field = std::move(field), .key = std::move(key)},
               .ty = row_type_of("person", field),
               .value = std::move(value),
               .stamp = {.ms = ms}};
}

Row library_row(std::string field, std::string key, json value) {
    return Row{.id = {.kind = "library", .object = "library", .field = std::move(field), .key = std::move(key)},
               .ty = row_type_of("library", field),
               .value = std::move(value),
               .stamp = {.ms = 1}};
}

// A print's cell is keyed by the hash of its blob, so a test can name the cell from the samples
// alone.
std::string print_hash(const VoicePrint& p) { return blob_hash_hex(print_blob_bytes(model, p)); }

// The changes written as own rows, their print blobs with them; the view
// read back from the store.
PeopleLibraryView record(SyncStore& store, const std::vector<LocalChange>& changes,
                         const std::vector<Person>& persons = {}) {
    // Persons are needed only when the changes bring new prints; a change of links or names has no
    // blobs to go with it.
    std::vector<std::string> blobs;
    for (const Person& p : persons) {
        for (auto& [hash, bytes] : print_blobs(model, p.prints)) blobs.push_back(bytes);
    }
    ok(sync_apply_local(store, changes, now_s, blobs));
    return ok(load_people_library_view(store));
}

std::vector<std::string> fields_of(const std::vector<LocalChange>& changes) {
    std::vector<std::string> out;
    // An empty key leaves a slash at the end, as in "b/name/".
    for (const LocalChange& c : changes) out.push_back(c.id.object + "/" + c.id.field + "/" + c.id.key);
    return out;
}

TEST(SyncPeopleRows, AFileRecordedComesBackFromTheStoreAsItWas) {
    ScratchStore s;
    // B2 stands before A1 so that the order coming back can only be due to the sort, not to the
    // order of the file.
    const std::vector<Person> persons{
        Person{.id = "B2",
               .name = "Bo",
               .prints = {{0.25f, -1.0f}, {0.5f, 0.5f}},
               .links = {make_link("https://t.me/Bo", "Zoom", 1700000000.0),
                         make_link("mailto:bo@example.org", std::nullopt, 1700000100.0)},
               .last_heard = 1500.25,
               .agents_out = true},
        Person{.id = "A1", .name = "Ann", .last_heard = 900.0},
    };
    std::vector<LocalChange> first = people_file_changes(persons, {}, model, salt, lookup, now_s, {});
    // A new person's link orders are its positions, as integers.
    const auto link_cell = std::find_if(first.begin(), first.end(), [](const LocalChange& c) {
        return c.id.field == "links" && c.id.key == "mailto:bo@example.org";
    });
    // Stops the test before the iterator is dereferenced if the link has no cell.
    ASSERT_NE(link_cell, first.end());
    // The dumped text is compared because json holds 1 and 1.0 to be equal, which would hide the
    // type of the number.
    EXPECT_EQ(link_cell->value.at("order").dump(), "1");
    PeopleLibraryView view = record(s.store, first, persons);

    // Both "since" now: ordered by id.
    std::vector<Person> back = people_from_view(view, model);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], persons[1]);
    EXPECT_EQ(back[1], persons[0]);

    // The unchanged file rewrites the two orders once, as floats (1 and 1.0
    // differ), and then nothing.
    std::vector<LocalChange> second = people_file_changes(persons, view, model, salt, lookup, now_s + 5, {"A1", "B2"});
    EXPECT_EQ(fields_of(second),
              (std::vector<std::string>{"B2/links/https://t.me/bo", "B2/links/mailto:bo@example.org"}));
    for (const LocalChange& c : second) EXPECT_TRUE(c.value.at("order").is_number_float()) << c.value.dump();
    EXPECT_EQ(second[1].value.at("order"), 1.0);
    view = record(s.store, second);
    // The third pass must be empty, or each sync would write the orders anew and send them to the
    // other devices.
    EXPECT_EQ(people_file_changes(persons, view, model, salt, lookup, now_s + 9, {"A1", "B2"}),
              std::vector<LocalChange>{});
    EXPECT_EQ(people_from_view(view, model), back);
}

TEST(SyncPeopleRows, ChangesOfAKnownPerson) {
    // A merged person of two members: a (canonical) and b.
    const std::vector<VoicePrint> prints{{1.0f}, {2.0f}};
    // The view is built without a store here, so the blobs are handed over keyed by the same hash
    // as the print cells.
    PrintBlobs blobs;
    for (const VoicePrint& p : prints) {
        const std::string bytes = print_blob_bytes(model, p);
        blobs[print_hash(p)] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    // The dimension is 1 because each print of this test has a single sample.
    auto print_value = [](double heard_at) { return print_cell_value(model, 1, here, heard_at); };
    const std::vector<Row> people{
        person_row("a", "name", "Ann"),
        person_row("a", "lastHeard", 100.0),
        person_row("a", "prints", print_value(50.0), print_hash(prints[0])),
        person_row("a", "links",
                   json{{"link", link_to_value(make_link("mailto:a@x.org", std::nullopt, 0))}, {"order", 3.0}},
                   "mailto:a@x.org"),
        person_row("b", "agentsOut", true),
        person_row("b", "prints", print_value(60.0), print_hash(prints[1])),
        person_row("b", "links",
                   json{{"link", link_to_value(make_link("https://x.org", std::nullopt, 0))}, {"order", 4.0}},
                   "https://x.org"),
    };
    // The same_as cell joins a and b into one person, while their rows stay under the member that
    // wrote them. What follows depends on which member holds a cell.
    const PeopleLibraryView view =
        people_library_view_from_rows(std::vector{library_row("same_as", "a+b", true)}, people, blobs);
    // The file still uses the alias b, although a is canonical. New values are written under the
    // id the file uses.
    const Person base{
        .id = "b",
        .name = "Ann",
        .prints = prints,
        .links = {make_link("mailto:a@x.org", std::nullopt, 0), make_link("https://x.org", std::nullopt, 0)},
        .last_heard = 100.0,
        .agents_out = true};
    // The base must match the view exactly, or the cases below would show more than their own
    // edit.
    ASSERT_EQ(people_file_changes(std::vector{base}, view, model, salt, lookup, now_s, {}), std::vector<LocalChange>{});

    struct Case {
        const char* what;
        Person person;
        std::vector<std::string> cells;  // object/field/key
    };
    Person renamed = base;
    renamed.name = "Anna";
    Person shown_to_agents = base;
    // Only b has an agentsOut cell, yet clearing it writes null to a as well, so that no member
    // can keep the flag set for the merged person.
    shown_to_agents.agents_out.reset();
    Person heard_before = base;
    // The time last heard only moves forward: 99 against the stored 100 gives no cell, 101 gives
    // one.
    heard_before.last_heard = 99.0;
    Person heard_later = base;
    heard_later.last_heard = 101.0;
    Person new_print = base;
    new_print.prints.push_back({3.0f});
    Person lost_print = base;
    // The first print is stored under a, so its null has to go there; a null under b would leave
    // the print alive.
    lost_print.prints.erase(lost_print.prints.begin());
    Person relinked = base;
    // Upper case folds to the key the link already has, so this tries a changed url, a new link
    // and a removed one at once.
    relinked.links = {make_link("MAILTO:A@X.ORG", std::nullopt, 0), make_link("https://y.org", std::nullopt, 0)};
    const Case cases[] = {
        {"renamed on an alias", renamed, {"b/name/"}},
        {"agents no longer kept out: every member cleared", shown_to_agents, {"a/agentsOut/", "b/agentsOut/"}},
        {"heard before what the store knows", heard_before, {}},
        {"heard later", heard_later, {"b/lastHeard/"}},
        {"a new print", new_print, {"b/prints/" + print_hash({3.0f})}},
        {"a print gone: nulled where it lives", lost_print, {"a/prints/" + print_hash(prints[0])}},
        // The first link keeps its key and order (its url's case aside); the
        // second is new and the old second is removed where it lives.
        {"links", relinked, {"b/links/mailto:a@x.org", "b/links/https://y.org", "b/links/https://x.org"}},
    };
    for (const Case& c : cases) {
        const auto changes = people_file_changes(std::vector{c.person}, view, model, salt, lookup, now_s, {});
        EXPECT_EQ(fields_of(changes), c.cells) << c.what;
        for (const LocalChange& ch : changes) {
            // These are the cells that take something away. A print cell under b is the new print
            // and carries a value.
            if (ch.id.field == "agentsOut" || (ch.id.field == "prints" && ch.id.object == "a")) {
                EXPECT_TRUE(ch.value.is_null()) << c.what;
            }
        }
    }
    const auto relink = people_file_changes(std::vector{relinked}, view, model, salt, lookup, now_s, {});
    // The rewritten link now lives under b but takes over the order 3.0 it had under a, so it does
    // not move in the list.
    EXPECT_EQ(relink[0].value.at("order"), 3.0);
    // A new link of a known person is ordered by the time in milliseconds plus its position: 2000
    // * 1000 + 1 = 2000001. That puts it after the small orders already there.
    EXPECT_EQ(relink[1].value.at("order"), now_s * 1000 + 1);
    // The link that is gone is nulled, not left out, so that the removal reaches the store.
    EXPECT_TRUE(relink[2].value.is_null());
}

TEST(SyncPeopleRows, PrintsHeardOneAThousandthApart) {
    const std::vector<VoicePrint> prints{{1.0f}, {2.0f}, {3.0f, 4.0f}};
    const double t = 1700000000.5;
    const auto cells = person_print_cells("p", prints, model, t, lookup);
    ASSERT_EQ(cells.size(), 3u);
    // The last print gets the full time and each earlier one a thousandth less, so the file's
    // order survives a sort by time. At this size doubles lie about 0.0000002 apart, fine enough
    // to keep the steps distinct.
    const double heard[] = {t - 2 * 0.001, t - 1 * 0.001, t};
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(cells[j].id, make_row_id("person", "p", "prints", print_hash(prints[j])));
        EXPECT_EQ(cells[j].ty, RowType::set);
        // Texts are compared, so the number types and the exact digits have to match as well as
        // the values.
        EXPECT_EQ(compact_json_text(cells[j].value),
                  compact_json_text(
                      json{{"by", here}, {"dims", prints[j].size()}, {"heard_at", heard[j]}, {"model", model}}));
    }
    // A time that is not finite is written as null.
    EXPECT_TRUE(print_cell_value(model, 1, here, std::nan("")).at("heard_at").is_null());
}

TEST(SyncPeopleRows, OnlyTheSixNewestPrintsOfTheModelTravel) {
    std::vector<Row> rows{person_row("p", "name", "Pat")};
    PrintBlobs blobs;
    std::vector<VoicePrint> of_model;
    // Adds a print's blob and its cell together, under one hash, so that each cell finds its
    // vector.
    auto add = [&](std::string_view m, VoicePrint samples, double heard_at) {
        const std::string bytes = print_blob_bytes(m, samples);
        const std::string hash = blob_hash_hex(bytes);
        blobs[hash] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
        rows.push_back(person_row("p", "prints", print_cell_value(m, samples.size(), here, heard_at), hash));
    };
    for (int k = 0; k < 8; ++k) {
        // Heard out of order: the sort is by heard_at, not by key.
        const double heard_at = 100.0 + ((k * 5) % 8);
        add(model, {static_cast<float>(heard_at)}, heard_at);
    }
    // The other model's prints are the newest of all. If the six were picked before looking at the
    // model, these would take two of the places.
    add("other-model", {500.0f}, 500.0);
    add("other-model", {501.0f}, 501.0);
    const PeopleLibraryView view = people_library_view_from_rows({}, rows, blobs);
    const LibraryPerson& p = view.people.at("p");
    std::vector<VoicePrint> newest;
    for (auto& [hash, samples] : newest_prints_of_model(p, model)) newest.push_back(samples);
    // The six kept run from oldest to newest; 100 and 101 are dropped.
    EXPECT_EQ(newest, (std::vector<VoicePrint>{{102.0f}, {103.0f}, {104.0f}, {105.0f}, {106.0f}, {107.0f}}));
    EXPECT_EQ(people_from_view(view, model).at(0).prints, newest);

    // The file lost its oldest print, which the store no longer sends anyway:
    // nothing is nulled.
    const Person file{.id = "p", .name = "Pat", .prints = newest};
    // The view still holds the prints of 100 and 101, which the file lacks. Taking that for a
    // removal would null them for every device.
    EXPECT_EQ(people_file_changes(std::vector{file}, view, model, salt, lookup, now_s, {"p"}),
              std::vector<LocalChange>{});
}

// A person is deleted only when it was in the people.json last recorded or
// written: one that arrived from a peer and is merely missing from a stale
// file stays.
TEST(SyncPeopleRows, DeletesOnlyWhatTheFileOnceListed) {
    const std::vector<Row> people{
        person_row("a", "name", "Ann"),
        person_row("b", "name", "Bo"),  // arrived, never written here
        person_row("c1", "name", "Cy"),
        person_row("c2", "links",
                   json{{"link", link_to_value(make_link("mailto:c@x.org", std::nullopt, 0))}, {"order", 0.0}},
                   "mailto:c@x.org"),
        person_row("m", "name", "Me"),
    };
    const PeopleLibraryView view = people_library_view_from_rows(
        std::vector{library_row("me", "", "m"), library_row("same_as", "c1+c2", true)}, people, {});
    const std::vector<Person> file{Person{.id = "a", .name = "Ann"}};
    // The deletion keeps a salted hash of the link, not the link itself.
    const std::string link_hash = salted_name_hash(salt, "mailto:c@x.org");
    // Both c1 and c2 carry this same value: the links are gathered over the whole merged person,
    // though only c2 has one.
    const json c_deleted = {{"links", json::array({link_hash})}, {"salt", salt}};
    const struct {
        // The ids the people file held when it was last recorded or written; being absent from the
        // file means a deletion only for these.
        IdSet listed;
        std::vector<std::string> cells;
    } cases[] = {
        {{}, {}},     // nothing recorded yet: nobody deleted
        {{"a"}, {}},  // b and c were never in the file
        {{"a", "b"}, {"b/deleted/"}},
        {{"c2"}, {"c1/deleted/", "c2/deleted/"}},  // one listed member deletes the whole person
        {{"m"}, {}},                               // the user is never deleted
    };
    for (const auto& c : cases) {
        const auto changes = people_file_changes(file, view, model, salt, lookup, now_s, c.listed);
        EXPECT_EQ(fields_of(changes), c.cells);
        for (const LocalChange& ch : changes) {
            EXPECT_EQ(ch.ty, RowType::tombstone);
            // b has no links, so its tombstone would not match this value.
            if (ch.id.object != "b") {
                EXPECT_EQ(compact_json_text(ch.value), compact_json_text(c_deleted));
            }
        }
    }
    // The user is never written to people.json either.
    std::vector<std::string> written;
    for (const Person& p : people_from_view(view, model)) written.push_back(p.id);
    // c2 does not appear by itself because it is merged into c1.
    EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c1"}));

    // A forgotten person's id is never recorded again from the file.
    const PeopleLibraryView forgotten =
        people_library_view_from_rows({}, std::vector{person_row("a", "deleted", json::object())}, {});
    // The file still lists Ann, but the tombstone wins: writing her cells again would bring her
    // back.
    EXPECT_EQ(people_file_changes(file, forgotten, model, salt, lookup, now_s, {}), std::vector<LocalChange>{});
}

TEST(SyncPeopleRows, ForgettingAName) {
    const PeopleLibraryView view = people_library_view_from_rows(
        {}, std::vector{person_row("a", "name", "Ana"), person_row("b", "name", "ANA"), person_row("c", "name", "Cy")},
        {});
    // "Ana" and "ANA" fold to one name, so forgetting it for a would also strike b, who is still
    // there.
    const LibraryPerson& ana = view.people.at("a");
    EXPECT_FALSE(forgotten_name_change(view, ana, salt, now_s));  // "ANA" still bears it
    LibraryPerson blank = view.people.at("c");
    // A name of nothing but white space gives no hash to forget.
    blank.name = " \t ";
    EXPECT_FALSE(forgotten_name_change(view, blank, salt, now_s));

    const auto cy = forgotten_name_change(view, view.people.at("c"), salt, now_s);
    ASSERT_TRUE(cy);
    const std::string hash = salted_name_hash(salt, "Cy");
    // The key joins salt and hash, so the same name under another salt is a separate cell.
    EXPECT_EQ(cy->id, make_row_id("library", "library", "forgotten", std::string(salt) + ":" + hash));
    EXPECT_EQ(cy->ty, RowType::set);
    // The order is the time in milliseconds, 2000 * 1000, and is written as a float.
    EXPECT_EQ(compact_json_text(cy->value),
              R"({"hash":")" + hash + R"(","order":2000000.0,"salt":")" + std::string(salt) + R"("})");
    EXPECT_TRUE(
        forgotten_name_change(view, view.people.at("c"), salt, std::nan("")).value().value.at("order").is_null());
}

// Orders and times that are not finite have no JSON number: they are null.
TEST(SyncPeopleRows, NumbersThatAreNotFiniteAreNull) {
    const double nan = std::nan("");
    // The two bad numbers come from different places: last_heard is infinite in the person, and
    // the time passed in below is not a number.
    const Person p{.id = "p",
                   .name = "Pat",
                   .links = {make_link("https://x.org", std::nullopt, 0)},
                   .last_heard = std::numeric_limits<double>::infinity()};
    const auto cells = person_cells(p, model, lookup, nan);
    // The checks by index below rely on this order: since at 0 and lastHeard at 2.
    EXPECT_EQ(fields_of(cells),
              (std::vector<std::string>{"p/since/", "p/name/", "p/lastHeard/", "p/links/https://x.org"}));
    EXPECT_TRUE(cells[0].value.is_null());
    EXPECT_TRUE(cells[2].value.is_null());
    EXPECT_EQ(cells[2].ty, RowType::max);

    const PeopleLibraryView view = people_library_view_from_rows({}, std::vector{person_row("p", "name", "Pat")}, {});
    const auto links = people_file_changes(std::vector{p}, view, model, salt, lookup, nan, {});
    // Pat is known by name, so only the other two cells are new. The link's order is made from the
    // time here, which is why it turns null.
    ASSERT_EQ(fields_of(links), (std::vector<std::string>{"p/lastHeard/", "p/links/https://x.org"}));
    EXPECT_TRUE(links[1].value.at("order").is_null());
}

}  // namespace
