// Briefs of upcoming events: which events are taken, who among the
// attendees the memory knows, their recent calls and open actions; and the
// command over a support folder with its settings, people and calls.
#include <gtest/gtest.h>

#include "people_fixture.hpp"
#include "views_fixture.hpp"
#include "vobi-window/briefs.hpp"
#include "vobi-window/state.hpp"

namespace {

using namespace people_fixture;
using vobi::Meeting;
using vobi::Person;
using namespace vobi::window;

constexpr double now = 1714555800;  // 1 May 2024, 09:30 UTC

// An event of half an hour, 1800 seconds. The tests find it again by its title.
CalendarEvent event(std::string title, std::int64_t start, std::vector<CalendarAttendee> attendees = {}) {
    return CalendarEvent{title, title, std::nullopt, std::move(attendees), start, start + 1800};
}

TEST(Briefs, EventsFromTenMinutesAgoToTheHorizon) {
    // The clock is a double while events start on whole seconds, so the offsets are built from a
    // whole number.
    const auto n = static_cast<std::int64_t>(now);
    // Pairs one second apart on each edge: 600 seconds ago and 3600 ahead are still taken, 601 and
    // 3601 are not.
    const std::vector<CalendarEvent> events = {event("too early", n - 601), event("began", n - 600),
                                               event("soon", n + 29), event("half", n + 30), event("edge", n + 3600),
                                               event("late", n + 3601)};
    // The fraction of the clock must be dropped. Were it kept, began would be 600.9 seconds old
    // and fall out, and half would be 29.1 seconds away and round to 0 minutes.
    const auto briefs = upcoming_calendar_briefs(events, {}, {}, now + 0.9, 3600);
    std::vector<std::pair<std::string, std::int64_t>> taken;
    // Minutes are rounded to the nearest, so 29 seconds is 0 and 30 seconds is 1.
    for (const UpcomingBrief& b : briefs) taken.emplace_back(b.title, b.minutes_until);
    EXPECT_EQ(taken, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"began", -10}, {"soon", 0}, {"half", 1}, {"edge", 60}}));
    // A clock that is not a number takes no event at all.
    EXPECT_TRUE(upcoming_calendar_briefs(events, {}, {}, std::nan(""), 3600).empty());
}

TEST(Briefs, NamesMatchAsWholeWords) {
    struct Case {
        const char* attendee;
        const char* person;
        bool match;
    };
    // Either name may be the longer one, but the shorter must appear in it as whole words in the
    // same order, whatever the case, accented letters included. So Al is not in Sally and Ruiz Ana
    // is not Ana Ruiz. A name without any word in it matches nobody, not even another empty one.
    const Case cases[] = {
        {"Ana", "Ana Ruiz", true},          {"ana ruiz", "Ana Ruiz", true},  {"Ana Ruiz (Acme)", "Ana Ruiz", true},
        {"Al", "Sally", false},             {"Sally", "Al", false},          {"Ana", "Anabel", false},
        {"", "Ana", false},                 {"Ana", "", false},              {"", "", false},
        {"ÉLODIE", "Élodie Martin", true},  {"Ruiz Ana", "Ana Ruiz", false}, {"  - ", "Ana", false},
    };
    for (const Case& c : cases) EXPECT_EQ(names_match(c.attendee, c.person), c.match) << c.attendee << " / " << c.person;
}

Person known(std::string id, std::string name) {
    Person p;
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
}

// Builds a call whose notes exist only if a title is given; actions passed without a title are
// dropped. With no notes, the event is the only name the call has.
Meeting call(std::string id, std::vector<vobi::Voice> voices, std::optional<std::string> title,
             std::vector<std::pair<std::string, bool>> actions = {}, std::optional<std::string> event = {}) {
    Meeting m = views_fixture::meeting({.id = std::move(id)});
    m.voices = std::move(voices);
    m.event = std::move(event);
    if (title) {
        // The notes are optional and have to be created before their title and actions are filled
        // in.
        m.notes.emplace();
        m.notes->title = *title;
        for (auto& [task, done] : actions) m.notes->actions.push_back(vobi::Action{.done = done, .task = task});
    }
    return m;
}

TEST(Briefs, KnownPeopleWithTheirCallsAndOpenActions) {
    // Two people share the name Ana Ruiz, so the order of this list decides which of them an
    // attendee becomes.
    const std::vector<Person> people = {known("P-SAL", "Sally Fox"), known("P-ANA", "Ana Ruiz"),
                                        known("P-ANA2", "Ana Ruiz"), known("P-NEW", "Nina New"),
                                        known("P-EMPTY", "")};
    // Ana is heard in three: in 5 and 3 by her id, and in 4 only by the name on the voice, in
    // lower case. Call 5 has no notes, so the title of her last call falls back to its event.
    const std::vector<Meeting> meetings = {
        // Newest first.
        call("5", {{.label = "S1", .person = "P-ANA"}}, std::nullopt, {}, "Invite text"),
        call("4", {{.label = "S1", .name = "ana ruiz"}}, "Roadmap",
             {{"Send deck", false}, {"Book room", true}, {"Send deck", false}}),
        call("3", {{.label = "S1", .person = "P-ANA"}, {.label = "S2", .person = "P-SAL"}}, "Kickoff",
             {{"a1", false}, {"a2", false}, {"a3", false}, {"a4", false}, {"a5", false}}),
        call("2", {{.label = "S1", .person = "P-OTHER"}}, "Elsewhere", {{"not ours", false}}),
    };
    // Two attendees lead to the same Ana, who must be listed once, and one has an address but no
    // name.
    const std::vector<CalendarEvent> events = {event("Planning", static_cast<std::int64_t>(now) + 600,
                                                     {{"Al", "al@x.org"},
                                                      {"Ana", "ana@x.org"},
                                                      {"Ana Ruiz", std::nullopt},
                                                      {"Nina New", std::nullopt},
                                                      {"", "blank@x.org"}})};
    const auto briefs = upcoming_calendar_briefs(events, people, meetings, now, 3600);
    // Stops here unless there is exactly one brief, as the checks below index it.
    ASSERT_EQ(briefs.size(), 1U);
    // Al is not Sally; both Anas are the first Ana Ruiz of the people; a
    // person never heard is listed with no calls; a nameless attendee is nobody.
    EXPECT_EQ(briefs[0].known_people,
              (std::vector<KnownPerson>{{"P-ANA", "Ana Ruiz", 3, "Invite text"}, {"P-NEW", "Nina New", 0, std::nullopt}}));
    // Taken from the calls of the people known, newest call first: Send deck appears once though
    // noted twice, Book room is done, and the list is full at five, so a5 is left out. The action
    // of call 2 belongs to someone not invited.
    EXPECT_EQ(briefs[0].open_actions, (std::vector<std::string>{"Send deck", "a1", "a2", "a3", "a4"}));
    // Every attendee stays in the brief, known or not.
    EXPECT_EQ(briefs[0].attendees.size(), 5U);
    EXPECT_EQ(briefs[0].minutes_until, 10);
}

class BriefsCommand : public views_fixture::StateInUtc {
protected:
    void SetUp() override {
        StateInUtc::SetUp();
        // A fixed clock keeps the minutes and the horizon in the expected texts the same on every
        // run.
        state.clock = std::make_shared<views_fixture::FixedClock>(now);
    }

    // Rewrites the whole settings file with this one key, so each call replaces the source set
    // before.
    void source(const std::string& value) const {
        testkit::write_file(folder.support() / "settings.json", json{{"calendarIcsUrl", value}}.dump());
    }
};

TEST_F(BriefsCommand, ReadsTheSourceOfTheSettings) {
    // The settings name no calendar yet, which gives an empty list and not an error.
    EXPECT_EQ(build_upcoming_briefs(state, std::nullopt).dump(), "[]");
    folder.people({person("P-ANA", "Ana Ruiz")});
    // 41 calls with Ana: only the 40 newest count.
    for (int k = 0; k <= 40; ++k) {
        char id[8];
        // Two digits keep the ids in number order when they are compared as text, m09 before m10.
        std::snprintf(id, sizeof id, "m%02d", k);
        // All the calls have the same start time, and m40 is still expected to come out as the
        // last one.
        folder.meeting(meeting_value(id, "2024-04-01T10:00:00Z",
                                     {{"voices", json::array({{{"label", "S1"}, {"person", "P-ANA"}}})},
                                      {"event", std::string("Call ") + id}}));
    }
    testkit::write_file(folder.support() / "cal.ics",
                        "BEGIN:VEVENT\nUID:u1\nSUMMARY:Review\nLOCATION:Room 1\nDTSTART:20240501T100000Z\n"
                        "DTEND:20240501T110000Z\nATTENDEE;CN=Ana:mailto:ana@x.org\nEND:VEVENT\n"
                        "BEGIN:VEVENT\nUID:u2\nSUMMARY:Later\nDTSTART:20240501T120000Z\nEND:VEVENT\n");
    // The blanks around the path must be trimmed, or no such file would be found.
    source(" " + (folder.support() / "cal.ics").string() + " ");
    // The review starts 1800 seconds after the clock, hence 30 minutes. Later is 150 minutes away,
    // outside the hour used when no horizon is given.
    EXPECT_EQ(build_upcoming_briefs(state, std::nullopt).dump(),
              R"([{"title":"Review","starts_at":1714557600,"ends_at":1714561200,"minutes_until":30,)"
              R"("location":"Room 1","attendees":[{"name":"Ana","email":"ana@x.org"}],)"
              R"("known_people":[{"id":"P-ANA","name":"Ana Ruiz","recent_calls":40,"last_call_title":"Call m40"}],)"
              R"("open_actions":[]}])");
    // The horizon is held to 5 minutes ... 24 hours.
    EXPECT_EQ(build_upcoming_briefs(state, 2).size(), 0U);
    // 180 minutes reach the second event as well, which has no end in the file and is taken all
    // the same.
    EXPECT_EQ(build_upcoming_briefs(state, 180).size(), 2U);
    // Minutes go in and seconds come out: 2 is raised to 5, or 300 seconds, and 5000 is lowered to
    // 1440, or 86400 seconds. None given means an hour.
    EXPECT_EQ(brief_horizon_seconds(2), 300);
    EXPECT_EQ(brief_horizon_seconds(5000), 86400);
    EXPECT_EQ(brief_horizon_seconds(std::nullopt), 3600);

    // A scheme in capitals is a file path that does not exist.
    source("HTTPS://cal.example/feed.ics");
    EXPECT_EQ(build_upcoming_briefs(state, 180).dump(), "[]");
    source("");
    EXPECT_EQ(build_upcoming_briefs(state, 180).dump(), "[]");
}

}  // namespace
