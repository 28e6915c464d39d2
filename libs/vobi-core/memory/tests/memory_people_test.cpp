/*
 * Checks how people and their links are written to JSON, read back and kept on disk, along with
 * the link and identifier helpers they use. Text tests pass Person values through people_json_text
 * and parse_people_json, including older and array forms of the data. File tests then save and
 * load through a temporary support folder, where a damaged file blocks an ordinary save until the
 * caller asks for it to be replaced. Link tests show how a URL yields a kind and a handle, and how
 * repeated sightings merge into one entry.
 */
#include "vobi-core/memory/memory_people.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace {

using namespace vobi;

// The time is a whole second because the file stores no fractions; a person built here therefore
// compares equal after a round trip.
Person sample(std::string id, std::string name) {
    Person p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.last_heard = 1735787045.0;  // 2025-01-02T03:04:05Z
    return p;
}

TEST(PeopleFile, WritesTheFixedLayout) {
    Person bare = sample("A", "Ana");
    Person full = sample("B", "Bo \"B\" / x");
    // Floats are written in their shortest form, 0.1 and not a longer expansion, and whole values
    // keep a decimal point, as in -1.0. An empty print stays in the list as [].
    full.prints = {{0.25F, -1.0F, 0.1F}, {}};
    full.agents_out = true;
    full.last_heard = 1735787045.9;  // floored
    full.links = {make_link("mailto:bo@example.org", std::string("m1"), 1735787045.0),
                  make_link("https://example.org/bo/", std::nullopt, 1.0)};
    // With no seen time, and no call given above, the second link is written without either key
    // rather than with null. The first person likewise has no agentsOut or links key, since those
    // hold their defaults.
    full.links[1].seen.reset();
    EXPECT_EQ(people_json_text({bare, full}),
              R"([{"id":"A","name":"Ana","prints":[],"lastHeard":"2025-01-02T03:04:05Z"},)"
              R"({"id":"B","name":"Bo \"B\" / x","prints":[[0.25,-1.0,0.1],[]],"lastHeard":"2025-01-02T03:04:05Z",)"
              R"("agentsOut":true,"links":[{"kind":"email","url":"mailto:bo@example.org","handle":"bo@example.org",)"
              R"("call":"m1","seen":"2025-01-02T03:04:05Z"},{"kind":"web","url":"https://example.org/bo/",)"
              R"("handle":"example.org/bo"}]}])");
    auto back = parse_people_json(people_json_text({bare, full}));
    ASSERT_TRUE(back) << back.error().message;
    // The .9 was floored away when written, so the expected value must drop it before the
    // comparison.
    full.last_heard = 1735787045.0;
    EXPECT_EQ(*back, (std::vector<Person>{bare, full}));
}

// An older single link becomes one entry whose kind and handle come from the URL and whose seen
// time is the person's lastHeard. Writing it out again uses only the links key.
TEST(PeopleFile, ReadsTheOlderSingleLinkAndPrefersLinks) {
    auto old = parse_people_json(
        R"([{"id":"A","name":"Ana","prints":[],"lastHeard":"2025-01-02T03:04:05Z","link":"mailto:ana@x.org"}])");
    ASSERT_TRUE(old) << old.error().message;
    ASSERT_EQ(old->at(0).links.size(), 1U);
    EXPECT_EQ(old->at(0).links[0],
              (Link{.kind = LinkKind::email, .url = "mailto:ana@x.org", .handle = "ana@x.org", .seen = 1735787045.0}));
    EXPECT_NE(people_json_text(*old).find(R"("links":[)"), std::string::npos);
    EXPECT_EQ(people_json_text(*old).find(R"("link":)"), std::string::npos);

    auto both = parse_people_json(
        R"([{"id":"A","name":"Ana","prints":[],"lastHeard":"2025-01-02T03:04:05Z","link":"mailto:a@x.org",)"
        R"("links":[{"kind":"sms","url":"u","handle":"h"}],"other":1,"agentsOut":null}])");
    ASSERT_TRUE(both) << both.error().message;
    // When both keys are present, links wins and the older link is ignored. The unknown kind "sms"
    // reads as web, the stored handle is kept instead of being worked out from the URL, and a null
    // agentsOut counts as false.
    EXPECT_EQ(both->at(0).links, (std::vector<Link>{{LinkKind::web, "u", "h", std::nullopt, std::nullopt}}));
    EXPECT_FALSE(both->at(0).agents_out);
}

TEST(PeopleFile, AnyFaultFailsTheWholeText) {
    // One bad field rejects the list, so a caller never gets only some of the people. A missing or
    // unreadable lastHeard is a fault, and so is a kind that is a number, although an unknown kind
    // given as text is accepted.
    for (
        const char* text : {
            "",
            "{}",
            "[1]",
            R"([{"id":"A","name":"Ana","prints":[]}])",
            R"([{"id":"A","name":"Ana","prints":[],"lastHeard":"yesterday"}])",
            R"([{"id":"A","name":"Ana","prints":[],"lastHeard":"2025-01-02T03:04:05Z","links":[{"kind":5,"url":"u","handle":"h"}]}])",
            R"([{"id":"A","name":"Ana","prints":[],"lastHeard":"2025-01-02T03:04:05Z","links":[{"kind":"web","handle":"h"}]}])",
            R"([{"id":"A","name":"Ana","prints":[["x"]],"lastHeard":"2025-01-02T03:04:05Z"}])",
            R"([] x)",
        }) {
        EXPECT_FALSE(parse_people_json(text)) << text;
    }
}

// The array form of a person: its first four elements are required, the
// last three may be left off.
TEST(PeopleFile, ThePersonArrayFormNeedsItsFirstFourElements) {
    Person heard = sample("A", "Ana");
    Person out = heard;
    out.agents_out = true;
    Person linked = heard;
    linked.links = {Link{.kind = LinkKind::web, .url = "u", .handle = "h"}};
    struct Case {
        const char* text;
        std::optional<Person> want;
        const char* error = "";
    };
    // The fifth element is agentsOut and the seventh is links, with null standing for a value left
    // out. A short array is reported at its own opening bracket, column 2, while an eighth element
    // is reported where it stands, column 54.
    const Case cases[] = {
        {R"([["A","Ana",[],"2025-01-02T03:04:05Z"]])", heard},
        {R"([["A","Ana",[],"2025-01-02T03:04:05Z",true]])", out},
        {R"([["A","Ana",[],"2025-01-02T03:04:05Z",null,null,[{"kind":"web","url":"u","handle":"h"}]]])", linked},
        {R"([[]])", std::nullopt, "invalid length 0, expected struct Stored with 7 elements at line 1 column 2"},
        {R"([["A"]])", std::nullopt, "invalid length 1, expected struct Stored with 7 elements at line 1 column 2"},
        {R"([["A","Ana",[]]])", std::nullopt,
         "invalid length 3, expected struct Stored with 7 elements at line 1 column 2"},
        {R"([["A","Ana",[],"2025-01-02T03:04:05Z",null,null,null,1]])", std::nullopt,
         "trailing characters at line 1 column 54"},
    };
    for (const Case& c : cases) {
        auto got = parse_people_json(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().message;
            EXPECT_EQ(*got, std::vector<Person>{*c.want}) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().message, c.error) << c.text;
        }
    }
}

TEST(PeopleFile, SavesPrivatelyAndLoadsBack) {
    testkit::TempDir dir;
    const auto support = dir / "support";
    // These loads must come before the first save, to show that an absent file is an empty memory
    // and not a damaged one.
    EXPECT_TRUE(load_people(support).empty());
    EXPECT_EQ(load_people_checked(support).state, PeopleFileState::missing);
    ASSERT_TRUE(save_people(support, {sample("A", "Ana")}));
    struct stat st {};
    ASSERT_EQ(::stat(people_path(support).c_str(), &st), 0);
    // The mask strips the file type bits and leaves the permissions: the file is open to its owner
    // alone, and so is the folder that the save created.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(support.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    EXPECT_EQ(load_people(support), (std::vector<Person>{sample("A", "Ana")}));
}

// A damaged people.json must never be replaced by what a caller loaded as an
// empty memory: the people in it would be lost.
TEST(PeopleFile, RefusesToSaveOverADamagedFileAndKeepsACopy) {
    testkit::TempDir dir;
    const auto support = dir / "support";
    ASSERT_TRUE(save_people(support, {sample("A", "Ana"), sample("B", "Bo")}));
    std::string damaged = testkit::read_file(people_path(support));
    // The text ends with a quoted time, a brace and a bracket, so losing five characters cuts into
    // the last lastHeard. The parser then runs out of input, which is the EOF looked for in the
    // log below.
    damaged.resize(damaged.size() - 5);  // cut short, as by a full disk
    testkit::write_file(people_path(support), damaged);

    const PeopleLoad load = load_people_checked(support);
    EXPECT_EQ(load.state, PeopleFileState::damaged);
    EXPECT_TRUE(load.people.empty());
    // The caller passes a sound list, so the refusal rests on the file already there. The save
    // reads that file again itself and does not depend on the caller having checked the load
    // state.
    const auto refused = save_people(support, {sample("C", "Cy")});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("vobi-core: people.json could not be read ("))
        << refused.error().message;
    EXPECT_EQ(testkit::read_file(people_path(support)), damaged);
    EXPECT_FALSE(save_people(support, {sample("C", "Cy")}));  // no second copy of the same bytes

    // These copies lie beside people.json in the support folder, unlike those of the forgotten
    // names, which lie in the memory folder.
    std::vector<std::string> copies;
    for (const auto& e : std::filesystem::directory_iterator(support))
        if (e.path().filename().string().starts_with("people.damaged-")) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1U);
    EXPECT_EQ(testkit::read_file(copies[0]), damaged);
    const std::string log = testkit::read_file(support / "vobi.log");
    EXPECT_NE(log.find(" people memory copy=people.damaged-"), std::string::npos) << log;
    EXPECT_NE(log.find(" damaged=EOF"), std::string::npos) << log;

    // Starting over on purpose replaces the file; the copy stays.
    ASSERT_TRUE(save_people(support, {sample("C", "Cy")}, PeopleSave::replace_damaged));
    EXPECT_EQ(load_people(support), (std::vector<Person>{sample("C", "Cy")}));
    EXPECT_TRUE(std::filesystem::exists(copies[0]));
}

TEST(Links, KindsAndHandles) {
    struct Case {
        const char* url;
        LinkKind kind;
        const char* handle;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"mailto:", LinkKind::email, ""},
             {"mailto:a@b.org?subject=x", LinkKind::email, "a@b.org?subject=x"},
             {"http://t.me/ana", LinkKind::web, "t.me/ana"},
             {"https://user@t.me:443/ana", LinkKind::telegram, "@"},
             {"https://t.me/ana?start=1", LinkKind::telegram, "@ana"},
             {"https://T.ME/ana", LinkKind::web, "T.ME/ana"},
             {"https://wa.me/15551234", LinkKind::whatsapp, "+15551234"},
             {"https://example.org/a/b//", LinkKind::web, "example.org/a/b"},
             {"https://example.org/?q#f", LinkKind::web, "example.org"},
         }) {
        EXPECT_EQ(link_kind_of_url(c.url), c.kind) << c.url;
        EXPECT_EQ(link_handle(c.url), c.handle) << c.url;
    }
}

TEST(Links, MergeKeepsTheNewestSighting) {
    std::vector<Link> links{make_link("https://t.me/Ana", std::string("m2"), 200.0)};
    // URLs are matched without regard to case, so this finds the stored entry. Its time, 100, is
    // older than 200, so neither call nor seen changes.
    merge_link(links, "HTTPS://T.ME/ana", std::string("m1"), 100.0);
    EXPECT_EQ(links[0].call, std::string("m2"));
    EXPECT_EQ(links[0].seen, 200.0);
    merge_link(links, "https://t.me/ana", std::string("m3"), 300.0);
    EXPECT_EQ(links[0].call, std::string("m3"));
    // A newer sighting updates call and seen but keeps the URL as first stored.
    EXPECT_EQ(links[0].url, "https://t.me/Ana");
    merge_link(links, "https://t.me/ana", std::nullopt, 400.0);
    // The call belongs to the newest sighting, so a newer one without a call clears the old value
    // instead of keeping m3 next to a time it does not match.
    EXPECT_FALSE(links[0].call);
    merge_link(links, "mailto:a@b.org", std::nullopt, 1.0);
    ASSERT_EQ(links.size(), 2U);
    EXPECT_EQ(links[1].kind, LinkKind::email);
}

TEST(Uuid, IsVersionFourUpperCase) {
    const std::string a = new_uuid();
    ASSERT_EQ(a.size(), 36U);
    // The groups are 8-4-4-4-12 digits with dashes between them, 36 characters in all. Index 14
    // opens the third group and holds the version; index 19 opens the fourth, where the variant
    // bits allow only 8, 9, A or B.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos);
    for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a;
    EXPECT_NE(a, new_uuid());
}

}  // namespace
