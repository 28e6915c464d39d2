// What the processing child hands back: its outcome line, and the engine's
// reading of the meeting a finished child left.
#include "vobi-app/processing/processing.hpp"
#include <vobi-core/records/processing_lock.hpp>

#include <vobi-core/records/log.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/time_text.hpp>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cmath>
#include <limits>

using namespace vobi;
using namespace vobi::app;

namespace {

// The seconds are cut toward zero, so 12.9 gives 12 and -3.7 gives -3. A plain cast of NaN, 1e300
// or an infinity to an integer is undefined in C++, so those rows pin the result: NaN becomes 0,
// and values out of range stop at the limits of a signed 64-bit integer.
TEST(ProcessOutcomeText, NothingSaidGivesWholeSeconds) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {12.9, "notes empty=1 stopped=12"},
        {0.0, "notes empty=1 stopped=0"},
        {-3.7, "notes empty=1 stopped=-3"},
        {std::nan(""), "notes empty=1 stopped=0"},
        {1e300, "notes empty=1 stopped=9223372036854775807"},
        {-std::numeric_limits<double>::infinity(), "notes empty=1 stopped=-9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(process_outcome_text(ProcessNothingSaid{c.seconds}), c.text);
}

// Title sources are added from weakest to strongest, so each step shows the new one winning: the
// app ("Call on Zoom"), then the event, then the title of the notes. With all three gone the line
// falls back to "Untitled call".
TEST(ProcessOutcomeText, ReadyGivesTheDisplayTitle) {
    Meeting m = new_meeting("Zoom", time_from_seconds(1'800'000'000.0));
    m.id = "1800000000000-0a1b2c3d";
    EXPECT_EQ(process_outcome_text(ProcessReady{m}), m.id + " ready: Call on Zoom");
    m.event = "Weekly sync";
    EXPECT_EQ(process_outcome_text(ProcessReady{m}), m.id + " ready: Weekly sync");
    m.notes = Notes{};
    m.notes->title = "Roadmap";
    EXPECT_EQ(process_outcome_text(ProcessReady{m}), m.id + " ready: Roadmap");
    // A title of several lines stays one line.
    m.notes->title = "Roadmap\nfailed: disk\r\n";
    // Each control byte becomes a backslash, an x and two hex digits: the line feed is \x0a, the
    // carriage return \x0d. Left raw, the text after the first line feed would read as an outcome
    // line of its own.
    EXPECT_EQ(process_outcome_text(ProcessReady{m}), m.id + " ready: Roadmap\\x0afailed: disk\\x0d\\x0a");
    m.notes.reset();
    m.event.reset();
    m.app.clear();
    EXPECT_EQ(process_outcome_text(ProcessReady{m}), m.id + " ready: Untitled call");
}

// A log that was never created reads as empty, so a case that expects no logging can compare with
// "" either way.
std::string log_text(const std::filesystem::path& support) {
    const auto path = support / "vobi.log";
    return std::filesystem::exists(path) ? testkit::read_file(path) : std::string();
}

// A meeting saved as ready or failed is final and its file stays as it is. One still processing or
// recording means the child ended without saving an outcome, so the reader marks it failed and
// picks the word for it.
TEST(ReadProcessResult, TheMeetingFileDecides) {
    struct Case {
        const char* name;
        std::optional<MeetingStatus> status;  // none: no meeting at all
        std::optional<std::string> failure;
        // Whether a transcript was saved. It decides the word when the child gave none: with turns
        // the notes were under way, giving "notes-model"; without them, "transcription".
        bool turns;
        // The first value is false for a child ended by a signal, logged as exit=signal; otherwise
        // the second is logged as the exit code, as in exit=-6.
        ChildExit exit;
        // Trimmed, Unicode spaces included, and logged as the detail; an empty line gives no
        // detail at all.
        const char* last_line;
        // A failed meeting saved without a word reports "transcription" even when it has turns,
        // and its file still gets no word.
        std::optional<std::string> word;
        bool rewritten;
        const char* logged;  // the log line's body, or "" for none
    };
    const Case cases[] = {
        {"deleted folder",
         std::nullopt,
         {},
         false,
         {true, 3},
         "vobi: notes empty=1 stopped=4",
         std::nullopt,
         false,
         ""},
        {"ready", MeetingStatus::ready, {}, true, {true, 0}, "vobi: x ready: y", std::nullopt, false, ""},
        {"failed with its word",
         MeetingStatus::failed,
         "disk",
         false,
         {true, 1},
         "  vobi: disk: no space\t\n",
         "disk",
         false,
         "notes detail=vobi: disk: no space exit=1 failed=disk"},
        {"failed without a word",
         MeetingStatus::failed,
         {},
         true,
         {true, 1},
         "",
         "transcription",
         false,
         "notes exit=1 failed=transcription"},
        {"killed while recognising",
         MeetingStatus::processing,
         {},
         false,
         {false, 0},
         "",
         "transcription",
         true,
         "notes exit=signal failed=transcription"},
        {"died while writing notes",
         MeetingStatus::processing,
         {},
         true,
         {true, -6},
         "\xe2\x80\x83 abort \xe2\x80\x83",
         "notes-model",
         true,
         "notes detail=abort exit=-6 failed=notes-model"},
        // A child that could not save says so: the disk, not transcription.
        {"left recording by a child that could not save",
         MeetingStatus::recording,
         {},
         false,
         {true, 1},
         "vobi: disk: cannot create meeting.json: No space left on device",
         "disk",
         true,
         "notes detail=vobi: disk: cannot create meeting.json: No space left on device exit=1 failed=disk"},
        // Only a child that failed speaks for itself; any other line is a
        // detail.
        {"killed after a word",
         MeetingStatus::processing,
         {},
         true,
         {false, 0},
         "vobi: disk: half",
         "notes-model",
         true,
         "notes detail=vobi: disk: half exit=signal failed=notes-model"},
        {"failed with a line that names no failure",
         MeetingStatus::processing,
         {},
         false,
         {true, 1},
         "vobi: 1800000000000-0a0a0a0a: already being processed",
         "transcription",
         true,
         "notes detail=vobi: 1800000000000-0a0a0a0a: already being processed exit=1 failed=transcription"},
        {"still recording",
         MeetingStatus::recording,
         {},
         false,
         {true, 0},
         "",
         "transcription",
         true,
         "notes exit=0 failed=transcription"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        const auto support = dir / "support";
        // Built even when no meeting is saved, because the call below needs a well-formed id that
        // has no folder.
        Meeting m = new_meeting("zoom", time_from_seconds(1'800'000'000.0));
        std::string before;
        if (c.status) {
            m.status = *c.status;
            m.failure = c.failure;
            if (c.turns) {
                Turn t;
                t.speaker = "Me";
                t.text = "hello";
                t.end = 1.0;
                m.turns = std::vector<Turn>{t};
            }
            ASSERT_TRUE(create_meeting(support, m));
            // Kept as raw text, so that even a rewrite with equal content would show.
            before = testkit::read_file(meeting_dir(support, m.id) / "meeting.json");
        }
        EXPECT_EQ(read_process_result(support, m.id, c.exit, c.last_line), c.word);
        if (c.status) {
            const auto after = load_meeting(support, m.id);
            ASSERT_TRUE(after);
            if (c.rewritten) {
                EXPECT_EQ(after->status, MeetingStatus::failed);
                EXPECT_EQ(after->failure, c.word);
                // Marking the meeting failed must not cost the user the transcript already saved.
                EXPECT_EQ(after->turns, m.turns);
            } else {
                EXPECT_EQ(testkit::read_file(meeting_dir(support, m.id) / "meeting.json"), before);
            }
        }
        const std::string log = log_text(support);
        if (std::string_view(c.logged).empty()) {
            EXPECT_EQ(log, "");
        } else {
            // The space before and the line feed after pin the whole body, so an extra field at
            // its end fails the test; what stands before the body is not compared.
            EXPECT_NE(log.find(std::string(" ") + c.logged + "\n"), std::string::npos) << log;
        }
    }
}

TEST(ReadProcessResult, AnIdOutsideTheRuleReadsNothing) {
    testkit::TempDir dir;
    const auto support = dir / "support";
    // A meeting.json that a crafted id would reach from Meetings/.
    std::filesystem::create_directories(support / "elsewhere");
    Meeting m = new_meeting("zoom", time_from_seconds(1'800'000'000.0));
    // A processing meeting is the kind that gets rewritten, so a reader that followed the id would
    // leave a visible change.
    m.status = MeetingStatus::processing;
    ASSERT_TRUE(create_meeting(support, m));
    // Joined to the Meetings folder this path leads back to the real meeting, so the empty result
    // comes from refusing the id and not from a missing file.
    const std::string id = "../Meetings/" + m.id;
    EXPECT_EQ(read_process_result(support, id, {true, 1}, "x"), std::nullopt);
    EXPECT_EQ(load_meeting(support, m.id)->status, MeetingStatus::processing);
    EXPECT_EQ(log_text(support), "");
}

// A child that finds its meeting held by another one leaves it alone:
// nothing is written, and the holder's work goes on.
TEST(ProcessingLock, OneChildPerMeeting) {
    testkit::TempDir dir;
    const auto support = dir / "support";
    Meeting m = new_meeting("zoom", time_from_seconds(1'800'000'000.0));
    m.status = MeetingStatus::processing;
    ASSERT_TRUE(create_meeting(support, m));
    const std::string before = testkit::read_file(meeting_dir(support, m.id) / "meeting.json");
    const AppModels models{.support = support,
                           .dirs = kit::fetch::model_store_root(support / "Models"),
                           .clock = std::make_shared<const SystemClock>()};

    EXPECT_FALSE(meeting_being_processed(support, m.id)) << "never taken";
    {
        // The lock lasts as long as this object, so the checks that need it held stay inside the
        // block.
        auto held = lock_meeting_for_processing(support, m.id);
        ASSERT_TRUE(held) << held.error();
        EXPECT_TRUE(meeting_being_processed(support, m.id));
        // The holder's own process is refused as well, which lets one test process play both
        // children.
        const auto second = lock_meeting_for_processing(support, m.id);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), m.id + ": already being processed");
        // The command fails with the lock's own error, although this folder holds no models: the
        // lock is tried before they are missed.
        const auto run = run_process_command(models, m.id);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error(), m.id + ": already being processed");
        EXPECT_EQ(testkit::read_file(meeting_dir(support, m.id) / "meeting.json"), before);
    }
    EXPECT_FALSE(meeting_being_processed(support, m.id)) << "released with its holder";
    // Asking about a meeting without a folder answers false.
    EXPECT_FALSE(meeting_being_processed(support, "gone")) << "no folder";
}

}  // namespace
