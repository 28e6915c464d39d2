/*
 * Runs the naming of a call's voices over temporary support folders and checks what ends up in the
 * meeting and in the remembered people. In the main test a call context is read from disk, names
 * are worked out from words, segments and speaking times, and the result is passed on with voice
 * prints to be stored. A second meeting in the same folder then relies on the people the first one
 * saved. The other tests cover voices that get a name on the meeting but must not be remembered.
 */
#include "vobi-core/memory/call_naming.hpp"

#include <gtest/gtest.h>

#include <testkit/testkit.hpp>

#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/records/prefs.hpp"
#include "vobi-core/transcript/transcript_turns.hpp"

namespace vobi {
namespace {

// --- The passes over a meeting folder --------------------------------------------

struct Folder {
    testkit::TempDir dir;
    std::filesystem::path support() const { return dir.path(); }
    Meeting meeting() const {
        Meeting m;
        m.id = "M-1";
        m.status = MeetingStatus::processing;
        m.started_at = time_from_seconds(1'700'000'000.0);
        // This label is in none of the label lists the tests pass in, so its absence afterwards
        // shows that the voices are replaced, not added to.
        m.voices = {Voice{.label = "Speaker 9", .name = "Old"}};
        return m;
    }
};

// Speaker 1 talks 0-20 s while the display shows Anna; Speaker 2 is quiet on it.
struct Call {
    CallContext context;
    std::vector<SpeakerWord> words;
    std::vector<kit::diar::SpeakerSegment> segments;
};

Call anna_call() {
    Call c;
    c.context.adapter = "meet";
    c.context.title = "Weekly";
    c.context.participants = {{"Anna", false}, {"Carl", false}, {"Bob", true}};
    // The display runs half a second behind the audio: Anna is shown 0.5-20.5 for speech at 0-20,
    // and Bob 40.5-45.5 for "Me" at 40-45. This is where the expected lag of 0.5 comes from.
    c.context.speaking = {{"Anna", 0.5, 20.5}, {"Bob", 40.5, 45.5}};
    c.context.links = std::map<std::string, std::string>{{"Anna", "https://example.org/anna"}};
    for (int k = 0; k < 20; ++k) c.words.push_back({"w", double(k), k + 0.9, "Speaker 1"});
    // No speaking entry overlaps 25-35, so there is nothing to name Speaker 2 by.
    for (int k = 25; k < 35; ++k) c.words.push_back({"v", double(k), k + 0.9, "Speaker 2"});
    // This is the last line of the call, so Carl's greeting has no answer. The invitee step at the
    // end of the test depends on that.
    c.words.push_back({"Hi Carl, are you there?", 40, 45, "Me"});
    c.segments = {{"Speaker 1", 0, 20}, {"Speaker 2", 25, 35}};
    return c;
}

TEST(NamingMeeting, EndToEndOverAMeetingFolder) {
    Folder f;
    Meeting meeting = f.meeting();
    ASSERT_TRUE(create_meeting(f.support(), meeting));
    const Call call = anna_call();
    // The text mirrors the context built in anna_call() field by field, because the two are
    // compared for equality below. A change to one needs the same change in the other.
    testkit::write_file(meeting_dir(f.support(), meeting.id) / "context.json", R"({
      "adapter":"meet","title":"Weekly",
      "participants":[{"name":"Anna","isMe":false},{"name":"Carl","isMe":false},{"name":"Bob","isMe":true}],
      "speaking":[{"name":"Anna","start":0.5,"end":20.5},{"name":"Bob","start":40.5,"end":45.5}],
      "captions":[],"links":{"Anna":"https://example.org/anna"}})");
    const auto context = read_call_context(meeting_dir(f.support(), meeting.id));
    ASSERT_TRUE(context);
    EXPECT_EQ(*context, call.context);

    const auto turns = words_to_turns(call.words);
    const NamingOutcome outcome = name_speakers(*context, call.segments, call.words, 60.0, turns, true);
    EXPECT_NEAR(outcome.lag, 0.5, 1e-9);
    EXPECT_EQ(outcome.names, (NamesByLabel{{"Speaker 1", "Anna"}}));

    // Both labels get a print, but only Speaker 1 has a name, so one person is remembered and not
    // two.
    const LabelPrints prints{{"Speaker 1", {1, 0, 0}}, {"Speaker 2", {0, 1, 0}}};
    kit::words::Words fr;
    // The first slot takes the call app and the second the person: adapter "meet" and "Anna" give
    // "A parlé quand Google Meet montrait Anna".
    fr.base["Spoke while %@ showed %@ speaking"] = "A parlé quand %@ montrait %@";
    const auto ids = name_voices_from_call(
        f.support(), meeting, {outcome.labels, outcome.names, outcome.captioned, prints, context}, fr, 1'700'000'100.0);
    ASSERT_EQ(ids.size(), 1U);
    ASSERT_TRUE(meeting.voices);
    ASSERT_EQ(meeting.voices->size(), 2U);  // "Me" and the old voice are gone
    const Voice& anna = (*meeting.voices)[0];
    EXPECT_EQ(anna.label, "Speaker 1");
    EXPECT_EQ(anna.name, "Anna");
    EXPECT_EQ(anna.person, ids[0]);
    EXPECT_EQ(anna.why, "A parlé quand Google Meet montrait Anna");
    EXPECT_EQ(anna.link, "https://example.org/anna");
    // Comparing with a voice that holds just a label proves that no name, person, reason or link
    // slipped onto Speaker 2.
    EXPECT_EQ((*meeting.voices)[1], (Voice{.label = "Speaker 2"}));
    // The user's own name comes from the participant marked as me, and the event from the
    // context's title.
    EXPECT_EQ(meeting.you, "Bob");
    EXPECT_EQ(meeting.event, "Weekly");

    const auto people = load_people(f.support());
    ASSERT_EQ(people.size(), 1U);
    EXPECT_EQ(people[0].id, ids[0]);
    EXPECT_EQ(people[0].name, "Anna");
    EXPECT_EQ(people[0].prints, (std::vector<VoicePrint>{{1, 0, 0}}));
    ASSERT_EQ(people[0].links.size(), 1U);
    EXPECT_EQ(people[0].links[0].url, "https://example.org/anna");
    EXPECT_EQ(people[0].links[0].call, "M-1");
    EXPECT_TRUE(std::filesystem::exists(f.support() / "people.json"));

    // After the notes: "Me" greets Carl and nobody replies, so the single
    // free participant-less voice takes the one free invitee.
    meeting.turns = outcome.turns;
    // Anna already names Speaker 1, so Carl is the one invitee left for the one voice without a
    // name. He becomes a suggestion, not a name.
    meeting.invitees = {"Anna", "Carl"};
    name_from_invitees(meeting, {}, {});
    EXPECT_EQ((*meeting.voices)[1].suggestion, "Carl");
    EXPECT_EQ((*meeting.voices)[1].why, "Invited to this meeting");
    ASSERT_TRUE(save_meeting(f.support(), meeting));
    const auto loaded = load_meeting(f.support(), meeting.id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->voices, meeting.voices);

    // A second meeting: Anna is now a known voice, found by her print.
    Meeting next = f.meeting();
    next.id = "M-2";
    next.event = "Kept title";
    // No names and no context are passed, so "Anna" can only come from the people saved above. The
    // print {0.9, 0.1, 0} points almost the same way as her stored {1, 0, 0}, with a cosine of
    // about 0.99.
    const auto again = name_voices_from_call(f.support(), next,
                                             {{"Speaker 1"}, {}, {}, {{"Speaker 1", {0.9F, 0.1F, 0}}}, std::nullopt},
                                             {}, 1'700'000'200.0);
    EXPECT_TRUE(again.empty());  // a known voice is not remembered again
    EXPECT_EQ((*next.voices)[0].name, "Anna");
    EXPECT_EQ((*next.voices)[0].person, ids[0]);
    EXPECT_EQ((*next.voices)[0].why, "Known voice");
    // Without a context there is no participant to take the user's name from and no title to
    // replace the event with.
    EXPECT_FALSE(next.you);
    EXPECT_EQ(next.event, "Kept title");
}

TEST(NamingMeeting, SharedPrintsAndMissingPrintsAreNotRemembered) {
    Folder f;
    Meeting meeting = f.meeting();
    const NamesByLabel names{{"Speaker 1", "Anna"}, {"Speaker 2", "Bea"}, {"Speaker 3", "Cleo"}};
    // Speakers 1 and 2 have the same print under different names, and Speaker 3 has none. No print
    // here belongs to one name alone, so nobody is stored, yet the names still reach the meeting.
    const LabelPrints prints{{"Speaker 1", {1, 2}}, {"Speaker 2", {1, 2}}};
    const auto ids = name_voices_from_call(f.support(), meeting,
                                           {{"Speaker 1", "Speaker 2", "Speaker 3"}, names, {}, prints, std::nullopt},
                                           {}, 1'700'000'100.0);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(load_people(f.support()).empty());
    ASSERT_EQ(meeting.voices->size(), 3U);
    EXPECT_EQ((*meeting.voices)[2].name, "Cleo");
    // With no context the app's slot is filled with nothing, which leaves the two spaces.
    EXPECT_EQ((*meeting.voices)[2].why, "Spoke while  showed Cleo speaking");
}

TEST(NamingMeeting, MemoryOffPausedOrForgottenStoresNobody) {
    const NamesByLabel names{{"Speaker 1", "Anna"}};
    const LabelPrints prints{{"Speaker 1", {1, 0}}};
    const double now = 1'700'000'100.0;
    // Each call starts from a fresh meeting, so the cases differ only in what their folder holds
    // beforehand.
    auto run = [&](const Folder& f) {
        Meeting m = f.meeting();
        const auto ids =
            name_voices_from_call(f.support(), m, {{"Speaker 1"}, names, {}, prints, std::nullopt}, {}, now);
        EXPECT_EQ((*m.voices)[0].name, "Anna");  // the meeting still shows the name
        return ids;
    };
    {
        Folder off;
        testkit::write_file(off.support() / "settings.json", R"({"memory":false})");
        // Shows that the settings text was read as meant, so that the empty result below is due to
        // the switch.
        ASSERT_EQ(load_prefs(off.support()).memory, false);
        EXPECT_TRUE(run(off).empty());
        EXPECT_FALSE(std::filesystem::exists(off.support() / "people.json"));
    }
    {
        Folder paused;
        // The pause ends 3500 seconds after the time in now, so it still holds during the run.
        testkit::write_file(paused.support() / "settings.json", R"({"memoryPausedUntil":1700003600})");
        ASSERT_TRUE(load_prefs(paused.support()).memory_paused_until);
        EXPECT_TRUE(run(paused).empty());
        EXPECT_FALSE(std::filesystem::exists(paused.support() / "people.json"));
    }
    {
        Folder forgot;
        Forgotten forgotten = load_forgotten(forgot.support());
        // The voice is called "Anna", so the refusal below also shows that forgotten names match
        // whatever their case.
        forget_name(forgotten, "ANNA");
        ASSERT_TRUE(save_forgotten(forgot.support(), forgotten));
        EXPECT_TRUE(run(forgot).empty());
        EXPECT_TRUE(load_people(forgot.support()).empty());
        // Nor is a forgotten person still in people.json offered as a known voice.
        ASSERT_TRUE(save_people(forgot.support(), {Person{.id = "p-anna", .name = "Anna", .prints = {{1, 0}}}}));
        Meeting m = forgot.meeting();
        // The stored print equals the voice's print and no name is passed in. The forgotten name
        // is what keeps Anna off the voice.
        name_voices_from_call(forgot.support(), m, {{"Speaker 1"}, {}, {}, prints, std::nullopt}, {}, now);
        EXPECT_FALSE((*m.voices)[0].name);
    }
    {
        // A forgotten.json that does not read may hold anybody: nobody in
        // people.json is offered, and nobody is remembered.
        Folder damaged;
        const std::vector<Person> anna{Person{.id = "p-anna", .name = "Anna", .prints = {{1, 0}}}};
        ASSERT_TRUE(save_people(damaged.support(), anna));
        std::filesystem::create_directories(memory_dir(damaged.support()));
        testkit::write_file(forgotten_path(damaged.support()), "{");
        Meeting m = damaged.meeting();
        name_voices_from_call(damaged.support(), m, {{"Speaker 1"}, {}, {}, prints, std::nullopt}, {}, now);
        EXPECT_FALSE((*m.voices)[0].name);
        EXPECT_TRUE(run(damaged).empty());
        // Neither the people nor the damaged text may change, since both may still be needed once
        // the file is repaired.
        EXPECT_EQ(load_people(damaged.support()), anna);
        EXPECT_EQ(testkit::read_file(forgotten_path(damaged.support())), "{");
    }
}

}  // namespace
}  // namespace vobi
