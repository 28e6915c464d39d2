// Starting and stopping a meeting's recording on a real run state: the
// meeting's folder and record, the recorder's tracks through stand-in
// recorder tools, the log, and the hand-over to processing.
#include "vobi-app/engine/recording_control.hpp"

#include <gtest/gtest.h>

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/time_text.hpp>

#include "engine_fakes.hpp"

namespace {

using namespace engine_test;
using namespace vobi::app;
using vobi::CallApp;

const CallApp zoom{.name = "Zoom", .key = "us.zoom.Zoom", .exe = std::nullopt};

class Recording : public EngineState {
protected:
    std::vector<std::string> meeting_ids() const {
        std::vector<std::string> ids;
        for (const auto& m : vobi::list_meetings(state.paths.support)) ids.push_back(m.id);
        return ids;
    }
    void write_settings(const vobi::Prefs& prefs) const {
        testkit::write_file(state.paths.support / "settings.json", vobi::write_prefs(prefs));
    }
};

TEST_F(Recording, ACallIsRecordedIntoItsFolderAndQueuedWhenItStops) {
    // Silence passes through the tracks' float conversion unchanged; the
    // lengths tell the tracks apart.
    const std::string mic_audio(6400, '\0');
    const std::string others_audio(3200, '\0');
    tools.file("mic.raw", mic_audio);
    tools.file("others.raw", others_audio);
    clock->set(10.0, 1'800'000'000.4566);
    start_meeting(state, zoom);
    ASSERT_TRUE(state.recording.has_value());
    const vobi::Meeting started = state.recording->meeting;
    EXPECT_EQ(started.app, "Zoom");
    EXPECT_EQ(started.status, vobi::MeetingStatus::recording);
    EXPECT_FALSE(started.left_out.has_value());
    // To the millisecond, rounded.
    EXPECT_EQ(started.started_at.nanos, 457'000'000u);
    EXPECT_EQ(vobi::load_meeting(state.paths.support, started.id)->status, vobi::MeetingStatus::recording);

    // A second start while one records changes nothing.
    start_meeting(state, CallApp{.name = "Slack", .key = "slack", .exe = std::nullopt});
    EXPECT_EQ(state.recording->meeting.id, started.id);
    EXPECT_EQ(meeting_ids(), std::vector<std::string>{started.id});

    // The tools' output reaches the tracks while the call goes on.
    const fs::path folder = vobi::meeting_dir(state.paths.support, started.id);
    ASSERT_TRUE(eventually([&] {
        return size_or_zero(folder / "mic.pcm") == mic_audio.size() &&
               size_or_zero(folder / "others.pcm") == others_audio.size();
    }));
    // 59.9 seconds later.
    clock->set(69.9, 1'800'000'060.3566);
    stop_meeting(state);
    EXPECT_FALSE(state.recording.has_value());
    EXPECT_TRUE(testkit::read_file(folder / "mic.pcm") == mic_audio);
    EXPECT_TRUE(testkit::read_file(folder / "others.pcm") == others_audio);
    const auto stopped = vobi::load_meeting(state.paths.support, started.id);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->status, vobi::MeetingStatus::processing);
    ASSERT_TRUE(stopped->ended_at.has_value());
    EXPECT_EQ(vobi::format_time_text(*stopped->ended_at), "2027-01-15T08:01:00Z");
    // No model is on disk: the meeting waits in the queue.
    EXPECT_EQ(state.job_queue, JobQueue{started.id});
    EXPECT_FALSE(state.running_job.has_value());

    const std::vector<std::string> want_calls = {
        "pactl [get-default-sink]",
        "pw-record [--rate=16000] [--channels=1] [--format=s16] [--target] [test_sink.monitor] [-]",
        "pw-record [--rate=16000] [--channels=1] [--format=s16] [-]",
    };
    EXPECT_EQ(tools.calls(), want_calls);
    const std::string log = log_text();
    EXPECT_NE(log.find(" notes output=loopback started=us.zoom.Zoom\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" notes stopped=59\n"), std::string::npos) << log;

    // Stopping again: nothing left to stop, nothing logged.
    stop_meeting(state);
    EXPECT_EQ(log_text(), log);
}

TEST_F(Recording, ThePausedMemoryLeavesTheMeetingOutAndTheSettingsMicrophoneIsUsed) {
    struct Case {
        const char* why;
        std::optional<double> paused_until;
        std::optional<bool> left_out;
    };
    const Case cases[] = {
        {"paused until later", 1'800'000'100.0, true},
        {"paused until earlier", 1'799'999'000.0, std::nullopt},
        {"not paused", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        vobi::Prefs prefs = vobi::default_prefs();
        prefs.memory_paused_until = c.paused_until;
        prefs.microphone = "usb_mic";
        write_settings(prefs);
        start_meeting(state, zoom);
        ASSERT_TRUE(state.recording.has_value()) << c.why;
        EXPECT_EQ(state.recording->meeting.left_out, c.left_out) << c.why;
        EXPECT_EQ(vobi::load_meeting(state.paths.support, state.recording->meeting.id)->left_out, c.left_out) << c.why;
        stop_meeting(state);
    }
    // The settings' microphone is the one recorded (whether the tools got
    // to log before each stop is theirs to say).
    for (const std::string& call : tools.calls()) {
        if (call.starts_with("pw-record") && call.find(".monitor") == std::string::npos) {
            EXPECT_EQ(call, "pw-record [--rate=16000] [--channels=1] [--format=s16] [--target] [usb_mic] [-]");
        }
    }
}

TEST_F(Recording, ARecorderThatCannotStartLeavesTheMeetingForThePendingScan) {
    fs::remove(tools.bin() / "pw-record");  // and no parecord either
    start_meeting(state, zoom);
    EXPECT_FALSE(state.recording.has_value());
    const auto meetings = vobi::list_meetings(state.paths.support);
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_EQ(meetings[0].status, vobi::MeetingStatus::recording);
    EXPECT_FALSE(meetings[0].ended_at.has_value());
    EXPECT_NE(log_text().find(" notes failed to start=os#2\n"), std::string::npos) << log_text();
}

TEST_F(Recording, AMeetingThatCannotBeCreatedRecordsNothingAndSaysNothing) {
    // Meetings/ is a file: no meeting folder can be made in it.
    testkit::write_file(state.paths.support / "Meetings", "");
    start_meeting(state, zoom);
    EXPECT_FALSE(state.recording.has_value());
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(Recording, AMeetingThatCannotBeSavedAtTheStopIsToldAndNotQueued) {
    start_meeting(state, zoom);
    ASSERT_TRUE(state.recording.has_value());
    const std::string id = state.recording->meeting.id;
    // meeting.json cannot be replaced: a folder has taken its name.
    const fs::path file = vobi::meeting_dir(state.paths.support, id) / "meeting.json";
    fs::remove(file);
    fs::create_directories(file / "in-the-way");
    stop_meeting(state);
    EXPECT_FALSE(state.recording.has_value());
    EXPECT_TRUE(state.job_queue.empty());
    EXPECT_NE(log_text().find(" notes failed to save=os#21 id=" + id + "\n"), std::string::npos) << log_text();
}

}  // namespace
