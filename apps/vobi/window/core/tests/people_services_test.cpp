// The People tab's edits on real support folders and a real meeting index.
#include "vobi-window/people_services.hpp"

#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <vobi-core/memory/memory_names.hpp>
#include <vobi-core/memory/person_history.hpp>

#include "people_fixture.hpp"

namespace {

using namespace vobi::window;
using namespace people_fixture;
using vobi::Person;

// Each text is put to both checks, so a row also shows that an address is no web link and the
// other way round.
TEST(PersonLinkChecks, WhichLinksMayBeOpened) {
    struct Case {
        const char* text;
        bool email;
        bool https;
    };
    const Case cases[] = {
        {"a@b.c", true, false},
        {"ana@.", true, false},
        {"ana@@b.c", false, false},
        {"@b.c", false, false},
        {"ana@bc", false, false},
        {"an a@b.c", false, false},
        {"ana@b.c/x", false, false},
        {"ana@b.c?x", false, false},
        {"ana@b.c\xc2\x85", false, false},  // U+0085, a control character
        {"https://t.me/ana", false, true},
        {"https://wa.me/4912345", false, true},
        {"https://user@t.me:443/ana", false, true},
        {"http://t.me/ana", false, false},
        {"HTTPS://t.me/ana", false, false},
        {"https://T.me/ana", false, false},
        {"https://www.t.me/ana", false, false},
        {"https://example.com/t.me", false, false},
        {"https://t.me\\@evil.example/", false, false},
        {"https://t.me/ana\\x", false, false},
        {"https://t.me/a na", false, false},
        {"https://t.me/ana\t", false, false},
        {"https://t.me/ana\x7f", false, false},
        {"https://t.me/ana\xe2\x80\xa8", false, false},  // U+2028 line separator
        {"https://", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_email_address(c.text), c.email) << c.text;
        EXPECT_EQ(is_https_link(c.text), c.https) << c.text;
    }
}

// The three calls differ in what they hold: m1 has voices, emails and context links, m2 has
// nothing but her email entry, and m3 has her name without the address.
class RemoveLink : public ::testing::Test {
protected:
    Folder folder;
    void SetUp() override {
        // Ana and Bo hold the same address, so a removal that went by the address alone would take
        // it from Bo as well.
        folder.people({person("P-ANA", "Ana López", 10, {"mailto:ana@example.com", "https://t.me/ana"}),
                       person("P-BO", "Bo", 5, {"mailto:ana@example.com"})});
        // Each voice tests one tie. The first has her id, though its name and address are spelled
        // differently. The second carries her full name but Bo's id, and the id decides. The third
        // has no person and is tied by its suggestion, compared without case or accents. The
        // fourth also bears her name, so just the "ä" in its address sets it apart.
        folder.meeting(meeting_value(
            "m1", "2024-06-03T12:05:00Z",
            {{"voices",
              json::array({{{"label", "Speaker 1"}, {"person", "P-ANA"}, {"name", "Ana"}, {"link", "mailto:ANA@example.com"}},
                           {{"label", "Speaker 2"}, {"person", "P-BO"}, {"name", "Ana López"}, {"link", "mailto:ana@example.com"}},
                           {{"label", "Speaker 3"}, {"person", nullptr}, {"suggestion", "ana lopez"}, {"link", "mailto:ana@example.com"}},
                           {{"label", "Speaker 4"}, {"name", "Ána López"}, {"link", "mailto:ana@exämple.com"}}})},
             {"emails", {{"ANA LOPEZ", "ana@example.com"}, {"Bo", "ana@example.com"}}}}));
        // The second key names nobody and still loses its link, so context links go by the address
        // and not by the key.
        folder.context("m1", {{"links", {{"Ana", "mailto:ana@example.com"}, {"x", "mailto:Ana@Example.com"}}}});
        folder.meeting(meeting_value("m2", "2024-06-04T12:05:00Z", {{"emails", {{"Ana López", "ana@example.com"}}}}));
        // Her name as an invitee is no reason to touch this call; its bytes are compared after the
        // removal.
        folder.meeting(meeting_value("m3", "2024-06-05T12:05:00Z", {{"invitees", {"Ana López"}}}));
    }
};

TEST_F(RemoveLink, TheLinkLeavesThePersonAndTheVoicesTiedToThem) {
    const std::string m3_before = folder.bytes("Meetings/m3/meeting.json");
    // The address is passed in a third spelling, different from both the stored link and the ones
    // in the calls.
    auto changed = remove_person_link(folder.support(), "P-ANA", "mailto:Ana@Example.COM");
    // The result has two layers: an error if the work failed, otherwise a bool that says whether
    // anything was removed. The first must be checked before the second is read.
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_TRUE(*changed);

    const auto people = vobi::load_people(folder.support());
    // A fatal check, since the next line reads element 0 and would run past the end of an empty
    // list.
    ASSERT_EQ(people[0].links.size(), 1U);
    EXPECT_EQ(people[0].links[0].url, "https://t.me/ana");
    EXPECT_EQ(people[1].links.size(), 1U);  // Bo keeps the same address

    const json m1 = folder.read_meeting("m1");
    EXPECT_FALSE(m1["voices"][0].contains("link"));  // ASCII case ignored
    EXPECT_EQ(m1["voices"][1]["link"], "mailto:ana@example.com");  // another person's voice
    EXPECT_FALSE(m1["voices"][2].contains("link"));  // no person, the suggestion names her
    EXPECT_EQ(m1["voices"][3]["link"], "mailto:ana@exämple.com");  // not the same link
    // The entry under "ANA LOPEZ" goes because the key folds to her name and the address matches;
    // Bo's entry has the same address under another name and stays.
    EXPECT_EQ(m1["emails"], (json{{"Bo", "ana@example.com"}}));
    // Both entries were removed, and the emptied "links" object goes with them instead of staying
    // behind as {}.
    EXPECT_FALSE(folder.read_context("m1").contains("links"));
    EXPECT_FALSE(folder.read_meeting("m2").contains("emails"));  // emptied, so removed
    EXPECT_EQ(folder.bytes("Meetings/m3/meeting.json"), m3_before);  // never mentions it: not rewritten
}

TEST_F(RemoveLink, EscapedSlashesAreFoundAndOnlyRealMeetingFoldersAreWalked) {
    const fs::path m4 = folder.support() / "Meetings" / "m4";
    fs::create_directories(m4);
    // In a raw string the backslashes reach the file, where \/ is a valid JSON escape for a slash.
    // Searching the file's text for the plain link would miss it; the link matches once the JSON
    // is parsed. This folder has no meeting.json either, yet its context is edited.
    testkit::write_file(m4 / "context.json", R"({"links":{"Ana":"https:\/\/t.me\/ana"}})");
    // A link to a folder elsewhere, and a folder whose name is no meeting id.
    testkit::TempDir outside;
    testkit::write_file(outside / "context.json", R"({"links":{"Ana":"https://t.me/ana"}})");
    // Through this entry the walk could edit a file outside the support folder. The link inside
    // matches, so the unchanged bytes below show that the entry was passed over.
    fs::create_directory_symlink(outside.path(), folder.support() / "Meetings" / "linked");
    fs::create_directories(folder.support() / "Meetings" / "-bad");
    // The name starts with a hyphen. The file holds the very link being removed, so it stays whole
    // only if the folder is skipped.
    testkit::write_file(folder.support() / "Meetings" / "-bad" / "context.json", R"({"links":{"A":"https://t.me/ana"}})");

    ASSERT_TRUE(remove_person_link(folder.support(), "P-ANA", "https://t.me/ana"));
    EXPECT_FALSE(folder.read_context("m4").contains("links"));
    EXPECT_EQ(testkit::read_file(outside / "context.json"), R"({"links":{"Ana":"https://t.me/ana"}})");
    EXPECT_EQ(folder.bytes("Meetings/-bad/context.json"), R"({"links":{"A":"https://t.me/ana"}})");
}

// An unknown id is no error: the call succeeds and answers false. The address passed does occur in
// m1, which shows that calls are left alone when the person is not found.
TEST_F(RemoveLink, AnUnknownPersonChangesNothing) {
    const std::string m1 = folder.bytes("Meetings/m1/meeting.json");
    auto changed = remove_person_link(folder.support(), "P-NOBODY", "mailto:ana@example.com");
    ASSERT_TRUE(changed);
    EXPECT_FALSE(*changed);
    EXPECT_EQ(folder.bytes("Meetings/m1/meeting.json"), m1);
}

class Rename : public ::testing::Test {
protected:
    Folder folder;
    // The people are a parameter because the outcome hangs on them: with one holder of the name,
    // plain names in the calls can be changed, and with two they cannot.
    void write(std::vector<Person> people) {
        folder.people(people);
        // The name appears as "Ana Lopez", "Ana López" and "ana lopez", which are one name once
        // case and accents are folded. The second voice has the name but no id.
        folder.meeting(meeting_value(
            "m1", "2024-06-03T12:05:00Z",
            {{"voices", json::array({{{"label", "Speaker 1"}, {"person", "P-ANA"}, {"name", "Ana Lopez"}},
                                     {{"label", "Speaker 2"}, {"name", "Ana Lopez"}}})},
             {"invitees", {"Ana López", "Bo"}},
             {"emails", {{"ana lopez", "a@x.org"}, {"Bo", "b@x.org"}}}}));
        // The status in `extra` overrides "ready", so this call's file is open to the rename while
        // the call stays out of the index.
        folder.meeting(meeting_value("m2", "2024-06-04T12:05:00Z", {{"invitees", {"ANA LOPEZ"}}, {"status", "processing"}}));
    }
};

TEST_F(Rename, TheSoleHolderIsRenamedInVoicesInviteesAndEmails) {
    write({person("P-ANA", "Ana Lopez"), person("P-BO", "Bo")});
    auto index = vobi::open_memory_index(folder.support(), vobi::default_call_titles());
    ASSERT_TRUE(index);
    // The spaces around the new name are trimmed before it is stored, as the next checks on
    // people.json and the calls show.
    auto done = rename_person_everywhere(folder.support(), "P-ANA", "  Ana Ruiz ", 1000.0, &*index);
    ASSERT_TRUE(done) << vobi::memory_index_error_text(done.error());
    EXPECT_TRUE(*done);
    EXPECT_EQ(vobi::load_people(folder.support())[0].name, "Ana Ruiz");
    const json m1 = folder.read_meeting("m1");
    EXPECT_EQ(m1["voices"][0]["name"], "Ana Ruiz");
    EXPECT_EQ(m1["voices"][1]["name"], "Ana Lopez");  // no id: untouched
    // The invitee was written with an accent and the person without, and both count as the same
    // name. Bo keeps his place, so the order of the list is kept too.
    EXPECT_EQ(m1["invitees"], (json{"Ana Ruiz", "Bo"}));
    EXPECT_EQ(m1["emails"], (json{{"Ana Ruiz", "a@x.org"}, {"Bo", "b@x.org"}}));
    // Braces around a single string build a one-element JSON array here, not a string, so this
    // compares list with list.
    EXPECT_EQ(folder.read_meeting("m2")["invitees"], json{"Ana Ruiz"});

    // The ready call is in the index with the new name; the one still
    // processing is not written there.
    auto history = vobi::memory_index_person_history(*index, "P-ANA", "Ana Ruiz", "Me");
    ASSERT_TRUE(history);
    ASSERT_EQ(history->calls.size(), 1U);
    EXPECT_EQ(history->calls[0].meeting, "m1");
}

TEST_F(Rename, ANameSharedWithAnotherPersonChangesOnlyTheVoicesWithTheId) {
    // The two names are equal once folded, so a bare name in a call could mean either person and
    // just the id can tell them apart.
    write({person("P-ANA", "Ana Lopez"), person("P-ANA2", "ana lopez")});
    const std::string m2 = folder.bytes("Meetings/m2/meeting.json");
    // The rename also works with no index to update: a null pointer is accepted and the files are
    // edited all the same.
    auto done = rename_person_everywhere(folder.support(), "P-ANA", "Ana Ruiz", 1000.0, nullptr);
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    const json m1 = folder.read_meeting("m1");
    EXPECT_EQ(m1["voices"][0]["name"], "Ana Ruiz");
    EXPECT_EQ(m1["invitees"], (json{"Ana López", "Bo"}));
    EXPECT_EQ(m1["emails"], (json{{"ana lopez", "a@x.org"}, {"Bo", "b@x.org"}}));
    // m2 names her by invitee alone. With nothing in it tied to the id, the file is not rewritten.
    EXPECT_EQ(folder.bytes("Meetings/m2/meeting.json"), m2);
}

// Renamed to a name that somebody's address is already filed under: that
// address stays, and the renamed person's moves only where there is none.
TEST(RenameAddresses, AnAddressAlreadyUnderTheNewNameStays) {
    struct Case {
        const char* to;
        json emails;
        json after;
    };
    const Case cases[] = {
        {"Bo", {{"Ann", "ann@x.org"}, {"Bo", "bo@x.org"}}, {{"Bo", "bo@x.org"}}},
        {"Bo", {{"Ann", "ann@x.org"}, {"bo", "bo@x.org"}}, {{"bo", "bo@x.org"}}},
        {"Bo", {{"Ann", "ann@x.org"}, {"Cy", "cy@x.org"}}, {{"Bo", "ann@x.org"}, {"Cy", "cy@x.org"}}},
        // Other forms of the person's own name are the person's: the last moves.
        {"ANN", {{"ANN", "old@x.org"}, {"Ann", "ann@x.org"}}, {{"ANN", "ann@x.org"}}},
    };
    for (const Case& c : cases) {
        // A new folder for each row keeps one rename from changing the people and emails that the
        // next row starts from.
        Folder folder;
        folder.people({person("P-ANN", "Ann"), person("P-BO", "Bo")});
        folder.meeting(meeting_value("m1", "2024-06-03T12:05:00Z", {{"emails", c.emails}}));
        auto done = rename_person_everywhere(folder.support(), "P-ANN", c.to, 1000.0, nullptr);
        ASSERT_TRUE(done);
        EXPECT_TRUE(*done);
        EXPECT_EQ(folder.read_meeting("m1")["emails"], c.after) << c.to << " " << c.emails.dump();
    }
}

TEST_F(Rename, NoRenameWritesNothing) {
    write({person("P-ANA", "Ana Lopez")});
    const std::string people = folder.bytes("people.json");
    const std::string m1 = folder.bytes("Meetings/m1/meeting.json");
    // Blank, unchanged and empty names all count as no rename: the call succeeds, answers false
    // and writes nothing.
    for (const char* name : {"   ", "Ana Lopez", ""}) {
        auto done = rename_person_everywhere(folder.support(), "P-ANA", name, 1000.0, nullptr);
        ASSERT_TRUE(done);
        EXPECT_FALSE(*done) << name;
    }
    auto unknown = rename_person_everywhere(folder.support(), "P-NOBODY", "X", 1000.0, nullptr);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    // The bytes are compared after all four refused calls, so a write by one of them would show
    // here.
    EXPECT_EQ(folder.bytes("people.json"), people);
    EXPECT_EQ(folder.bytes("Meetings/m1/meeting.json"), m1);
    // A change of letter case is a rename.
    auto cased = rename_person_everywhere(folder.support(), "P-ANA", "ana lopez", 1000.0, nullptr);
    ASSERT_TRUE(cased);
    EXPECT_TRUE(*cased);
}

// A name given to a person again must leave the forgotten list, or a known person would bear a
// name that counts as forgotten.
TEST_F(Rename, TheNewNameIsNoLongerForgotten) {
    write({person("P-ANA", "Ana Lopez")});
    vobi::Forgotten forgotten = vobi::load_forgotten(folder.support());
    vobi::forget_name(forgotten, "Ana Ruiz");
    // The second name is the control: clearing the whole list would pass the first check below but
    // fail this one.
    vobi::forget_name(forgotten, "Cy");
    ASSERT_TRUE(vobi::save_forgotten(folder.support(), forgotten));
    ASSERT_TRUE(rename_person_everywhere(folder.support(), "P-ANA", "Ana Ruiz", 1000.0, nullptr));
    const vobi::Forgotten after = vobi::load_forgotten(folder.support());
    EXPECT_FALSE(vobi::is_name_forgotten(after, "Ana Ruiz"));
    EXPECT_TRUE(vobi::is_name_forgotten(after, "Cy"));
}

class Forget : public ::testing::Test {
protected:
    Folder folder;
    void write(std::vector<Person> people) {
        folder.people(people);
        // The voices cover the ways a call can point at her: her id, another person's id with her
        // name, her name alone, her name as a suggestion beside another name or by itself, and her
        // name inside the reason text. The last voice has just her stored link. The link "ana2" is
        // in no person's record; it stands on the first voice and again on the sixth.
        folder.meeting(meeting_value(
            "m1", "2024-06-03T12:05:00Z",
            {{"voices",
              json::array({{{"label", "Speaker 1"}, {"person", "P-ANA"}, {"name", "Ana López"}, {"why", "said so"}, {"link", "https://t.me/ana2"}},
                           {{"label", "Speaker 2"}, {"person", "P-BO"}, {"name", "Ana López"}},
                           {{"label", "Speaker 3"}, {"name", "ANA LOPEZ"}, {"why", "x"}, {"link", "https://t.me/x"}},
                           {{"label", "Speaker 4"}, {"name", "Cy"}, {"suggestion", "Ana Lopez"}, {"why", "y"}, {"link", "https://t.me/cy"}},
                           {{"label", "Speaker 5"}, {"suggestion", "ana lópez"}, {"why", "z"}, {"link", "https://t.me/z"}},
                           {{"label", "Speaker 6"}, {"name", "Dee"}, {"why", "Sounds like ANA lopez"}, {"link", "https://t.me/ana2"}},
                           {{"label", "Speaker 7"}, {"name", "Eve"}, {"link", "https://t.me/ana"}}})},
             {"invitees", {"Ana Lopez", "Bo"}},
             {"emails", {{"ana lopez", "a@x.org"}, {"Bo", "b@x.org"}}},
             {"event", "Ana López"},
             {"notes", {{"title", "T"},
                        {"summary", json::array()},
                        {"decisions", json::array()},
                        {"actions", json::array()},
                        {"sections", json::array()},
                        {"names", json::array({{{"evidence", "e"}, {"name", "Ana Lopez"}, {"speaker", "Speaker 1"}},
                                               {{"evidence", "e"}, {"name", "Bo"}, {"speaker", "Speaker 2"}}})}}}}));
        // Her context link is found by name, while the one under Bo is "ana2", which can be known
        // as hers only through the first voice of m1.
        folder.context("m1", {{"participants", json::array({{{"name", "Ana López"}}, {{"name", "Bo"}}})},
                              {"title", "ana lopez"},
                              {"links", {{"Ana López", "https://t.me/q"}, {"Bo", "https://t.me/ana2"}}}});
        // This call does not mention her, and its context has an empty "links" object to begin
        // with.
        folder.meeting(meeting_value("m2", "2024-06-04T12:05:00Z", {{"invitees", {"Bo"}}}));
        folder.context("m2", {{"links", json::object()}});
        // The same "ana2" link as in m1, on a voice with no person, shows whether a link learned
        // in one call is carried over to another.
        folder.meeting(meeting_value("m3", "2024-06-05T12:05:00Z",
                                     {{"voices", json::array({{{"label", "Speaker 1"}, {"link", "https://t.me/ana2"}}})}}));
        fs::create_directories(folder.support() / "Meetings" / "m4");
        // A record that does not parse must neither stop the walk over the other calls nor be
        // replaced.
        testkit::write_file(folder.support() / "Meetings" / "m4" / "meeting.json", "{not json");
        // The broken record is not listed, which gives three calls for four folders. A fatal check
        // in a helper returns from the helper alone, so the test that called it would still go on.
        ASSERT_EQ(vobi::list_meetings(folder.support()).size(), 3U);
    }
};

TEST_F(Forget, ThePersonLeavesMemoryCallsAndContexts) {
    write({person("P-ANA", "Ana López", 0, {"https://t.me/ana"}), person("P-BO", "Bo")});
    auto index = vobi::open_memory_index(folder.support(), vobi::default_call_titles());
    ASSERT_TRUE(index);
    // The index is filled and asked once before forgetting; without that, the empty history at the
    // end could come from an index that had never held her.
    ASSERT_TRUE(vobi::rebuild_memory_index(*index, 1.0));
    auto before = vobi::memory_index_person_history(*index, "P-ANA", "Ana", "Me");
    ASSERT_TRUE(before);
    ASSERT_EQ(before->calls.size(), 1U);
    auto done = forget_person_everywhere(folder.support(), "P-ANA", &*index, 2000.0);
    ASSERT_TRUE(done) << vobi::memory_index_error_text(done.error());

    const auto people = vobi::load_people(folder.support());
    ASSERT_EQ(people.size(), 1U);
    EXPECT_EQ(people[0].id, "P-BO");

    const json v = folder.read_meeting("m1")["voices"];
    // Comparing the whole object shows that person, name, reason and link are all gone, with the
    // label as the one key left.
    EXPECT_EQ(v[0], (json{{"label", "Speaker 1"}}));
    // The voice is Bo's by id, so it keeps its name even though that name is hers.
    EXPECT_EQ(v[1], (json{{"label", "Speaker 2"}, {"name", "Ana López"}, {"person", "P-BO"}}));
    // No id ties this voice to her, but its name folds to hers. As nobody else holds that name,
    // the name goes with the reason and the link.
    EXPECT_EQ(v[2], (json{{"label", "Speaker 3"}}));
    // The voice is already named Cy, so the guess and its reason are dropped while Cy's name and
    // link stay.
    EXPECT_EQ(v[3], (json{{"label", "Speaker 4"}, {"link", "https://t.me/cy"}, {"name", "Cy"}}));
    EXPECT_EQ(v[4], (json{{"label", "Speaker 5"}}));
    // The link taken from the first voice goes from every voice of the call.
    EXPECT_EQ(v[5], (json{{"label", "Speaker 6"}, {"name", "Dee"}}));
    EXPECT_EQ(v[6], (json{{"label", "Speaker 7"}, {"name", "Eve"}}));  // her own stored link
    const json m1 = folder.read_meeting("m1");
    EXPECT_EQ(m1["invitees"], (json{"Bo"}));
    EXPECT_EQ(m1["emails"], (json{{"Bo", "b@x.org"}}));
    // The event title was nothing but her name, so the key is removed and not left as an empty
    // text.
    EXPECT_FALSE(m1.contains("event"));
    ASSERT_EQ(m1["notes"]["names"].size(), 1U);
    EXPECT_EQ(m1["notes"]["names"][0]["name"], "Bo");
    // The title was her name, one link was under her name and the other was the "ana2" address;
    // with both links gone, "links" goes as well and Bo remains as a participant.
    EXPECT_EQ(folder.read_context("m1"), (json{{"participants", json::array({{{"name", "Bo"}}})}}));
    EXPECT_EQ(folder.read_context("m2"), json::object());  // an empty "links" goes too
    // Not the person's own link, and taken from no voice of that call: kept.
    EXPECT_EQ(folder.read_meeting("m3")["voices"][0]["link"], "https://t.me/ana2");
    EXPECT_EQ(folder.bytes("Meetings/m4/meeting.json"), "{not json");

    EXPECT_TRUE(vobi::is_name_forgotten(vobi::load_forgotten(folder.support()), "ana lopez"));
    auto history = vobi::memory_index_person_history(*index, "P-ANA", "Ana", "Me");
    ASSERT_TRUE(history);
    EXPECT_TRUE(history->calls.empty());
    // SQLite's write-ahead log can still hold pages with deleted rows. A length of zero means none
    // are left there, and file_size throws if the file is missing.
    EXPECT_EQ(fs::file_size(index->path().string() + "-wal"), 0U);
}

TEST_F(Forget, ASharedNameKeepsEveryNameButNotTheIdsOrLinks) {
    // Both names fold to the same text, so a name without an id may belong to the person who
    // stays.
    write({person("P-ANA", "Ana López", 0, {"https://t.me/ana"}), person("P-ANA2", "ana lopez")});
    ASSERT_TRUE(forget_person_everywhere(folder.support(), "P-ANA", nullptr, 2000.0));
    const json m1 = folder.read_meeting("m1");
    const json v = m1["voices"];
    // The id makes this voice hers beyond doubt, so its name goes even though the other person
    // shares it.
    EXPECT_EQ(v[0], (json{{"label", "Speaker 1"}}));
    EXPECT_EQ(v[2]["name"], "ANA LOPEZ");
    EXPECT_EQ(v[3]["suggestion"], "Ana Lopez");
    EXPECT_EQ(v[5]["why"], "Sounds like ANA lopez");
    // Links are not names: "ana2" was taken from the first voice and the next one is in her own
    // record, so both go in spite of the shared name.
    EXPECT_FALSE(v[5].contains("link"));
    EXPECT_FALSE(v[6].contains("link"));
    EXPECT_EQ(m1["invitees"], (json{"Ana Lopez", "Bo"}));
    EXPECT_EQ(m1["event"], "Ana López");
    // The link under Bo's name goes by its address. The one under her name is not known to be hers
    // and the name is shared, so it stays.
    EXPECT_EQ(folder.read_context("m1")["links"], (json{{"Ana López", "https://t.me/q"}}));
    // Marking the name as forgotten would also hit the other person who still bears it.
    EXPECT_FALSE(vobi::is_name_forgotten(vobi::load_forgotten(folder.support()), "ana lopez"));
}

TEST_F(Forget, WithoutAnIndexTheIndexFilesAreDeleted) {
    write({person("P-ANA", "Ana López")});
    { ASSERT_TRUE(vobi::open_memory_index(folder.support(), vobi::default_call_titles())); }
    // Written by hand so that this file surely exists; otherwise its absence below would prove
    // nothing. The index opened above was a temporary that ended with its own statement.
    testkit::write_file(vobi::memory_index_path(folder.support()).string() + "-shm", "");
    // With no open index there is nothing to delete rows from, so the files are removed from disk
    // instead.
    ASSERT_TRUE(forget_person_everywhere(folder.support(), "P-ANA", nullptr, 2000.0));
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(fs::exists(vobi::memory_index_path(folder.support()).string() + suffix)) << suffix;
    EXPECT_TRUE(vobi::is_name_forgotten(vobi::load_forgotten(folder.support()), "Ana López"));
}

TEST_F(Forget, AnUnknownIdChangesNoCall) {
    write({person("P-ANA", "Ana López")});
    const std::string m1 = folder.bytes("Meetings/m1/meeting.json");
    // Forgetting gives no bool: success means the work ended without error, not that somebody was
    // found.
    ASSERT_TRUE(forget_person_everywhere(folder.support(), "P-NOBODY", nullptr, 2000.0));
    EXPECT_EQ(folder.bytes("Meetings/m1/meeting.json"), m1);
    EXPECT_EQ(vobi::load_people(folder.support()).size(), 1U);
}

// A people.json that does not read is never saved over by any edit, and no
// call file is touched on its account.
TEST(PeopleEdits, ADamagedPeopleFileStaysByteForByte) {
    Folder folder;
    folder.meeting(meeting_value("m1", "2024-06-03T12:05:00Z",
                                 {{"voices", json::array({{{"label", "Speaker 1"}, {"person", "P-ANA"}, {"name", "Ana"}, {"link", "https://t.me/ana"}}})}}));
    // The first entry is complete and the text breaks off in the second. A reader that kept what
    // it could would find P-ANA, and the next save would lose the rest.
    const std::string damaged = R"([{"id":"P-ANA","name":"Ana","prints":[],"lastHeard":1},{"id":)";
    testkit::write_file(folder.support() / "people.json", damaged);
    const std::string m1 = folder.bytes("Meetings/m1/meeting.json");

    // The edits answer differently: forgetting returns an error, while renaming and removing a
    // link treat the person as not found and answer false.
    auto forgot = forget_person_everywhere(folder.support(), "P-ANA", nullptr, 1.0);
    EXPECT_FALSE(forgot);
    auto renamed = rename_person_everywhere(folder.support(), "P-ANA", "Bo", 1.0, nullptr);
    ASSERT_TRUE(renamed);
    EXPECT_FALSE(*renamed);
    auto removed = remove_person_link(folder.support(), "P-ANA", "https://t.me/ana");
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);

    EXPECT_EQ(folder.bytes("people.json"), damaged);
    EXPECT_EQ(folder.bytes("Meetings/m1/meeting.json"), m1);
    std::vector<std::string> names;
    // The listing shows that the edits left no other file behind, such as a forgotten list, an
    // index or a temporary file. It is sorted because directory order is not defined.
    for (const auto& entry : fs::directory_iterator(folder.support())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Meetings", "people.json"}));
}

TEST(ReprocessBackup, ReadingTheTwoForms) {
    struct Case {
        const char* text;
        bool ok;
        ReprocessBackup backup;
    };
    // A file's content is stored as a list of byte values, so [123,125] is the text "{}". The list
    // form goes by position, meeting, voices, cancelled, original, and the last two may be left
    // out; the object form goes by key and ignores keys it does not know. Values outside 0 to 255,
    // fractions, a list of one, repeated keys and text after the end are refused, but white space
    // at the end is not.
    const Case cases[] = {
        {"[[123,125],null]", true, {"{}", std::nullopt, false, std::nullopt}},
        {R"({"voices":[65],"cancelled":true,"other":1})", true, {std::nullopt, "A", true, std::nullopt}},
        {"[null,null,false,[66]] \n", true, {std::nullopt, std::nullopt, false, "B"}},
        {"[[256],null]", false, {}},
        {"[[-1],null]", false, {}},
        {"[[1.5],null]", false, {}},
        {"[null]", false, {}},
        {R"({"meeting":null,"meeting":null})", false, {}},
        {"{} x", false, {}},
        {"\"text\"", false, {}},
    };
    for (const Case& c : cases) {
        auto read = parse_backup_json(c.text);
        ASSERT_EQ(read.has_value(), c.ok) << c.text;
        // A refused text has no value to compare, and reading one from an empty result would be
        // undefined.
        if (c.ok) {
            EXPECT_EQ(*read, c.backup) << c.text;
        }
    }
    // Both forms can be read, but the object form is the one written, with all four keys even
    // where they are null.
    EXPECT_EQ(backup_json_text({std::nullopt, std::nullopt, true, std::nullopt}),
              R"({"meeting":null,"voices":null,"cancelled":true,"original":null})");
}

TEST(ReprocessBackup, ForgettingPutsTheBackedUpFilesBackFirst) {
    Folder folder;
    folder.people({person("P-ANA", "Ana")});
    // Her voice is in the saved record alone; the live one written next has no voices. If the
    // scrub ran before the files were put back, this voice would return with her name in it.
    const json saved = meeting_value("m1", "2024-06-03T12:05:00Z",
                                     {{"voices", json::array({{{"label", "Speaker 1"}, {"person", "P-ANA"}, {"name", "Ana"}}})}});
    const std::string saved_text = vobi::json::sorted_pretty_text(saved);
    folder.meeting(meeting_value("m1", "2024-06-03T12:05:00Z", {{"title", "reprocessed"}}));
    const fs::path dir = folder.support() / "Meetings" / "m1";
    testkit::write_file(dir / "voices.json", "{}");
    testkit::write_file(dir / "reprocess-voices.json", "{}");
    // The backup has no voices content, which stands for no such file: putting it back deletes the
    // voices.json written above.
    ReprocessBackup backup{saved_text, std::nullopt, false, "X"};
    testkit::write_file(dir / "before-reprocess.json", backup_json_text(backup));

    ASSERT_TRUE(forget_person_everywhere(folder.support(), "P-ANA", nullptr, 1.0));
    // The voice of the restored record was scrubbed; the backup is emptied.
    EXPECT_EQ(folder.read_meeting("m1")["voices"][0], (json{{"label", "Speaker 1"}}));
    EXPECT_FALSE(fs::exists(dir / "voices.json"));
    EXPECT_FALSE(fs::exists(dir / "reprocess-voices.json"));
    // What remains is a backup with all content gone and the cancelled mark set, so neither the
    // old record nor the "X" can bring her name back.
    const std::string cancelled = R"({"meeting":null,"voices":null,"cancelled":true,"original":null})";
    EXPECT_EQ(folder.bytes("Meetings/m1/before-reprocess.json"), cancelled);
    // A backup already in this state can be cancelled again: the call succeeds and the file stays
    // the same.
    ASSERT_TRUE(cancel_pending_reprocess(folder.support(), "m1"));
    EXPECT_EQ(folder.bytes("Meetings/m1/before-reprocess.json"), cancelled);
}

TEST(ReprocessBackup, ABackupOfAnotherMeetingIsRefusedAndChangesNothing) {
    Folder folder;
    folder.meeting(meeting_value("m1", "2024-06-03T12:05:00Z"));
    const fs::path dir = folder.support() / "Meetings" / "m1";
    // The saved record is valid in itself, but its id is m2 while it lies in the folder of m1.
    // Putting it back would replace one call with another.
    const std::string other = vobi::json::sorted_pretty_text(meeting_value("m2", "2024-06-03T12:05:00Z"));
    const std::string text = backup_json_text({other, std::nullopt, false, std::nullopt});
    testkit::write_file(dir / "before-reprocess.json", text);
    const std::string m1 = folder.bytes("Meetings/m1/meeting.json");
    auto cancelled = cancel_pending_reprocess(folder.support(), "m1");
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "Recording unavailable");
    // The id is checked before the first write, so both the record and the backup keep their
    // bytes.
    EXPECT_EQ(folder.bytes("Meetings/m1/meeting.json"), m1);
    EXPECT_EQ(folder.bytes("Meetings/m1/before-reprocess.json"), text);
}

// Two cancels of one meeting's reprocess at once, round after round: each
// file they write switches whole to its one right content, and no temporary
// file is left. A cancel may find the backup gone under it (the other one
// is between removing and writing it again) and says so; one always holds.
TEST(ReprocessBackup, TwoCancelsAtOnceNeverMixTheirFiles) {
    Folder folder;
    const fs::path dir = folder.support() / "Meetings" / "m1";
    // A long title makes the record large, which gives two writers more time to overlap and makes
    // a partly written file easy to tell.
    const std::string saved_text = vobi::json::sorted_pretty_text(
        meeting_value("m1", "2024-06-03T12:05:00Z", {{"title", std::string(20000, 'm')}}));
    std::string voices;
    // Numbered lines make each stretch of the text different, so a piece that is missing, doubled
    // or out of place changes the comparison. The loop stops once 60000 bytes are reached.
    for (int k = 0; voices.size() < 60000; ++k) voices += "voice " + std::to_string(k) + "\n";
    const std::string backup_text = backup_json_text({saved_text, voices, false, std::nullopt});
    const std::string cancelled = R"({"meeting":null,"voices":null,"cancelled":true,"original":null})";
    constexpr int rounds = 30;
    for (int round = 0; round < rounds; ++round) {
        // Each round writes all four files anew, because the round before has used up the backup
        // and removed the reprocess voices.
        folder.meeting(meeting_value("m1", "2024-06-03T12:05:00Z", {{"title", "reprocessed"}}));
        testkit::write_file(dir / "voices.json", "{}");
        testkit::write_file(dir / "reprocess-voices.json", "{}");
        testkit::write_file(dir / "before-reprocess.json", backup_text);
        // Both threads wait here until the second one arrives, so neither can finish before the
        // other has started.
        std::latch start(2);
        // Each thread writes its own element and the vector is not resized while they run, so no
        // lock is needed.
        std::vector<std::optional<vobi::Error>> failed(2);
        {
            // The jthreads join when this vector is destroyed at the end of the block, before
            // `failed` and the files are read.
            std::vector<std::jthread> cancels;
            for (std::size_t t = 0; t < 2; ++t) {
                // The index is captured by value: the loop goes on while the thread runs, and a
                // reference would follow it or outlive it.
                cancels.emplace_back([&, t] {
                    start.arrive_and_wait();
                    if (auto done = cancel_pending_reprocess(folder.support(), "m1"); !done) failed[t] = done.error();
                });
            }
        }
        EXPECT_FALSE(failed[0] && failed[1]) << "round " << round;
        for (const auto& f : failed) {
            if (f) {
                // Finding no backup is the one failure a cancel may report here; a different code
                // means it tripped over the other's files in another way.
                EXPECT_EQ(f->code, std::errc::no_such_file_or_directory) << f->message;
            }
        }
        // Compared whole, not printed: a mixed file shows as a difference.
        EXPECT_TRUE(folder.bytes("Meetings/m1/meeting.json") == saved_text) << "round " << round;
        EXPECT_TRUE(folder.bytes("Meetings/m1/voices.json") == voices) << "round " << round;
        EXPECT_EQ(folder.bytes("Meetings/m1/before-reprocess.json"), cancelled) << "round " << round;
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        // The exact set of names shows two things at once: the reprocess voices are gone, and no
        // extra file is left beside the three.
        EXPECT_EQ(names, (std::set<std::string>{"meeting.json", "voices.json", "before-reprocess.json"}))
            << "round " << round;
    }
}

}  // namespace
