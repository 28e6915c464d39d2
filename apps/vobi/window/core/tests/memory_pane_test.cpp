// The Memory tab: its pane byte for byte, the pause control's readings, the
// end of a pause "until tomorrow" across clock changes, and every edit on a
// real support folder.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fmt/format.h>

#include <vobi-core/agents/grants.hpp>
#include <vobi-core/memory/call_naming.hpp>
#include <vobi-core/memory/memory_index.hpp>
#include <vobi-core/memory/memory_names.hpp>
#include <vobi-core/memory/memory_people.hpp>
#include <vobi-core/memory/person_history.hpp>
#include <vobi-core/records/json_write.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/time_text.hpp>

#include "synced_devices.hpp"
#include "views_fixture.hpp"
#include "vobi-window/memory_pane.hpp"
#include "vobi-window/pause_times.hpp"
#include "vobi-window/people_views.hpp"
#include "vobi-window/state.hpp"
#include "vobi-window/view_records.hpp"

namespace fs = std::filesystem;
using namespace vobi;
using namespace vobi::window;

namespace {

// Tuesday 5 March 2024, 15:07 UTC.
constexpr double now = 1709651220;

using namespace views_fixture;

// Runs with the process's time zone set to `zone`, then restores it.
struct Zone {
    // Optional so that the destructor can end it early: a plain member would outlive the
    // destructor's body, and the last tzset would read the temporary zone again.
    std::optional<testkit::ScopedEnv> env{std::in_place};
    explicit Zone(const char* zone) {
        env->set("TZ", zone);
        // Changing TZ alone may leave the C library on the zone it has already loaded; tzset makes
        // it read the variable again.
        tzset();
    }
    ~Zone() {
        // The old TZ has to be back before tzset runs. In the other order the rest of the process
        // would keep this test's zone.
        env.reset();
        tzset();
    }
};

// Compares serialized text, so a changed key order, a missing field or an altered word fails, not
// just a wrong value. The 0 is the number of known people and gives "people":false; the final true
// asks for a 24-hour clock and comes out inverted as "hour12":false.
TEST(MemoryPane, DefaultsInFull) {
    const Zone utc("UTC");
    EXPECT_EQ(
        text_of(memory_pane_view(english(), Prefs{}, 0, now, true)),
        R"({"lang":"en","remember":{"title":"Remember across calls","text":"Search your calls, who you met and what )"
        R"(is still to do, and a brief before a meeting with people Vobi knows. From your notes, on this PC."},)"
        R"("on":true,"pause_title":"Pause","pause":{"kind":"menu","title":"Pause","choices":[{"id":"hour",)"
        R"("title":"For an hour"},{"id":"tomorrow","title":"Until tomorrow"},{"id":"resume","title":"Until I )"
        R"(resume"}]},"memory":"Memory","rebuild":"Rebuild","forget":"Forget everything…","confirm":{"title":)"
        R"("Forget everything Vobi remembers?","message":"The index of your calls goes, and memory turns off. The )"
        R"(notes stay.","button":"Forget everything","cancel":"Cancel"},"footer":"Calls taken while paused stay )"
        R"(out of memory. Leave one call out from its notes; delete a call to forget it. Copies in old backups stay )"
        R"(until those backups go.","voices":{"title":"Voices Vobi knows","text":"Name a voice in your notes, and )"
        R"(Vobi knows it next time.","show":"Show people…","people":false},"calendar_ics":{"title":"Calendar",)"
        R"j("hint":"Your calendar (if you like)","brief_title":"Brief","value":""},"hour12":false})j");
}

// Memory that is off outranks a stored pause: the end lies an hour ahead, yet the pause control is
// null, as is Rebuild. Forgetting stays on offer, since an index and people can remain after
// memory is turned off. With one person known, the voices hint gives way to null and "people"
// turns true.
TEST(MemoryPane, OffPeopleAndCalendar) {
    Prefs off;
    off.memory = false;
    off.memory_paused_until = now + 3600;
    off.calendar_ics_url = "https://example.invalid/cal.ics";
    const auto pane = memory_pane_view(english(), off, 1, now, false);
    EXPECT_EQ(pane["on"], false);
    EXPECT_EQ(pane["pause"], nullptr);
    EXPECT_EQ(pane["rebuild"], nullptr);
    EXPECT_EQ(pane["forget"], "Forget everything…");
    EXPECT_EQ(pane["confirm"]["button"], "Forget everything");
    EXPECT_EQ(text_of(pane["voices"]), R"({"title":"Voices Vobi knows","text":null,"show":"Show people…","people":true})");
    EXPECT_EQ(pane["calendar_ics"]["value"], "https://example.invalid/cal.ics");
    EXPECT_EQ(pane["hour12"], true);
}

// The pause control has two shapes, the menu of choices and the paused reading, and this table
// walks the edges where one turns into the other and where a date turns into words.
TEST(PauseControl, ReadsTheStoredEnd) {
    const Zone utc("UTC");
    struct Case {
        // No value means that no pause is stored, which must read the same as a pause that has run
        // out.
        std::optional<double> until;
        bool hour24;
        std::string json;
    };
    const std::string menu =
        R"({"kind":"menu","title":"Pause","choices":[{"id":"hour","title":"For an hour"},{"id":"tomorrow",)"
        R"("title":"Until tomorrow"},{"id":"resume","title":"Until I resume"}]})";
    const std::string resumes = R"({"kind":"paused","until":{"kind":"text","text":"Until you resume"},"resume":"Resume"})";
    // The end itself no longer counts as paused, so both now - 1 and now give the menu. An end is
    // shown as a date up to and including 315360000 seconds ahead, which is 3650 days: from 5
    // March 2024, across the leap days of 2028 and 2032, that is 3 March 2034. One second more
    // reads "Until you resume", as does the stored value for an open pause. The narrow no-break
    // space before PM sits in an ordinary literal because raw strings don't process escapes.
    const Case cases[] = {
        {std::nullopt, false, menu},
        {now - 1, false, menu},
        {now, false, menu},
        {now + 3600, false,
         R"({"kind":"paused","until":{"kind":"text","text":"Until Tue, Mar 5 at 4:07)" "\u202f"
         R"(PM"},"resume":"Resume"})"},
        {now + 3600, true, R"({"kind":"paused","until":{"kind":"text","text":"Until Tue, Mar 5 at 16:07"},"resume":"Resume"})"},
        {now + 315360000, true,
         R"({"kind":"paused","until":{"kind":"text","text":"Until Fri, Mar 3 at 15:07"},"resume":"Resume"})"},
        {now + 315360001, true, resumes},
        {pause_until_resumed, true, resumes},
        {64092211199.0, true, resumes},
    };
    for (const Case& c : cases) {
        // A failure prints the stored end, or -1 for the cases without one.
        EXPECT_EQ(text_of(pause_menu(english(), c.until, now, c.hour24)), c.json) << c.until.value_or(-1);
    }
}

// A chunk carries the words on both sides of the placeholder, and the raw time with a style, so
// the date isn't formatted yet. Text without a placeholder goes into "before" whole, and the time
// is still passed along.
TEST(PauseControl, DayChunksCutTheTranslationAtItsPlaceholder) {
    EXPECT_EQ(text_of(day_chunk(english(), "Since %@", now, "yMMMd")),
              R"({"kind":"day","before":"Since ","after":"","at":1709651220.0,"style":"yMMMd"})");
    EXPECT_EQ(text_of(day_chunk(english(), "Nothing to fill", now, "EEE")),
              R"({"kind":"day","before":"Nothing to fill","after":"","at":1709651220.0,"style":"EEE"})");
    // JSON has no infinity. The null is already in the value that day_chunk returns, not something
    // that appears when it is serialized.
    EXPECT_EQ(day_chunk(english(), "Since %@", std::numeric_limits<double>::infinity(), "EEE")["at"], nullptr);
    const auto german = kit::words::load_words(kit::words::kProductSet, "de");
    const auto chunk = day_chunk(german, "Last read %@", now, "EEE");
    // A translation may put the date first or last, so the test accepts words on either side and
    // fails only if both are empty.
    EXPECT_FALSE(chunk["before"].get<std::string>().empty() && chunk["after"].get<std::string>().empty());
}

// "Until tomorrow" ends at the next local midnight, whatever the clock does
// in between; a midnight the clock skips gives 01:00 of that day, and a
// midnight that comes twice the first one. The zones are POSIX rules, so
// nothing depends on the machine's time-zone files.
TEST(PauseTimes, TomorrowIsTheNextLocalMidnightAcrossClockChanges) {
    // The member now is the moment under test and differs from the file's constant of the same
    // name, which only the first row uses.
    struct Case {
        const char* zone;
        double now;
        double end;
        const char* what;
    };
    // POSIX offsets count westward, so CET-1 is an hour ahead of UTC and <-04>4 is four hours
    // behind. Each M part gives month, week and weekday of a change, with week 5 meaning the last
    // one; the hour after the slash is local time before the change, 02:00 if left out.
    constexpr const char* europe = "CET-1CEST,M3.5.0,M10.5.0/3";
    constexpr const char* midnight_skipped = "<-04>4<-03>,M9.1.0/0,M4.1.0/0";
    constexpr const char* midnight_twice = "AST4ADT,M3.2.0/0,M11.1.0/1";
    // Adding 24 hours to the last midnight would miss several rows. On the 23-hour day, 1711840200
    // is 00:10 and the next midnight comes 82200 seconds later, not 85800. In the repeated hour,
    // 1712457000 is the first 23:30, so midnight is 5400 seconds away instead of 1800. In the last
    // row the clock goes from 01:00 back to 00:00, so midnight falls at both 1730602800 and
    // 1730606400, and the earlier one counts.
    const Case cases[] = {
        {"UTC", now, 1709683200, "an ordinary day"},
        {europe, 1711837800, 1711839600, "23:30 before a 23-hour day: the coming midnight, 30 minutes on"},
        {europe, 1711840200, 1711922400, "00:10 of the 23-hour day: the next midnight, 22 h 50 min on"},
        {midnight_skipped, 1725161400, 1725163200, "the coming midnight does not exist: 01:00 of the new day"},
        {midnight_skipped, 1712457000, 1712462400, "23:30 of an hour that comes twice: midnight after the repeat"},
        {midnight_twice, 1730588400, 1730602800, "midnight comes twice: the first"},
    };
    for (const Case& c : cases) {
        // Made anew in each round, so one row's rules are gone before the next row's are set.
        const Zone zone(c.zone);
        EXPECT_EQ(start_of_next_local_day(c.now), c.end) << c.what;
        // The menu's choice has to agree with the helper in every zone, or the stored end would
        // differ from the midnight computed here.
        EXPECT_EQ(pause_end(PauseChoice::tomorrow, c.now), c.end) << c.what;
    }
    EXPECT_EQ(pause_end(PauseChoice::hour, now), now + 3600);
    // An open pause is stored as a fixed, very distant time instead of a flag, so the same
    // comparison with the present covers both kinds of pause.
    EXPECT_EQ(pause_end(PauseChoice::resume, now), 64092211200.0);
}

// Each test gets its own temporary support folder, and the edits go through the same function with
// the same clock. Asserting on the files that result, not on returned state, shows what a later
// start of the program would read.
struct MemoryEdits : testing::Test {
    testkit::TempDir dir;
    // Counts the requests to refresh the index. The callback does no indexing, so a test that
    // needs an index pass has to run one itself.
    int refreshes = 0;

    fs::path support() const { return dir.path(); }
    std::expected<void, std::string> apply(const MemoryChange& change) {
        return apply_memory_change(support(), change, now, [&] { ++refreshes; });
    }
    // A missing file reads as an empty object, and a file that doesn't parse throws, so tests with
    // broken settings compare the raw text instead. The result is a fresh copy: looking up an
    // absent key yields null in that copy and never touches the file.
    nlohmann::json settings() const {
        const fs::path file = support() / "settings.json";
        return fs::exists(file) ? nlohmann::json::parse(testkit::read_file(file)) : nlohmann::json::object();
    }
};

TEST_F(MemoryEdits, PausedUntilATimeThenResumed) {
    const Zone utc("UTC");
    ASSERT_TRUE(apply(memory_change::Pause{PauseChoice::tomorrow}).has_value());
    EXPECT_EQ(settings()["memoryPausedUntil"], 1709683200);
    // A second pause replaces the first, even though it ends sooner: 1709654820 instead of
    // 1709683200.
    ASSERT_TRUE(apply(memory_change::Pause{PauseChoice::hour}).has_value());
    EXPECT_EQ(settings()["memoryPausedUntil"], now + 3600);
    EXPECT_EQ(memory_pane_view(english(), load_prefs_without_key(support()), 0, now, true)["pause"]["kind"], "paused");
    // An hour later the same stored end no longer pauses anything.
    EXPECT_EQ(memory_pane_view(english(), load_prefs_without_key(support()), 0, now + 3600, true)["pause"]["kind"],
              "menu");
    ASSERT_TRUE(apply(memory_change::Resume{}).has_value());
    // Resuming removes the key instead of storing a past time. Neither pausing nor resuming asks
    // for a refresh.
    EXPECT_FALSE(settings().contains("memoryPausedUntil"));
    EXPECT_EQ(refreshes, 0);
}

// Memory is recorded in two places, the settings and the agents' grants, and the switch has to
// move both together. The grants' own on flag belongs to a separate choice and must survive.
TEST_F(MemoryEdits, OnAndOffKeepTheAgentsFlagAndRefreshOnlyWhenOn) {
    AgentGrants grants;
    grants.on = true;
    ASSERT_TRUE(save_agent_grants(support(), grants).has_value());
    ASSERT_TRUE(apply(memory_change::On{false}).has_value());
    EXPECT_EQ(settings()["memory"], false);
    EXPECT_FALSE(load_agent_grants(support()).memory);
    EXPECT_TRUE(load_agent_grants(support()).on);
    EXPECT_EQ(refreshes, 0);
    ASSERT_TRUE(apply(memory_change::On{true}).has_value());
    EXPECT_EQ(settings()["memory"], true);
    EXPECT_TRUE(load_agent_grants(support()).memory);
    EXPECT_EQ(refreshes, 1);
}

// Rebuild removes the index whether memory is on or off, but only asks for a new one when it is
// on. An empty settings object counts as on.
TEST_F(MemoryEdits, RebuildDeletesTheIndexAndRefreshesOnlyWhenOn) {
    for (const bool on : {false, true}) {
        testkit::write_file(support() / "settings.json", on ? "{}" : R"({"memory":false})");
        fs::create_directories(support() / "memory");
        // The suffixes are those of SQLite's side files. They belong to the database beside them,
        // so leaving one behind would pair old pages with a new index.
        for (const char* side : {"", "-wal", "-shm"}) testkit::write_file(memory_index_path(support()).string() + side, "x");
        // Both rounds share one fixture, so the count starts over here.
        refreshes = 0;
        ASSERT_TRUE(apply(memory_change::Rebuild{}).has_value());
        for (const char* side : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(memory_index_path(support()).string() + side));
        EXPECT_EQ(refreshes, on ? 1 : 0);
        EXPECT_EQ(testkit::read_file(support() / "settings.json"), on ? "{}" : R"({"memory":false})")
            << "settings are not written";
    }
}

TEST_F(MemoryEdits, ForgetEverythingTurnsMemoryOffAndLogs) {
    // The first round has no memory folder, and its absence must not count as a failure. The
    // second has one holding a file other than the index, so the whole folder has to go.
    for (const bool with_folder : {false, true}) {
        if (with_folder) {
            fs::create_directories(support() / "memory");
            testkit::write_file(support() / "memory" / "forgotten.json", "{}");
        }
        ASSERT_TRUE(apply(memory_change::ForgetEverything{}).has_value());
        EXPECT_FALSE(fs::exists(support() / "memory"));
        EXPECT_EQ(settings()["memory"], false);
    }
    const std::string log = testkit::read_file(support() / "vobi.log");
    // The leading space skips whatever the log puts before the entry, and the newline shows that
    // nothing follows it.
    EXPECT_NE(log.find(" memory forgot=everything\n"), std::string::npos) << log;
}

// Forgetting everything takes the people and their voices too: with memory
// on again, nobody is listed and a known voice of old names nobody.
TEST_F(MemoryEdits, ForgetEverythingForgetsThePeopleAndTheirVoices) {
    Person ana;
    ana.id = "P-ANA";
    ana.name = "Ana";
    ana.prints = {{1, 0, 0}};
    ASSERT_TRUE(save_people(support(), {ana}).has_value());
    testkit::write_file(support() / "settings.json", "{}");
    Vobi state;
    state.support = support();
    state.words = english();
    // Asks whether a new call's voice gets a name from the people on disk. The print is near Ana's
    // but not equal to it, and the meeting is never saved, so each question leaves no call behind.
    // No voices, or a voice without a name, gives nullopt.
    const auto named_by_memory = [&](std::string id) {
        Meeting m;
        m.id = std::move(id);
        m.started_at = time_from_seconds(now);
        const LabelPrints prints{{"Speaker 1", {0.9F, 0.1F, 0}}};
        name_voices_from_call(support(), m, {{"Speaker 1"}, {}, {}, prints, std::nullopt}, {}, now);
        return m.voices && !m.voices->empty() ? m.voices->front().name : std::nullopt;
    };
    // Establishes that Ana is recognized and listed beforehand; without this, the empty results at
    // the end would prove nothing.
    ASSERT_EQ(named_by_memory("M-1"), "Ana");
    ASSERT_EQ(build_people_view(state)->at("rows").size(), 1U);
    // A copy kept aside from a people.json that once did not read holds the
    // same names and prints; a file that only looks alike stays.
    const fs::path kept = support() / "people.damaged-2026-01-02T03-04-05Z.json";
    testkit::write_file(kept, testkit::read_file(people_path(support())));
    testkit::write_file(support() / "people.damaged-notes.txt", "mine");

    ASSERT_TRUE(apply(memory_change::ForgetEverything{}).has_value());
    // Forgetting has turned memory off. It goes back on so that the missing name below comes from
    // the missing person, not from the switch.
    ASSERT_TRUE(apply(memory_change::On{true}).has_value());
    // An empty list, which a device's sync records as everybody gone.
    EXPECT_EQ(testkit::read_file(people_path(support())), "[]");
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(support() / "people.damaged-notes.txt"));
    EXPECT_TRUE(build_people_view(state)->at("rows").empty());
    EXPECT_EQ(named_by_memory("M-2"), std::nullopt);
}

// While it lives, no file of this process may grow, as on a full disk: every
// write fails with EFBIG instead of ending the process.
class FullDisk {
public:
    FullDisk() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // The signal is ignored before the limit drops, because its default action ends the
        // process. A limit of zero stops data from being written but not files from being deleted,
        // renamed or emptied, so an edit that removes things before its first write would be
        // caught.
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays, since an unprivileged process
        // couldn't raise it again in the destructor.
        const rlimit none{0, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // Comes after the limit is restored, so there is no moment when a write could raise the
        // signal with its old action in place.
        std::signal(SIGXFSZ, handler_);
    }
    // A copy would restore the limit and the handler a second time, possibly while another
    // instance still relies on them.
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    rlimit saved_{};
    void (*handler_)(int) = SIG_DFL;
};

// Forget Everything on a full disk says it failed and changes nothing, with
// or without a sync store; once there is room again, a second one holds, on
// the synced device and its peer through two sessions, while the call keeps
// its voices as on a device without sync.
TEST(ForgetEverything, ThatCannotBeWrittenSaysSoAndASecondOneHoldsThroughSessions) {
    using namespace synced_devices;
    synced_devices::Device a;
    synced_devices::Device b;
    testkit::TempDir plain;
    const fs::path u = plain.path();
    // Moves on by a second for each session and each attempt to forget, so no two of them carry
    // the same time.
    double at = now;
    Person ana{.id = "p1", .name = "Ana López", .prints = {{1, 0, 0}}, .last_heard = now};
    ana.links.push_back(make_link("https://t.me/ana", std::nullopt, now));
    ASSERT_TRUE(save_people(a.support, {ana}).has_value());
    Forgotten forgotten = load_forgotten(a.support);
    // Gives the device a file of forgotten names, whose survival of the failed attempt and removal
    // by the successful one are both checked below.
    forget_name(forgotten, "Carl");
    ASSERT_TRUE(save_forgotten(a.support, forgotten).has_value());
    nlohmann::json m = {{"id", "m1"}, {"app", "Zoom"}, {"status", "ready"}, {"startedAt", "2024-03-05T14:00:00Z"}};
    m["turns"] = nlohmann::json::array({{{"speaker", "Speaker 1"}, {"start", 0.0}, {"end", 2.0}, {"text", "hola"}},
                                        {{"speaker", "Speaker 2"}, {"start", 2.0}, {"end", 4.0}, {"text", "hi"}}});
    // One voice is tied to a known person and a link, the other has just a name. Both belong to
    // the call itself, so forgetting people must leave them as they are.
    m["voices"] = nlohmann::json::array(
        {{{"label", "Speaker 1"}, {"name", "Ana López"}, {"person", "p1"}, {"link", "https://t.me/ana"}},
         {{"label", "Speaker 2"}, {"name", "Bob"}}});
    write_meeting(a.support, m);
    session(a, b, at += 1);
    ASSERT_EQ(load_people(b.support).size(), 1U);
    const nlohmann::json voices = voices_of(a.support, "m1");
    ASSERT_EQ(voices_of(b.support, "m1"), voices);
    // Taken after the first session and before anything is forgotten, so the folder without sync
    // starts from the same state and can serve as the yardstick for both devices.
    copy_unsynced(a.support, u);

    const auto forget = [&](const fs::path& support) {
        return apply_memory_change(support, memory_change::ForgetEverything{}, at += 1, [] {});
    };
    for (const fs::path& support : {a.support, u}) {
        SCOPED_TRACE(support == u ? "without sync" : "with a sync store");
        const std::string people_before = testkit::read_file(people_path(support));
        // Declared outside the block so that the checks, and the messages they may print, come
        // after the limit is lifted; standard output can itself be a file.
        std::expected<void, std::string> failed;
        {
            const FullDisk full;
            failed = forget(support);
        }
        ASSERT_FALSE(failed.has_value());
        EXPECT_NE(failed.error(), "");
        EXPECT_EQ(testkit::read_file(people_path(support)), people_before);
        EXPECT_TRUE(fs::exists(forgotten_path(support)));
        // The log may not exist at all, which is fine. What it must not hold is an entry claiming
        // success.
        EXPECT_FALSE(fs::exists(support / "vobi.log") &&
                     testkit::read_file(support / "vobi.log").find("forgot=everything") != std::string::npos);
        ASSERT_TRUE(forget(support).has_value());
        EXPECT_EQ(testkit::read_file(people_path(support)), "[]");
    }
    // The first session carries the forgetting to the peer, which still knows Ana. The second
    // shows that neither side brings her back once both have exchanged their state.
    for (int k = 1; k <= 2; ++k) {
        session(a, b, at += 1);
        for (const fs::path& support : {a.support, b.support}) {
            SCOPED_TRACE("session " + std::to_string(k) + (support == a.support ? ", A" : ", B"));
            EXPECT_EQ(load_people(support), std::vector<Person>{});
            EXPECT_FALSE(fs::exists(forgotten_path(support)));
            EXPECT_EQ(voices_of(support, "m1"), voices_of(u, "m1"));
        }
    }
    // The loop only shows that the three folders agree. This ties them to the voices from before,
    // so losing the names everywhere would still fail.
    EXPECT_EQ(voices_of(u, "m1"), voices);
}

// Neither a broken settings.json nor a broken grants.json is saved over:
// the edit fails and both files stay as they were.
TEST_F(MemoryEdits, FilesThatDoNotReadAreLeftAlone) {
    testkit::write_file(support() / "settings.json", "{\"memory\": tru");
    EXPECT_FALSE(apply(memory_change::Pause{PauseChoice::hour}).has_value());
    EXPECT_EQ(testkit::read_file(support() / "settings.json"), "{\"memory\": tru");
    // Removed so that the next edit can fail only because of the grants.
    fs::remove(support() / "settings.json");
    fs::create_directories(support() / "agents");
    testkit::write_file(grants_path(support()), "[");
    const auto off = apply(memory_change::On{false});
    ASSERT_FALSE(off.has_value());
    // Two files take part in this edit, so the error has to name the one that didn't read.
    EXPECT_NE(off.error().find("grants.json"), std::string::npos) << off.error();
    EXPECT_EQ(testkit::read_file(grants_path(support())), "[");
}

TEST_F(MemoryEdits, BackgroundPassIndexesTheCallsOnceAndLogs) {
    const Meeting m = views_fixture::meeting({.id = "2024-03-05-150700-ABCD", .start = now - 600, .seconds = 600});
    ASSERT_TRUE(create_meeting(support(), m).has_value());
    testkit::write_file(support() / "settings.json", R"({"memory":false})");
    // No value means the pass didn't index, while 0 further down means it ran and found nothing
    // new. With memory off it must not even create the index file.
    EXPECT_EQ(memory_index_background_pass(support(), now), std::nullopt);
    EXPECT_FALSE(fs::exists(memory_index_path(support())));
    testkit::write_file(support() / "settings.json", "{}");
    EXPECT_EQ(memory_index_background_pass(support(), now), std::optional<std::size_t>(1));
    EXPECT_EQ(memory_index_background_pass(support(), now), std::optional<std::size_t>(0));
    const std::string log = testkit::read_file(support() / "vobi.log");
    // The search stops before the duration, which differs from run to run.
    EXPECT_NE(log.find(" memory indexed=1 ms="), std::string::npos) << log;
    // This is how a failed pass begins its entry. The equals sign right after "index" keeps it
    // from matching the "indexed=" of a successful one.
    EXPECT_EQ(log.find(" memory index="), std::string::npos) << log;
}

// A pass that cannot open the index says why in the log and reports no
// count: here a plain file stands where the memory folder belongs.
TEST_F(MemoryEdits, BackgroundPassThatFailsLogsTheIndexError) {
    testkit::write_file(support() / "memory", "not a folder");
    testkit::write_file(support() / "settings.json", R"({"memory":false})");
    // Turning memory on succeeds although no index can be opened: the switch only writes its files
    // and asks for a refresh, and the trouble shows up in the pass.
    const auto on = apply(memory_change::On{true});
    ASSERT_TRUE(on.has_value()) << on.error();
    EXPECT_EQ(refreshes, 1);
    // The same empty result as with memory off, so the log entry is what tells the two apart.
    EXPECT_EQ(memory_index_background_pass(support(), now), std::nullopt);
    const std::string log = testkit::read_file(support() / "vobi.log");
    // The number is taken from ENOTDIR when the test runs, because error numbers aren't the same
    // on every platform.
    EXPECT_NE(log.find(fmt::format(" memory index=os#{}\n", ENOTDIR)), std::string::npos) << log;
    EXPECT_EQ(log.find(" memory indexed="), std::string::npos) << log;
    // The file in the way isn't deleted to make room for the folder.
    EXPECT_EQ(testkit::read_file(support() / "memory"), "not a folder");
}

}  // namespace
