// The People list and the person page as exact JSON, on fixture support
// folders with a real meeting index.
#include "vobi-window/people_views.hpp"

#include <ctime>

#include <limits>

#include <gtest/gtest.h>
#include <vobi-core/records/prefs.hpp>

#include "../src/people_views_detail.hpp"
#include "people_fixture.hpp"
#include "views_fixture.hpp"
#include "vobi-window/state.hpp"

namespace {

using namespace vobi::window;
using namespace people_fixture;
using vobi::Person;

// Unlike the links that person() makes, these can carry a sighting time, which the page tests need
// for the order of links and their "Seen" lines.
vobi::Link link(std::string url, std::optional<double> seen) {
    vobi::Link l = vobi::make_link(url, std::nullopt, 0.0);
    l.seen = seen;
    return l;
}

// Labels count up from 1 in the order given, so voices({"A", "B"}) gives Speaker 1 to A and
// Speaker 2 to B. Repeating an id makes two voices of one person.
json voices(std::initializer_list<const char*> people) {
    json list = json::array();
    int n = 0;
    for (const char* p : people) list.push_back({{"label", "Speaker " + std::to_string(++n)}, {"person", p}});
    return list;
}

// Notes with a title and empty lists, enough for a call to have a title of its own and something
// to send.
json notes(std::string title) {
    return {{"title", std::move(title)}, {"summary", json::array()}, {"decisions", json::array()},
            {"actions", json::array()},  {"sections", json::array()}};
}

// A meeting.json read for its voices' owners only.
TEST(PeopleReaders, VoiceOwners) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> owners;
        const char* error = "";
    };
    // A missing or null list means no owners, and voices without a person are skipped. A voice may
    // also be a list whose first element is the person, so ["B"] gives B, but a bare text or an
    // empty list fails the whole read. Messages are compared to the letter with their position: in
    // the row with the number, the 5 is the 22nd character.
    const Case cases[] = {
        {R"({"id":"m1"})", std::vector<std::string>{}},
        {R"({"voices":null})", std::vector<std::string>{}},
        {R"({"voices":[{"label":"Speaker 1","person":"A","name":"Ana"},{"label":"Speaker 2"},{"person":null}]})",
         std::vector<std::string>{"A"}},
        {R"({"voices":[["B"],[null],{"person":"C"}]})", std::vector<std::string>{"B", "C"}},
        {R"({"voices":["A"]})", std::nullopt,
         "invalid type: string \"A\", expected struct VoiceOf at line 1 column 12"},
        {R"({"voices":[[]]})", std::nullopt,
         "invalid length 0, expected struct VoiceOf with 1 element at line 1 column 12"},
        {R"({"voices":[{"person":"A","person":"B"}]})", std::nullopt, "duplicate field `person` at line 1 column 35"},
        {R"({"voices":[{"person":5}]})", std::nullopt,
         "invalid type: integer `5`, expected a string at line 1 column 22"},
        {R"({"voices":{"person":"A"}})", std::nullopt, "invalid type: map, expected a sequence at line 1 column 11"},
        {R"("m1")", std::nullopt, "invalid type: string \"m1\", expected struct Voices at line 1 column 1"},
    };
    for (const Case& c : cases) {
        auto got = vobi::window::detail::read_voice_owners(c.text);
        // The optional says which result a row expects. An empty list is still a success, so it
        // must not be confused with no value.
        if (c.owners) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().message;
            EXPECT_EQ(*got, *c.owners) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().message, c.error) << c.text;
        }
    }
}

// A meeting.json read for its invitation addresses only: one record, so an
// address that is not a text fails it whole.
TEST(PeopleReaders, Invitations) {
    using Emails = std::map<std::string, std::string>;
    struct Case {
        const char* text;
        std::optional<Emails> emails;
        const char* error = "";
    };
    // Other fields are not looked at, so "voices":5 does no harm beside good addresses. In the
    // failing row Ana's address is fine, yet the 7 at column 33 leaves no addresses at all. An
    // empty list in place of the record reads as no addresses, while a text fails.
    const Case cases[] = {
        {R"({"id":"m1"})", Emails{}},
        {R"({"emails":null})", Emails{}},
        {R"({"emails":{"Bo":"b@x.org","Ana":"a@x.org"},"voices":5})", Emails{{"Ana", "a@x.org"}, {"Bo", "b@x.org"}}},
        {R"({"emails":{"Ana":"a@x.org","Bo":7}})", std::nullopt,
         "invalid type: integer `7`, expected a string at line 1 column 33"},
        {R"({"emails":["a@x.org"]})", std::nullopt, "invalid type: sequence, expected a map at line 1 column 11"},
        {R"([])", Emails{}},
        {R"("m1")", std::nullopt, "invalid type: string \"m1\", expected struct Invitations at line 1 column 1"},
    };
    for (const Case& c : cases) {
        auto got = vobi::window::detail::read_invitations(c.text);
        if (c.emails) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().message;
            EXPECT_EQ(*got, *c.emails) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().message, c.error) << c.text;
        }
    }
}

// The base class brings the support folder and the window state; the helpers here change the
// settings or the index under them and build the view from the same state.
class PeopleViews : public views_fixture::StateInUtc {
protected:
    // The setting lies in a file, so tests call this before they build a view.
    void memory_off() const { testkit::write_file(folder.support() / "settings.json", R"({"memory": false})"); }

    // Rows go straight into the index by SQL, so a test can have promises between people without
    // notes that would yield them.
    void index_rows(std::string_view sql) {
        auto index = memory_index_ready(state);
        // Two checks in one: getting the index may fail, and it may succeed with no index to use.
        // The rows need both to hold.
        ASSERT_TRUE(index && *index);
        auto ok = (*index)->with_connection([&](kit::sql::Database& db) { return db.exec(sql); });
        ASSERT_TRUE(ok) << ok.error().message;
    }

    std::string people_json() {
        auto view = build_people_view(state);
        // A fatal check is not possible in a function that returns a value, so this one records
        // the failure and the empty text then fails the caller's comparison. The error is read
        // just when the check fails.
        EXPECT_TRUE(view) << view.error();
        return view ? view->dump() : std::string();
    }
};

TEST_F(PeopleViews, WithMemoryOffEveryoneIsOrderedByWhenLastHeard) {
    memory_off();
    // Bo was heard last and comes first; Ana and Cy are equal at 10 and follow in the order of
    // their names.
    folder.people({person("A", "Ana", 10), person("B", "Bo", 30), person("C", "Cy", 10)});
    folder.meeting(meeting_value("m1", "2024-06-03T14:05:00Z", {{"voices", voices({"A"})}}));
    // Ana has a voice in m1, yet her row says there is no call together: calls are counted with
    // the index, which is off. The whole text is compared, so the order of the keys counts too.
    EXPECT_EQ(people_json(),
              R"({"empty":"Name a voice in your notes, and Vobi knows it next time.","pick":"Pick someone","rows":[)"
              R"({"id":"B","name":"Bo","calls":null,"line":"No call together yet","last_call":null},)"
              R"({"id":"A","name":"Ana","calls":null,"line":"No call together yet","last_call":null},)"
              R"({"id":"C","name":"Cy","calls":null,"line":"No call together yet","last_call":null}],"hour12":true})");
    // Building the view with memory off must not create the index folder as a side effect.
    EXPECT_FALSE(fs::exists(folder.support() / "memory"));
}

TEST_F(PeopleViews, CallsTogetherAndLeftOutCallsOnOneScale) {
    // The times are in seconds, as are the starts of calls. Dee's 2e9 lies after each call here,
    // so she comes first without one. Ana was last heard at 1 but her last call is from June 2024,
    // which puts her above Bo and Cy at 5.
    folder.people({person("A", "Ana", 1), person("B", "Bo", 5), person("C", "Cy", 5), person("D", "Dee", 2e9)});
    folder.meeting(meeting_value("m1", "2024-06-01T10:00:00Z", {{"voices", voices({"A"})}}));
    folder.meeting(meeting_value("m2", "2024-06-02T10:00:00Z", {{"voices", voices({"A"})}}));
    // The second voice belongs to an id that is not in people.json. It gets no row and does not
    // disturb Ana's count.
    folder.meeting(meeting_value("m3", "2024-06-03T14:05:00Z", {{"voices", voices({"A", "Z"})}}));
    // Bo has two voices in this call and it still counts once, which gives him 1. Cy is in this
    // one and the three after it, which gives 4.
    folder.meeting(meeting_value("m4", "2024-06-04T10:00:00Z", {{"voices", voices({"A", "B", "B", "C"})}, {"leftOut", true}}));
    folder.meeting(meeting_value("m5", "2024-06-05T10:00:00Z", {{"voices", voices({"A", "C"})}, {"leftOut", true}}));
    folder.meeting(meeting_value("m6", "2024-06-06T10:00:00Z", {{"voices", voices({"C"})}, {"leftOut", true}}));
    folder.meeting(meeting_value("m7", "2024-06-07T10:00:00Z", {{"voices", voices({"C"})}, {"leftOut", true}}));
    // Ana's count is 3, from m1 to m3: her two left-out calls are neither counted nor mentioned,
    // since she has a call to show. The narrow no-break space before PM is a string of its own
    // because a raw string would keep the escape as typed.
    EXPECT_EQ(people_json(),
              R"({"empty":"Name a voice in your notes, and Vobi knows it next time.","pick":"Pick someone","rows":[)"
              R"({"id":"D","name":"Dee","calls":null,"line":"No call together yet","last_call":null},)"
              R"({"id":"A","name":"Ana","calls":"3","line":"Last call Mon, Jun 3 at 2:05)"
              "\u202f"
              R"(PM","last_call":"m3"},)"
              R"({"id":"B","name":"Bo","calls":null,"line":"1 call with them is left out of memory","last_call":null},)"
              R"({"id":"C","name":"Cy","calls":null,"line":"4 calls with them are left out of memory","last_call":null}],"hour12":true})");
    // The same state is used again, so the view has to read the clock setting each time it is
    // built.
    state.hour24 = true;
    EXPECT_NE(people_json().find(R"("line":"Last call Mon, Jun 3 at 14:05")"), std::string::npos);
}

TEST_F(PeopleViews, AnUnreadablePeopleFileIsAnEmptyListAndStaysAsItWas) {
    // The text stops after a key, so not even one person can be read from it.
    testkit::write_file(folder.support() / "people.json", "[{\"id\":");
    EXPECT_EQ(people_json(),
              R"({"empty":"Name a voice in your notes, and Vobi knows it next time.","pick":"Pick someone",)"
              R"("rows":[],"hour12":true})");
    EXPECT_EQ(folder.bytes("people.json"), "[{\"id\":");
}

class PersonPage : public PeopleViews {
protected:
    void SetUp() override {
        // The base sets up the state first; what follows writes into its folder.
        PeopleViews::SetUp();
        Person ana = person("A", "Ana", 1);
        // The links are stored out of order on purpose: one without a sighting, then June 2, June
        // 1 and June 4. The last is the newest but belongs to neither an email, WhatsApp nor
        // Telegram, and the page does not show it.
        ana.links = {link("https://t.me/ana", std::nullopt), link("mailto:Ana@X.org", 1717322400.0),
                     link("https://wa.me/49123", 1717236000.0), link("https://example.com/ana", 1717500000.0)};
        // A single print is enough for the page to say that the voice is known.
        ana.prints = {vobi::VoicePrint{0.5F, 0.5F}};
        folder.people({ana, person("B", "Bo", 5)});
        folder.meeting(meeting_value("m1", "2024-06-01T10:00:00Z", {{"voices", voices({"A"})}}));
        // The key "ana" is her name in another case, so the address counts as hers. It is not
        // among her stored links and becomes a row of its own.
        folder.meeting(meeting_value("m2", "2024-06-02T10:00:00Z",
                                     {{"voices", voices({"A"})}, {"emails", {{"ana", "ana@work.org"}, {"Bo", "b@x.org"}}}}));
        // The address is her stored one in lower case, so it must not appear twice. The event and
        // the notes have different titles, and the page uses the one from the notes.
        folder.meeting(meeting_value("m3", "2024-06-03T14:05:00Z",
                                     {{"voices", voices({"A"})},
                                      {"event", "Budget review"},
                                      {"notes", notes("Budget")},
                                      {"emails", {{"Ana", "ana@x.org"}}}}));
        // A left-out call adds to the line about such calls but not to the list or the count of
        // three.
        folder.meeting(meeting_value("m4", "2024-06-04T10:00:00Z", {{"voices", voices({"A"})}, {"leftOut", true}}));
    }
};

TEST_F(PersonPage, LinksCallsAndItemsAsThePageShowsThem) {
    // Seven open promises are hers, more than the page lists: five are shown, from the newest call
    // to the oldest, and the rest become "And 2 more". The last row belongs to the user, and its
    // [me] has to come out as "Me".
    index_rows("INSERT INTO items(id, meeting, kind, owner_person, text, done) VALUES"
               " ('t1', 'm3', 'action', 'A', 'one', 0), ('t2', 'm3', 'action', 'A', 'two', 0),"
               " ('t3', 'm2', 'action', 'A', 'three', 0), ('t4', 'm2', 'action', 'A', 'four', 0),"
               " ('t5', 'm1', 'action', 'A', 'five', 0), ('t6', 'm1', 'action', 'A', 'six', 0),"
               " ('t7', 'm1', 'action', 'A', 'seven', 0), ('y1', 'm3', 'action', 'me', 'send [me] the plan', 0);");
    // No call is named here, so the notes to send are those of the newest call that has some, m3,
    // and send_at is its start.
    auto page = build_person_page(state, "A", std::nullopt);
    ASSERT_TRUE(page) << page.error();
    const std::string n = "\u202f";
    // Links seen in calls come first, newest sighting first, then the one without a sighting, then
    // the address from an invitation. Sending is offered for the two chat links and not for email.
    // Calls without notes are titled by their app, as in "Call on Talk".
    EXPECT_EQ(page->dump(),
              R"({"id":"A","name":"Ana","voice_known":true,"voice":"Vobi knows their voice","agents_out":null,"links":[)"
              R"({"kind":"email","label":"Email","handle":"Ana@X.org","url":"mailto:Ana@X.org","seen":"Seen in a call on Jun 2",)"
              R"("copy":"Ana@X.org","remove_title":"Remove Ana@X.org?","remove_message":"Vobi forgets this link for Ana, in every call.","send":null},)"
              R"({"kind":"whatsapp","label":"WhatsApp","handle":"+49123","url":"https://wa.me/49123","seen":"Seen in a WhatsApp call on Jun 1",)"
              R"("copy":"https://wa.me/49123","remove_title":"Remove +49123?","remove_message":"Vobi forgets this link for Ana, in every call.","send":"Send notes"},)"
              R"({"kind":"telegram","label":"Telegram","handle":"@ana","url":"https://t.me/ana","seen":"Seen in a Telegram call",)"
              R"("copy":"https://t.me/ana","remove_title":"Remove @ana?","remove_message":"Vobi forgets this link for Ana, in every call.","send":"Send notes"},)"
              R"({"kind":"email","label":"Email","handle":"ana@work.org","url":"mailto:ana@work.org","seen":"In a calendar invitation on Jun 2",)"
              R"("copy":"ana@work.org","remove_title":"Remove ana@work.org?","remove_message":"Vobi forgets this link for Ana, in every call.","send":null}],)"
              R"("no_links":null,"together":{"lines":["3 calls, the last on Jun 3","And 1 left out of memory"],"calls":[)"
              R"({"id":"m3","title":"Budget","day":"Mon, Jun 3 at 2:05)" + n + R"(PM"},)"
              R"({"id":"m2","title":"Call on Talk","day":"Sun, Jun 2 at 10:00)" + n + R"(AM"},)"
              R"({"id":"m1","title":"Call on Talk","day":"Sat, Jun 1 at 10:00)" + n + R"(AM"}],)"
              R"("theirs":{"title":"They said they would","steps":[)"
              R"({"text":"one","call":"m3","from":"Budget · Jun 3"},{"text":"two","call":"m3","from":"Budget · Jun 3"},)"
              R"({"text":"three","call":"m2","from":"Call on Talk · Jun 2"},{"text":"four","call":"m2","from":"Call on Talk · Jun 2"},)"
              R"({"text":"five","call":"m1","from":"Call on Talk · Jun 1"}],"more":"And 2 more"},)"
              R"("yours":{"title":"You said you would","steps":[{"text":"send Me the plan","call":"m3","from":"Budget · Jun 3"}],"more":null}},)"
              R"("actions":{"rename":"Rename…","rename_title":"Rename Ana","name":"Name","save":"Save","every_call":"In every call with them.",)"
              R"("agents":null,"forget":"Forget…","forget_title":"Forget Ana?","forget_message":"Their voice and name leave Vobi. )"
              R"(Their words stay in the transcripts of past calls: delete those calls to remove them.","forget_button":"Forget"},)"
              R"("send_help":"The notes of Budget, ready in the chat","send_at":1717423500,)"
              R"("words":{"links":"Links","together":"Together","to_do":"To do","open":"Open","copy":"Copy","close":"Close",)"
              R"("more":"More","cancel":"Cancel","remove_link":"Remove link…","remove":"Remove link"},"hour12":true})");
}

TEST_F(PersonPage, WithMemoryOffThereIsNoTogetherAndOnlyTheCallItCameFrom) {
    memory_off();
    auto page = build_person_page(state, "A", std::nullopt);
    ASSERT_TRUE(page) << page.error();
    EXPECT_TRUE((*page)["together"].is_null());
    // Without memory the page does not look for a last call with notes, so there is nothing to
    // send until a call is named.
    EXPECT_TRUE((*page)["send_help"].is_null());
    // The three left are the stored links the page can show; the address from m2 is found through
    // her calls and is missing.
    EXPECT_EQ((*page)["links"].size(), 3U);  // no invitation addresses
    // Naming the call brings its notes back, since they are read for that call and not looked up
    // through memory.
    auto from = build_person_page(state, "A", "m3");
    ASSERT_TRUE(from);
    EXPECT_EQ((*from)["send_help"], "The notes of Budget, ready in the chat");
    EXPECT_EQ((*from)["send_at"], 1717423500);
    auto processing = build_person_page(state, "A", "m1");  // no notes: nothing to send
    ASSERT_TRUE(processing);
    EXPECT_TRUE((*processing)["send_help"].is_null());
    // With no notes in the call, the link has no send button either, not just no help text.
    EXPECT_TRUE((*processing)["links"][1]["send"].is_null());
}

TEST_F(PersonPage, NamesSharedByTwoPeopleBringNoInvitationAddresses) {
    Person ana = person("A", "Ana", 1);
    // This replaces the people of the setup, links included. The two names differ in case alone,
    // so the addresses filed under "ana" and "Ana" could belong to either.
    folder.people({ana, person("A2", "ANA", 1)});
    auto page = build_person_page(state, "A", std::nullopt);
    ASSERT_TRUE(page) << page.error();
    EXPECT_TRUE((*page)["links"].empty());
    // The hint is set because the list is empty; on a page with links the same key is null.
    EXPECT_EQ((*page)["no_links"],
              "No link yet. Vobi keeps the profile a call app shows, and the address of a calendar invitation.");
    // An id that is not found is no error: the result holds JSON null, which a caller must tell
    // apart from a page.
    auto nobody = build_person_page(state, "X", std::nullopt);
    ASSERT_TRUE(nobody);
    EXPECT_TRUE(nobody->is_null());
}

}  // namespace

namespace {

// The People views write their dates in the window's language, as the calls
// list does: 3 June 2024 at 14:05 UTC.
TEST_F(PeopleViews, DatesFollowTheWindowLanguage) {
    // Each row gives one moment in both forms, with the time and without it.
    struct Case {
        std::string_view language;
        bool hour24;
        std::string_view date_time;
        std::string_view date;
    };
    // The moment is 14:05 UTC, so the 12-hour rows have to show 2:05 with their own day-half mark:
    // after the time in English, before it in Japanese. The two English rows share one short date,
    // since the clock setting has no part in it.
    const Case cases[] = {
        {"en", false, "Mon, Jun 3 at 2:05\u202fPM", "Jun 3"},
        {"en", true, "Mon, Jun 3 at 14:05", "Jun 3"},
        {"de", true, "Mo. 3. Juni, 14:05", "3. Juni"},
        {"ja", false, "6月3日(月) 午後2:05", "6月3日"},
    };
    for (const Case& c : cases) {
        const PeopleDates dates = people_dates(c.language, c.hour24);
        EXPECT_EQ(dates.date_time(1717423500), c.date_time) << c.language;
        EXPECT_EQ(dates.date(1717423500), c.date) << c.language;
        // A time that is not a number gives an empty text, so a damaged record shows no date
        // instead of a false one.
        EXPECT_EQ(dates.date_time(std::numeric_limits<double>::quiet_NaN()), "") << c.language;
    }
}

}  // namespace
