// "--notes" through the built program on meetings saved in a temporary
// support folder, under different time zones.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/time_text.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vobi-app/engine/notes_listing.hpp"

namespace fs = std::filesystem;

namespace {

// Each test owns one temporary folder: add() writes meetings into it from this process, and run()
// points the built program at the same folder, so meetings must be added before the run that
// should list them. The support path is built from dir, which is why dir is declared first.
struct Support {
    testkit::TempDir dir;
    fs::path support = dir / "support";

    // Saves a meeting whose title, notes and single turn are the same every time, so tests differ
    // only in id, start, status and failure. start must be readable time text, because the parsed
    // value is used without a check. The saved meeting is returned so a test can build its
    // expectations or variants from it.
    vobi::Meeting add(std::string id, std::string_view start, vobi::MeetingStatus status,
                      std::optional<std::string> failure = std::nullopt) {
        vobi::Meeting m;
        m.id = std::move(id);
        m.app = "zoom";
        m.started_at = *vobi::parse_time_text(start);
        // 125 seconds is 2 minutes 5 seconds, which the header shows as "2 min".
        m.ended_at = vobi::time_from_seconds(vobi::seconds_from_time(m.started_at) + 125);
        m.status = status;
        m.failure = std::move(failure);
        vobi::Notes notes;
        notes.title = "Budget review";
        notes.summary = {"Spend less"};
        notes.decisions = {"Cut travel"};
        m.notes = notes;
        vobi::Turn turn;
        turn.speaker = "Me";
        turn.end = 2;
        turn.text = "Hello there";
        m.turns = std::vector<vobi::Turn>{turn};
        EXPECT_TRUE(vobi::create_meeting(support, m).has_value());
        return m;
    }
    // The time zone goes into the child's environment only, so two runs can print the same stored
    // meeting in different zones without touching this process.
    testkit::RunResult run(std::vector<std::string> args, std::string tz) const {
        args.insert(args.begin(), VOBI_APP_PATH);
        testkit::RunOptions options;
        options.env = {{"VOBI_HOME", support.string()}, {"TZ", tz}, {"TARNWICK_HOME", (dir / "store").string()}};
        return testkit::run(args, options);
    }
};

}  // namespace

TEST(NotesListing, EveryMeetingOldestFirstInTheLocalTimeZone) {
    Support s;
    s.add("1772528700000-0000000a", "2026-03-03T09:05:00Z", vobi::MeetingStatus::failed, "disk");
    s.add("1772615100000-0000000b", "2026-03-04T09:05:00Z", vobi::MeetingStatus::ready);
    // The id's number stands for 09:05 on this day while the start is 23:30, so the expected line
    // also shows that the listed time comes from the start and not from the id.
    s.add("1772701500000-0000000c", "2026-03-05T23:30:00Z", vobi::MeetingStatus::recording);
    const auto utc = s.run({"--notes"}, "UTC0");
    EXPECT_EQ(utc.exit_code, 0) << utc.err;
    EXPECT_EQ(utc.err, "");
    EXPECT_EQ(utc.out,
              "1772528700000-0000000a  03/03 09:05  Budget review (no notes)\n"
              "1772615100000-0000000b  04/03 09:05  Budget review\n"
              "1772701500000-0000000c  05/03 23:30  Budget review (in progress)\n");
    // POSIX zone text counts west as positive, so JST-9 is nine hours ahead of UTC: 23:30 on 05/03
    // becomes 08:30 on 06/03, moving the day as well as the hour.
    const auto tokyo = s.run({"--notes"}, "JST-9");
    EXPECT_EQ(tokyo.out,
              "1772528700000-0000000a  03/03 18:05  Budget review (no notes)\n"
              "1772615100000-0000000b  04/03 18:05  Budget review\n"
              "1772701500000-0000000c  06/03 08:30  Budget review (in progress)\n");
}

TEST(NotesListing, OneMeetingIsItsExportWithTheStatusAfterTheHeader) {
    Support s;
    const auto ready = s.add("1772615100000-0000000b", "2026-03-04T09:05:00Z", vobi::MeetingStatus::ready);
    // The two spaces after 0:00 are a Markdown line break and must stay.
    const std::string body =
        "## Summary\n- Spend less\n\n## Decisions\n- Cut travel\n\n## Transcript\n\n**Me** 0:00  \nHello there\n";
    const auto r = s.run({"--notes", ready.id}, "UTC0");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A ready meeting has no status line, so the body follows the header directly. The program
    // ends its output with one newline more than meeting_notes_text returns, hence the extra one
    // here and none in the in-process checks below.
    EXPECT_EQ(r.out, "# Budget review\n\n4 March 2026, 09:05 \u00B7 2 min \u00B7 zoom\n\n" + body + "\n");
    const auto later = s.run({"--notes", ready.id}, "JST-9");
    EXPECT_EQ(later.out, "# Budget review\n\n4 March 2026, 18:05 \u00B7 2 min \u00B7 zoom\n\n" + body + "\n");

    struct Case {
        vobi::MeetingStatus status;
        std::optional<std::string> failure;
        std::string text;
    };
    // The reason is matched with surrounding white space ignored, as " disk\n" shows, and an
    // unknown reason reads the same as no reason at all.
    const Case cases[] = {
        {vobi::MeetingStatus::recording, std::nullopt, "Listening to the call\u2026"},
        {vobi::MeetingStatus::processing, std::nullopt, "Writing the notes\u2026"},
        {vobi::MeetingStatus::failed, std::nullopt, "No notes"},
        {vobi::MeetingStatus::failed, " disk\n", "No notes: Vobi couldn't save this call."},
        {vobi::MeetingStatus::failed, "too-long", "No notes: writing them took too long."},
        {vobi::MeetingStatus::failed, "exploded", "No notes"},
    };
    // In process the zone is this process's own.
    const char* old_tz = std::getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::optional<std::string> saved_tz = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    setenv("TZ", "UTC0", 1);
    // tzset makes the C library take up the new TZ; localtime_r is not required to look at it
    // again by itself.
    tzset();
    for (const Case& c : cases) {
        vobi::Meeting m = ready;
        m.status = c.status;
        m.failure = c.failure;
        const std::string text = vobi::app::meeting_notes_text(m, 0);
        EXPECT_EQ(text, "# Budget review\n\n4 March 2026, 09:05 \u00B7 2 min \u00B7 zoom\n\n" + c.text + "\n\n" + body)
            << c.text;
    }
    // With people the header has one line more, and the status follows it.
    vobi::Meeting with_people = ready;
    with_people.status = vobi::MeetingStatus::processing;
    vobi::Voice ana;
    ana.label = "Speaker 1";
    // The header shows the name and not the label when a voice has both.
    ana.name = "Ana";
    with_people.voices = std::vector<vobi::Voice>{ana};
    const std::string text = vobi::app::meeting_notes_text(with_people, 0);
    EXPECT_TRUE(
        text.starts_with("# Budget review\n\n4 March 2026, 09:05 \u00B7 2 min \u00B7 zoom\nAna\n\n"
                         "Writing the notes\u2026\n\n## Summary"))
        << text;
    // A variable that was unset has to be removed again, not set to some value, or later tests in
    // this process would run in another zone. The checks above are EXPECTs, so a failed one still
    // reaches this point.
    if (saved_tz)
        setenv("TZ", saved_tz->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(NotesListing, AnUnknownIdIsAnErrorLine) {
    Support s;
    // The id is well formed but nothing was saved, so the error comes from looking the meeting up.
    const auto r = s.run({"--notes", "1772615100000-0000000b"}, "UTC0");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vobi: 1772615100000-0000000b: no such call\n");
}

// The listing skips building the transcripts, yet lists exactly what a full
// read of every meeting.json gives, damaged files included.
TEST(NotesListing, ListsWhatAFullReadLists) {
    Support s;
    for (int k = 0; k < 40; ++k) {
        // The suffix runs from 00000010 to 00000049, keeping its eight digits. All 40 share one
        // start time, so the start alone cannot settle their order.
        s.add(std::to_string(1772528700000 + k * 1000) + "-000000" + std::to_string(10 + k), "2026-03-03T09:05:00Z",
              k % 3 == 0 ? vobi::MeetingStatus::ready : vobi::MeetingStatus::failed);
    }
    // Saves a sound meeting first and then rewrites its meeting.json through change, so each file
    // differs from a readable one in a single way.
    const auto damage = [&](const std::string& id, const auto& change) {
        s.add(id, "2026-03-04T10:00:00Z", vobi::MeetingStatus::ready);
        const fs::path file = vobi::meeting_dir(s.support, id) / "meeting.json";
        testkit::write_file(file, change(testkit::read_file(file)));
    };
    damage("1772900000000-00000001", [](std::string t) { return t + "{}"; });
    damage("1772900000000-00000002", [](std::string t) { return t.substr(0, t.size() / 2); });
    // The null lands inside the turns array, the part the listing does not build, so a listing
    // that merely skipped over it would wrongly show this meeting.
    damage("1772900000000-00000003",
           [](std::string t) { return t.insert(t.find('[', t.find("\"turns\"")) + 1, "null, "); });
    damage("1772900000000-00000004", [](std::string t) { return t + "\n\t "; });
    damage("1772900000000-00000005", [](std::string t) {
        // The search starts at the "id" key so that its value is what gets replaced; 22 is the
        // length of an id, 13 digits, a dash and 8 more. The record then disagrees with its
        // folder's name.
        return t.replace(t.find("1772900000000-00000005", t.find("\"id\"")), 22, "1772900000000-00000009");
    });

    std::vector<vobi::Meeting> whole = vobi::list_meetings(s.support);
    // The store's order is the reverse of the one the program prints.
    std::reverse(whole.begin(), whole.end());
    std::ostringstream want;
    vobi::app::print_meeting_list(whole, want);
    // Pins the count before the texts are compared, since two equally short listings would
    // otherwise agree.
    ASSERT_EQ(whole.size(), 41u);  // the 40 and the one with white space after it

    const auto listed = s.run({"--notes"}, "UTC0");
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, want.str());
}
