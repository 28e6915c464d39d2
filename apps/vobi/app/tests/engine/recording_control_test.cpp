// Starting and stopping a meeting's recording on a real run state: the
// meeting's folder and record, the recorder's tracks through stand-in
// recorder tools, the log, and the hand-over to processing.
#include "vobi-app/engine/recording_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/time_text.hpp>

#include "engine_fakes.hpp"
#include "vobi-app/engine/jobs.hpp"
#include "vobi-window/meeting_lookups.hpp"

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
    // The next `count` events the run loop would get, handled as it would.
    void handle_events(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            auto event = channel.second.recv_for(std::chrono::seconds(15));
            ASSERT_TRUE(event.has_value()) << "event " << i << " of " << count;
            (void)handle_run_event(state, tray, std::move(*event));
        }
    }
    // "summary: body" of each notice sent since the last call.
    std::vector<std::string> notice_texts() {
        std::vector<std::string> texts;
        for (const auto& n : notices()) texts.push_back(n.summary + ": " + n.body);
        return texts;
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
    // What the window saves while the call goes on outlives the stop.
    ASSERT_TRUE(vobi::edit_meeting(state.paths.support, started.id, [](vobi::Meeting& m) {
                    m.scratchpad = "typed during the call";
                    return true;
                }).has_value());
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
    EXPECT_EQ(stopped->scratchpad, "typed during the call");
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

// A recorder that cannot start ends the meeting failed at once, its folder
// kept, and the user is told: a notice, and the tray's line until a
// recording starts again.
TEST_F(Recording, ARecorderThatCannotStartEndsTheMeetingFailedAndSaysSo) {
    fs::remove(tools.bin() / "pw-record");  // and no parecord either
    start_meeting(state, zoom);
    EXPECT_FALSE(state.recording.has_value());
    const auto meetings = vobi::list_meetings(state.paths.support);
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_EQ(meetings[0].status, vobi::MeetingStatus::failed);
    EXPECT_EQ(meetings[0].failure, "recording");
    EXPECT_TRUE(meetings[0].ended_at.has_value());
    EXPECT_NE(log_text().find(" notes failed to start=os#2\n"), std::string::npos) << log_text();

    handle_events(1);
    EXPECT_EQ(notice_texts(), (std::vector<std::string>{"CAN'T RECORD: Recording could not start. Please try again."}));
    EXPECT_EQ(tray_status(state), "CAN'T RECORD");
    // Nothing is left for the pending scan to take.
    queue_pending_meetings(state);
    EXPECT_TRUE(state.job_queue.empty());

    tools.install_sound_tools();
    start_meeting(state, zoom);
    ASSERT_TRUE(state.recording.has_value());
    EXPECT_EQ(tray_status(state), "Taking notes \u00B7 0 min");
}

// pw-record that ends at once without a byte when <track>.dead is beside
// it, as it does without a sound server; else the usual stand-in.
constexpr const char* dying_recorder_script = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
track=mic
for a in "$@"; do case "$a" in *.monitor) track=others ;; esac; done
[ -f "$here/$track.dead" ] && exit 1
[ -f "$here/$track.raw" ] && cat "$here/$track.raw"
exec sleep 60
)SH";

// pactl whose get-default-sink fails when no-sink is beside it.
constexpr const char* sinkless_pactl_script = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
case "$1" in
  get-default-sink) [ -f "$here/no-sink" ] && exit 1; echo test_sink; exit 0 ;;
esac
exit 0
)SH";

// A track that records nothing is told while the call goes on, in the
// tray's line and a notice; a meeting whose tracks never got a byte ends
// failed ("recording") with its folder, and is never handed to processing.
TEST_F(Recording, ATrackThatRecordsNothingIsToldAndAnEmptyRecordingFails) {
    struct Case {
        const char* what;
        bool mic_dead;   // the microphone tool ends at once
        bool mic_mute;   // it runs but never writes
        bool no_sink;    // the default output cannot be found
        std::size_t told;               // notices while recording
        std::string last;               // the last of them (the tracks end in either order)
        std::string status;             // the tray's line while recording
        bool failed;                    // the meeting ends failed at the stop
        bool ended_at_once = false;     // ... or as soon as nothing can be heard
    };
    const std::string cant_hear_call =
        "CAN'T HEAR THE CALL: The others weren't heard in this call: these notes have your side only. "
        "Check the PC's sound.";
    const std::string cant_record = "CAN'T RECORD: Recording could not start. Please try again.";
    const Case cases[] = {
        {"no default output", false, false, true, 1, cant_hear_call, "CAN'T HEAR THE CALL", false},
        {"no microphone", true, false, false, 1, "CAN'T HEAR YOU: No microphone is available.", "CAN'T HEAR YOU",
         false},
        {"no sound server at all", true, false, true, 2, cant_record, "CAN'T RECORD", true, true},
        {"a microphone that never writes, no output", false, true, true, 1, cant_hear_call, "CAN'T HEAR THE CALL",
         true},
    };
    tools.install("pw-record", dying_recorder_script);
    tools.install("pactl", sinkless_pactl_script);
    for (const Case& c : cases) {
        for (const char* name : {"mic.dead", "no-sink", "mic.raw", "others.raw"}) fs::remove(tools.bin() / name);
        if (c.mic_dead) tools.file("mic.dead", "");
        if (c.no_sink) tools.file("no-sink", "");
        if (!c.mic_dead && !c.mic_mute) tools.file("mic.raw", std::string(640, '\0'));
        if (!c.no_sink) tools.file("others.raw", std::string(640, '\0'));
        state.job_queue.clear();

        start_meeting(state, zoom);
        ASSERT_TRUE(state.recording.has_value()) << c.what;
        const std::string id = state.recording->meeting.id;
        const fs::path folder = vobi::meeting_dir(state.paths.support, id);
        handle_events(c.told);
        const std::vector<std::string> told = notice_texts();
        ASSERT_EQ(told.size(), c.told) << c.what;
        EXPECT_EQ(told.back(), c.last) << c.what;
        EXPECT_EQ(tray_status(state), c.status) << c.what;
        if (c.ended_at_once) {
            // Ended failed without a stop: the tray offers a new start,
            // not a stop, and nothing waits for processing.
            EXPECT_FALSE(state.recording.has_value()) << c.what;
            const auto m = vobi::load_meeting(state.paths.support, id);
            ASSERT_TRUE(m.has_value()) << c.what;
            EXPECT_EQ(m->status, vobi::MeetingStatus::failed) << c.what;
            EXPECT_EQ(m->failure, "recording") << c.what;
            EXPECT_TRUE(m->ended_at.has_value()) << c.what;
            EXPECT_TRUE(fs::exists(folder / "mic.pcm")) << c.what;
            EXPECT_NE(log_text().find(" notes failed=recording id=" + id + "\n"), std::string::npos) << log_text();
            std::vector<std::string> choices;
            for (const TrayRow& row : tray_rows(state)) {
                if (const auto* choice = std::get_if<TrayChoice>(&row)) choices.push_back(choice->id);
            }
            EXPECT_EQ(std::count(choices.begin(), choices.end(), "stop"), 0) << c.what;
            EXPECT_EQ(std::count(choices.begin(), choices.end(), "take"), 1) << c.what;
            queue_pending_meetings(state);
            EXPECT_EQ(std::count(state.job_queue.begin(), state.job_queue.end(), id), 0) << c.what;
            EXPECT_FALSE(channel.second.try_recv()) << c.what;
            continue;
        }
        // What the live tools deliver is on disk before the stop.
        ASSERT_TRUE(eventually([&] {
            return size_or_zero(folder / "mic.pcm") == (c.mic_dead || c.mic_mute ? 0u : 640u) &&
                   size_or_zero(folder / "others.pcm") == (c.no_sink ? 0u : 640u);
        })) << c.what;

        stop_meeting(state);
        const auto m = vobi::load_meeting(state.paths.support, id);
        ASSERT_TRUE(m.has_value()) << c.what;
        if (c.failed) {
            EXPECT_EQ(m->status, vobi::MeetingStatus::failed) << c.what;
            EXPECT_EQ(m->failure, "recording") << c.what;
            EXPECT_TRUE(m->ended_at.has_value()) << c.what;
            EXPECT_TRUE(state.job_queue.empty()) << c.what;
            EXPECT_TRUE(fs::exists(folder / "mic.pcm")) << c.what;
            handle_events(1);
            EXPECT_EQ(notice_texts(), std::vector<std::string>{"NO NOTES: No notes: Vobi couldn't record this call."})
                << c.what;
            EXPECT_EQ(tray_status(state), "CAN'T RECORD") << c.what;
            EXPECT_NE(log_text().find(" notes failed=recording id=" + id + "\n"), std::string::npos) << log_text();
        } else {
            EXPECT_EQ(m->status, vobi::MeetingStatus::processing) << c.what;
            EXPECT_EQ(state.job_queue, JobQueue{id}) << c.what;
            EXPECT_EQ(tray_status(state).find("CAN'T"), std::string::npos) << c.what;
        }
        // Nothing more was told: a stop never reports a track.
        EXPECT_FALSE(channel.second.try_recv()) << c.what;
    }
}

TEST_F(Recording, AMeetingThatCannotBeCreatedRecordsNothingAndSaysNothing) {
    // Meetings/ is a file: no meeting folder can be made in it.
    testkit::write_file(state.paths.support / "Meetings", "");
    start_meeting(state, zoom);
    EXPECT_FALSE(state.recording.has_value());
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(Recording, AMeetingThatCannotBeSavedAtTheStopIsLoggedAndQueuedAllTheSame) {
    tools.file("mic.raw", std::string(640, '\0'));
    start_meeting(state, zoom);
    ASSERT_TRUE(state.recording.has_value());
    const std::string id = state.recording->meeting.id;
    ASSERT_TRUE(
        eventually([&] { return size_or_zero(vobi::meeting_dir(state.paths.support, id) / "mic.pcm") == 640; }));
    // meeting.json cannot be replaced: a folder has taken its name.
    const fs::path file = vobi::meeting_dir(state.paths.support, id) / "meeting.json";
    fs::remove(file);
    fs::create_directories(file / "in-the-way");
    stop_meeting(state);
    EXPECT_FALSE(state.recording.has_value());
    EXPECT_EQ(state.job_queue, JobQueue{id});
    EXPECT_NE(log_text().find(" notes failed to save=os#21 id=" + id + "\n"), std::string::npos) << log_text();
}

// A window looks at the calls at every moment while calls start and stop,
// as it does from its own process: a live call never looks failed to it,
// not between the start's first write and its lock nor between the stop's
// save and its letting go; and its looks never make a lock fail, the
// engine's at the start nor a child's on a call left behind, which the
// window keeps looking at all the while.
TEST_F(Recording, AWindowLookingOnNeverSeesALiveCallFailedNorMakesALockFail) {
    const fs::path& support = state.paths.support;
    tools.file("mic.raw", std::string(640, '\0'));
    vobi::Meeting left = vobi::new_meeting("Zoom", vobi::time_from_seconds(1'700'000'000.0));
    ASSERT_TRUE(vobi::create_meeting(support, left).has_value());

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> looks{0};
    std::atomic<int> live_seen_failed{0};
    std::atomic<int> left_seen_failed{0};
    std::jthread window([&] {
        while (!done.load()) {
            for (const std::string& id : vobi::meeting_folder_ids(support)) {
                const auto summary = vobi::load_meeting_summary(support, id);
                if (!summary) continue;
                if (vobi::window::meeting_as_shown(support, summary->meeting).status != vobi::MeetingStatus::failed)
                    continue;
                ++(id == left.id ? left_seen_failed : live_seen_failed);
            }
            looks.fetch_add(1);
            looks.notify_all();
        }
    });
    // Two whole looks after this moment.
    const auto looked_again = [&] {
        const std::uint64_t from = looks.load();
        for (std::uint64_t now = from; now < from + 2; now = looks.load()) looks.wait(now);
    };

    int refused = 0;
    for (int round = 0; round < 12; ++round) {
        start_meeting(state, zoom);
        ASSERT_TRUE(state.recording.has_value());
        const std::string id = state.recording->meeting.id;
        const fs::path folder = vobi::meeting_dir(support, id);
        ASSERT_TRUE(eventually([&] { return size_or_zero(folder / "mic.pcm") == 640; }));
        looked_again();
        stop_meeting(state);
        ASSERT_EQ(vobi::load_meeting(support, id)->status, vobi::MeetingStatus::processing);
        // Taken and let go as processing children take it.
        for (int take = 0; take < 100; ++take) {
            if (!vobi::lock_meeting_for_processing(support, left.id)) ++refused;
        }
        looked_again();
        state.job_queue.clear();
        fs::remove_all(folder);
    }
    done = true;
    window.join();
    EXPECT_EQ(live_seen_failed.load(), 0);
    EXPECT_EQ(refused, 0);
    EXPECT_GT(left_seen_failed.load(), 0) << "the call left behind is failed";
    EXPECT_EQ(log_text().find(" unlocked="), std::string::npos) << log_text();
}

}  // namespace
