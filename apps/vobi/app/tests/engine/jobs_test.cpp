// Processing jobs on a real run state: the child's last line of stderr, the
// job watcher over real child processes, one child at a time, and the scan
// for meetings left unfinished.
#include "vobi-app/engine/jobs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <vobi-core/models/models.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/time_text.hpp>

#include "../../src/engine/jobs_detail.hpp"
#include "engine_fakes.hpp"
#include "vobi-app/engine/recording_control.hpp"
#include "vobi-app/processing/processing.hpp"
#include <vobi-core/records/processing_lock.hpp>

namespace {

using namespace engine_test;
using namespace vobi::app;
using vobi::lock_meeting_for_processing;
using nlohmann::json;

std::string tail_of(std::string_view stream, std::size_t piece) {
    StderrTail tail;
    for (std::size_t at = 0; at < stream.size(); at += piece) tail.feed(stream.substr(at, piece));
    return tail.last_line();
}

TEST(StderrTail, TheLastLineThatIsNotBlankTrimmedAndCut) {
    const std::string e_acute = "\xc3\xa9";
    std::string long_accented;
    for (int i = 0; i < 300; ++i) long_accented += e_acute;
    struct Case {
        const char* why;
        std::string stream;
        std::string line;
    };
    const Case cases[] = {
        {"nothing", "", ""},
        {"only blank lines", "\n  \n\t\r\n", ""},
        {"the outcome line, then blank lines", "working\nvobi: abc ready: Weekly\n\n   \n", "vobi: abc ready: Weekly"},
        {"a carriage return ends with the line", "first\r\nsecond\r\n", "second"},
        {"a last line without a line feed", "first\n  second  ", "second"},
        {"300 characters give their first 200", std::string(300, 'x') + "\n", std::string(200, 'x')},
        {"characters, not bytes", long_accented + "\n", long_accented.substr(0, 400)},
        {"white space in front does not count", std::string(50, ' ') + std::string(250, 'y'), std::string(200, 'y')},
        {"invalid bytes replaced", "bad \xff\xfe end\n", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
        {"no-break space is white space", "\xc2\xa0 done \xc2\xa0\n", "done"},
        {"an endless line keeps its start", "z" + std::string(3 << 20, 'q') + "\n", "z" + std::string(199, 'q')},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
            if (piece == 1 && c.stream.size() > 100000) continue;
            EXPECT_TRUE(tail_of(c.stream, piece) == c.line) << c.why << " in pieces of " << piece;
        }
    }
}

// Both ends of the outcome line: a title of several lines still gives the
// watcher the whole outcome line, not the title's last line.
TEST(StderrTail, ReadsTheOutcomeLineOfAMultiLineTitleWhole) {
    vobi::Meeting meeting = vobi::new_meeting("Zoom", vobi::time_from_seconds(1'800'000'000.0));
    meeting.notes = vobi::Notes{};
    meeting.notes->title = "Roadmap\nfailed: disk";
    const std::string line = "vobi: " + process_outcome_text(ProcessReady{meeting});
    EXPECT_EQ(tail_of(line + "\n", 4096), line);
    EXPECT_EQ(line, "vobi: " + meeting.id + " ready: Roadmap\\x0afailed: disk");
}

// A stand-in for the processing child: reports its arguments and where its
// standard input and output go to `report`, copies `err_file` to stderr,
// then exits with `code` (a negative code: killed by that signal).
std::string child_script(const fs::path& report, const fs::path& err_file, int code) {
    std::string script = std::string("#!") + VOBI_PYTHON + "\n" +
                         "import json, os, sys\n"
                         "streams = [os.readlink('/proc/self/fd/%d' % n) for n in (0, 1)]\n"
                         "with open(" +
                         json(report.string()).dump() +
                         ", 'a') as f:\n"
                         "    f.write(json.dumps({'args': sys.argv[1:], 'streams': streams}) + '\\n')\n"
                         "with open(" +
                         json(err_file.string()).dump() +
                         ", 'rb') as f:\n"
                         "    sys.stderr.buffer.write(f.read())\n"
                         "sys.stderr.flush()\n";
    if (code < 0) return script + "os.kill(os.getpid(), " + std::to_string(-code) + ")\n";
    return script + "sys.exit(" + std::to_string(code) + ")\n";
}

using testkit::Immutable;

class Jobs : public EngineState {
protected:
    fs::path report = root / "child.jsonl";

    fs::path install_child(std::string_view err, int code) {
        const fs::path path = root / "child";
        testkit::write_file(root / "child.err", err);
        testkit::write_file(path, child_script(report, root / "child.err", code));
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    ProcessEnded watch(const std::optional<fs::path>& executable, const std::string& id = "m1") {
        auto [sender, receiver] = make_run_channel();
        watch_processing_job(std::move(sender), id, executable);
        auto event = receiver.try_recv();
        EXPECT_TRUE(event.has_value());
        return std::get<ProcessEnded>(*event);
    }
    std::vector<json> reports() const {
        std::vector<json> found;
        if (!fs::exists(report)) return found;
        std::istringstream in(testkit::read_file(report));
        for (std::string line; std::getline(in, line);) found.push_back(json::parse(line));
        return found;
    }
    // Tiny stand-ins for the core bundles, complete on disk.
    void models_on_disk() {
        json catalogue = json::object();
        for (const auto* model : vobi::core_bundles()) {
            catalogue[model->id] =
                json::array({{{"name", "weights.bin"}, {"size", 3}, {"sha256", std::string(64, 'a')}}});
        }
        testkit::write_file(root / "catalogue.json", catalogue.dump());
        ASSERT_TRUE(vobi::install_test_catalogue(root / "catalogue.json").has_value());
        for (const auto* model : vobi::core_bundles()) {
            fs::create_directories(state.paths.dirs.models / model->id);
            testkit::write_file(state.paths.dirs.models / model->id / "weights.bin", "abc");
        }
    }
    void TearDown() override {
        testkit::write_file(root / "built-in.json", "{}");
        (void)vobi::install_test_catalogue(root / "built-in.json");
    }
    vobi::Meeting saved_meeting(vobi::MeetingStatus status, double start) {
        vobi::Meeting meeting = vobi::new_meeting("Zoom", vobi::time_from_seconds(start));
        meeting.status = status;
        EXPECT_TRUE(vobi::create_meeting(state.paths.support, meeting).has_value());
        return meeting;
    }
    // Tracks that stopped at `stopped` (seconds since 1970) and a record
    // last written `written` seconds from then: before them, as a recording
    // left so has them, or after (My notes saved, a rename, a write-back).
    void tracks_stopped_at(const std::string& id, double stopped, double written = -90.0) const {
        const fs::path folder = vobi::meeting_dir(state.paths.support, id);
        testkit::write_file(folder / "mic.pcm", std::string(640, '\0'));
        testkit::write_file(folder / "others.pcm", std::string(320, '\0'));
        const auto at = [](double seconds) {
            const double whole = std::floor(seconds);
            return std::array<timespec, 2>{
                timespec{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)},
                timespec{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)}};
        };
        for (const auto& [file, when] : {std::pair{"meeting.json", stopped + written}, std::pair{"mic.pcm", stopped},
                                         std::pair{"others.pcm", stopped - 0.5}}) {
            const auto times = at(when);
            ASSERT_EQ(::utimensat(AT_FDCWD, (folder / file).c_str(), times.data(), 0), 0) << file;
        }
    }
};

TEST_F(Jobs, TheWatcherReportsHowTheChildEnded) {
    struct Case {
        const char* why;
        std::string err;
        int code;
        ProcessEnded want;
    };
    const Case cases[] = {
        {"ready", "vobi: m1 ready: Weekly\n\n", 0, {"m1", "vobi: m1 ready: Weekly", true, 0, false}},
        {"nothing said", "vobi: notes empty=1 stopped=4\n", 3, {"m1", "vobi: notes empty=1 stopped=4", true, 3, true}},
        {"failed", "vobi: transcription: boom\n", 1, {"m1", "vobi: transcription: boom", true, 1, false}},
        {"killed", "half a li", -9, {"m1", "half a li", false, 0, false}},
        {"eight megabytes of stderr", std::string(8 << 20, 'w') + "\nlast\n", 1, {"m1", "last", true, 1, false}},
    };
    for (const Case& c : cases) {
        fs::remove(report);
        const ProcessEnded got = watch(install_child(c.err, c.code));
        EXPECT_EQ(got.meeting_id, c.want.meeting_id) << c.why;
        EXPECT_EQ(got.error_line, c.want.error_line) << c.why;
        EXPECT_EQ(got.exited, c.want.exited) << c.why;
        EXPECT_EQ(got.code, c.want.code) << c.why;
        EXPECT_EQ(got.nothing_said, c.want.nothing_said) << c.why;
        const auto started = reports();
        ASSERT_EQ(started.size(), 1u) << c.why;
        EXPECT_EQ(started[0]["args"], json({"--process", "m1"})) << c.why;
        EXPECT_EQ(started[0]["streams"], json({"/dev/null", "/dev/null"})) << c.why;
    }
    // No program, or one that is not there.
    for (const std::optional<fs::path>& missing : {std::optional<fs::path>(), std::optional(root / "nowhere")}) {
        const ProcessEnded got = watch(missing);
        EXPECT_EQ(got.error_line, "spawn failed");
        EXPECT_FALSE(got.exited);
        EXPECT_EQ(got.code, 0);
        EXPECT_FALSE(got.nothing_said);
    }
}

TEST_F(Jobs, OneChildAtATimeInQueueOrderOnceTheModelsAreThere) {
    state.executable = install_child("vobi: done\n", 0);
    enqueue_meeting(state, "a");
    enqueue_meeting(state, "b");
    enqueue_meeting(state, "a");  // already queued
    EXPECT_EQ(state.job_queue, (JobQueue{"a", "b"}));
    EXPECT_FALSE(state.running_job.has_value()) << "started without models";

    models_on_disk();
    start_next_job(state);
    EXPECT_TRUE(state.models_ready);
    EXPECT_EQ(state.running_job, "a");
    EXPECT_EQ(state.job_queue, JobQueue{"b"});
    enqueue_meeting(state, "a");  // the running one
    EXPECT_EQ(state.job_queue, JobQueue{"b"});

    // Each end starts the next: "a", then "b", then nothing.
    for (const char* id : {"a", "b"}) {
        auto event = channel.second.recv_for(std::chrono::seconds(15));
        ASSERT_TRUE(event.has_value());
        const ProcessEnded ended = std::get<ProcessEnded>(*event);
        EXPECT_EQ(ended.meeting_id, id);
        EXPECT_EQ(handle_run_event(state, tray, ended), LoopStep::go_on);
    }
    EXPECT_FALSE(state.running_job.has_value());
    EXPECT_TRUE(state.job_queue.empty());
    const auto started = reports();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0]["args"], json({"--process", "a"}));
    EXPECT_EQ(started[1]["args"], json({"--process", "b"}));
}

TEST_F(Jobs, AChildThatFindsItsMeetingHeldLeavesItToTheHolder) {
    const vobi::Meeting meeting = saved_meeting(vobi::MeetingStatus::processing, 1'800'000'000.0);
    auto held = lock_meeting_for_processing(state.paths.support, meeting.id);
    ASSERT_TRUE(held.has_value());
    state.running_job = meeting.id;
    handle_run_event(state, tray,
                     ProcessEnded{.meeting_id = meeting.id,
                                  .error_line = "vobi: " + meeting.id + ": already being processed",
                                  .exited = true,
                                  .code = 1,
                                  .nothing_said = false});
    EXPECT_FALSE(state.running_job.has_value());
    EXPECT_EQ(vobi::load_meeting(state.paths.support, meeting.id)->status, vobi::MeetingStatus::processing);
    EXPECT_TRUE(notices().empty());
}

TEST_F(Jobs, ThePendingScanQueuesWhatIsLeftUnfinishedOldestFirst) {
    // This device is known by its roster; another device's meeting is not ours.
    const std::string me(64, 'a');
    fs::create_directories(state.paths.support / "sync");
    testkit::write_file(state.paths.support / "sync/devices.json",
                        json({{"me", me}, {"devices", json::array()}}).dump());
    const auto recording = saved_meeting(vobi::MeetingStatus::recording, 1'800'000'300.0);
    tracks_stopped_at(recording.id, 1'800'000'360.125);
    const auto processing = saved_meeting(vobi::MeetingStatus::processing, 1'800'000'100.0);
    const auto ready = saved_meeting(vobi::MeetingStatus::ready, 1'800'000'200.0);
    const auto failed = saved_meeting(vobi::MeetingStatus::failed, 1'800'000'050.0);
    auto elsewhere = saved_meeting(vobi::MeetingStatus::processing, 1'800'000'000.0);
    elsewhere.recorded_by = std::string(64, 'b');
    ASSERT_TRUE(vobi::save_meeting(state.paths.support, elsewhere).has_value());
    auto here = saved_meeting(vobi::MeetingStatus::processing, 1'800'000'010.0);
    here.recorded_by = me;
    ASSERT_TRUE(vobi::save_meeting(state.paths.support, here).has_value());
    // One held by a child an earlier engine left running.
    const auto held = saved_meeting(vobi::MeetingStatus::processing, 1'800'000'020.0);
    auto lock = lock_meeting_for_processing(state.paths.support, held.id);
    ASSERT_TRUE(lock.has_value());
    // And the one being recorded now.
    start_meeting(state, vobi::CallApp{.name = "Zoom", .key = "zoom", .exe = std::nullopt});
    ASSERT_TRUE(state.recording.has_value());
    const std::string live = state.recording->meeting.id;

    clock->set(100.0, 1'800'000'400.25);
    queue_pending_meetings(state);
    EXPECT_EQ(state.job_queue, (JobQueue{here.id, processing.id, recording.id}));
    const auto ended = vobi::load_meeting(state.paths.support, recording.id);
    EXPECT_EQ(ended->status, vobi::MeetingStatus::processing);
    ASSERT_TRUE(ended->ended_at.has_value());
    // Ended where its tracks stopped, not at the scan a minute later; stored
    // as its whole-second text, as every time in meeting.json is.
    EXPECT_EQ(vobi::format_time_text(*ended->ended_at), "2027-01-15T08:06:00Z");
    EXPECT_EQ(vobi::load_meeting(state.paths.support, live)->status, vobi::MeetingStatus::recording);
    EXPECT_EQ(vobi::load_meeting(state.paths.support, ready.id)->status, vobi::MeetingStatus::ready);
    EXPECT_EQ(vobi::load_meeting(state.paths.support, failed.id)->status, vobi::MeetingStatus::failed);
    stop_meeting(state);
}

// A call a recorder or child of an earlier build still holds, by a flock
// alone that no probe sees, is neither ended nor queued by the scan; it is
// taken up by the first scan after its holder lets go.
TEST_F(Jobs, TheScanLeavesACallHeldByAFlockAlone) {
    const auto recording = saved_meeting(vobi::MeetingStatus::recording, 1'800'000'300.0);
    tracks_stopped_at(recording.id, 1'800'000'360.125);
    const auto processing = saved_meeting(vobi::MeetingStatus::processing, 1'800'000'100.0);
    const auto lock_file = [&](const vobi::Meeting& m) {
        return vobi::meeting_dir(state.paths.support, m.id) / std::string(vobi::processing_lock_name);
    };
    std::optional<testkit::FlockHolder> recorder(std::in_place, lock_file(recording));
    std::optional<testkit::FlockHolder> child(std::in_place, lock_file(processing));
    ASSERT_TRUE(recorder->held() && child->held());
    const std::string before = testkit::read_file(vobi::meeting_json_path(state.paths.support, recording.id));
    queue_pending_meetings(state);
    EXPECT_TRUE(state.job_queue.empty());
    EXPECT_EQ(testkit::read_file(vobi::meeting_json_path(state.paths.support, recording.id)), before);
    recorder.reset();
    child.reset();
    queue_pending_meetings(state);
    EXPECT_EQ(state.job_queue, (JobQueue{processing.id, recording.id}));
    EXPECT_EQ(vobi::load_meeting(state.paths.support, recording.id)->status, vobi::MeetingStatus::processing);
}

// However long after its tracks stopped the record of a call left behind
// was last written, the scan ends the call where its tracks stopped.
TEST_F(Jobs, TheScanEndsACallLeftBehindWhereItsTracksStopped) {
    const double stopped = 1'800'000'004.25;
    for (const double written : {-90.0, 40.0, 3600.0}) {
        const auto recording = saved_meeting(vobi::MeetingStatus::recording, 1'800'000'000.0);
        tracks_stopped_at(recording.id, stopped, written);
        clock->set(100.0, stopped + 7200.0);
        queue_pending_meetings(state);
        const auto ended = vobi::load_meeting(state.paths.support, recording.id);
        ASSERT_TRUE(ended.has_value() && ended->ended_at.has_value()) << written;
        EXPECT_EQ(ended->status, vobi::MeetingStatus::processing) << written;
        EXPECT_EQ(vobi::format_time_text(*ended->ended_at), "2027-01-15T08:00:04Z") << "record written " << written;
        ASSERT_TRUE(vobi::delete_meeting(state.paths.support, recording.id).has_value());
        state.job_queue.clear();
    }
}

// The scan lists meetings without their turns; a meeting it ends is saved
// from its whole file, so what it had recorded stays.
TEST_F(Jobs, AMeetingEndedByTheScanKeepsItsTurns) {
    auto recording = saved_meeting(vobi::MeetingStatus::recording, 1'800'000'300.0);
    recording.turns = std::vector<vobi::Turn>{{.end = 2.0, .speaker = "Me", .start = 1.0, .text = "first words"}};
    ASSERT_TRUE(vobi::save_meeting(state.paths.support, recording).has_value());
    saved_meeting(vobi::MeetingStatus::ready, 1'800'000'200.0);

    queue_pending_meetings(state);
    EXPECT_EQ(state.job_queue, JobQueue{recording.id});
    const auto ended = vobi::load_meeting(state.paths.support, recording.id);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, vobi::MeetingStatus::processing);
    EXPECT_EQ(ended->turns, recording.turns);
    ASSERT_TRUE(state.meeting_summaries);  // kept for the next scan
    queue_pending_meetings(state);
    EXPECT_EQ(state.job_queue, JobQueue{recording.id});  // queued once
}

// A call whose record cannot be saved at the stop (a full disk) is still
// handed to processing; what the child cannot finish leaves the file saying
// recording, and the pending scan takes it up once the disk takes it again.
TEST_F(Jobs, ACallThatCannotBeSavedAtTheStopIsProcessedAllTheSame) {
    models_on_disk();
    state.executable = install_child("vobi: cannot create meeting.json\n", 1);
    tools.file("mic.raw", std::string(640, '\0'));
    start_meeting(state, vobi::CallApp{.name = "Zoom", .key = "zoom", .exe = std::nullopt});
    ASSERT_TRUE(state.recording.has_value());
    const std::string id = state.recording->meeting.id;
    const fs::path folder = vobi::meeting_dir(state.paths.support, id);
    ASSERT_TRUE(eventually([&] { return size_or_zero(folder / "mic.pcm") == 640; }));
    {
        const Immutable frozen(folder);
        if (!frozen.set()) {
            stop_meeting(state);
            GTEST_SKIP() << "no immutable folders on this file system";
        }
        stop_meeting(state);
        EXPECT_EQ(state.running_job, id);
        EXPECT_NE(log_text().find(" notes failed to save=os#1 id=" + id + "\n"), std::string::npos) << log_text();
        auto event = channel.second.recv_for(std::chrono::seconds(15));
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(handle_run_event(state, tray, std::move(*event)), LoopStep::go_on);
        EXPECT_FALSE(state.running_job.has_value());
        EXPECT_EQ(vobi::load_meeting(state.paths.support, id)->status, vobi::MeetingStatus::recording);
        const auto told = notices();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].summary, "NO NOTES");
        // Whatever the child said, what keeps the call from its notes is
        // the folder that takes no writes.
        EXPECT_EQ(told[0].body, "No notes: Vobi couldn't save this call.");
        EXPECT_TRUE(vobi::meeting_marked_unsaved(state.paths.support, id)) << "the window is told too";
    }
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0]["args"], json({"--process", id}));

    // Room again: the scan ends it and hands it over once more.
    queue_pending_meetings(state);
    EXPECT_EQ(state.running_job, id);
    EXPECT_EQ(vobi::load_meeting(state.paths.support, id)->status, vobi::MeetingStatus::processing);
    auto event = channel.second.recv_for(std::chrono::seconds(15));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(std::get<ProcessEnded>(*event).meeting_id, id);
    EXPECT_EQ(reports().size(), 2u);
}

// The run loop on a thread of its own, ended by a quit and joined however
// the test ends; the test touches the run state only once it has ended.
class RunningLoop {
public:
    RunningLoop(RunState& state, const TrayHandle& tray, RunReceiver& events)
        : events_(state.events), thread_([&state, &tray, &events] { run_event_loop(state, tray, events); }) {}
    ~RunningLoop() { stop(); }
    RunningLoop(const RunningLoop&) = delete;
    RunningLoop& operator=(const RunningLoop&) = delete;
    void stop() {
        if (!thread_.joinable()) return;
        (void)send_run_event(events_, QuitRequested{});
        thread_.join();
    }

private:
    RunSender events_;
    std::thread thread_;
};

// A full disk at the stop strands the call: the child cannot save it and
// the failed mark cannot be saved either, so its file says recording with
// no engine recording it. The running engine looks again while one is
// stranded and takes it up as soon as the folder takes writes again, with
// no restart; the failure, told once, names the disk.
TEST_F(Jobs, AStrandedCallIsTakenUpByTheRunningEngineOnceItCanBeWritten) {
    models_on_disk();
    state.executable = install_child("vobi: disk: cannot create meeting.json: No space left on device\n", 1);
    state.pending_retry = std::chrono::milliseconds(20);
    tools.file("mic.raw", std::string(640, '\0'));
    start_meeting(state, vobi::CallApp{.name = "Zoom", .key = "zoom", .exe = std::nullopt});
    ASSERT_TRUE(state.recording.has_value());
    const std::string id = state.recording->meeting.id;
    const fs::path folder = vobi::meeting_dir(state.paths.support, id);
    ASSERT_TRUE(eventually([&] { return size_or_zero(folder / "mic.pcm") == 640; }));
    auto frozen = std::make_optional<Immutable>(folder);
    if (!frozen->set()) {
        stop_meeting(state);
        GTEST_SKIP() << "no immutable folders on this file system";
    }
    stop_meeting(state);
    (void)notices();
    const auto next_notice = [&]() -> std::optional<vobi::app::Notify> {
        while (auto request = tray_channel.second.recv_for(std::chrono::seconds(15))) {
            if (auto* n = std::get_if<vobi::app::Notify>(&*request)) return *n;
        }
        return std::nullopt;
    };
    const std::string cant_save = "No notes: Vobi couldn't save this call.";
    const std::string failed_to_save = " notes failed to save=os#1 id=" + id + "\n";
    {
        RunningLoop loop(state, tray, channel.second);
        const auto told = next_notice();
        ASSERT_TRUE(told.has_value());
        EXPECT_EQ(told->summary, "NO NOTES");
        EXPECT_EQ(told->body, cant_save);
        // Still no room: the scans that come find it and leave it, and say
        // nothing more.
        const auto failures = [&] {
            const std::string log = log_text();
            std::size_t n = 0;
            for (auto at = log.find(failed_to_save); at != std::string::npos; at = log.find(failed_to_save, at + 1)) ++n;
            return n;
        };
        ASSERT_TRUE(eventually([&] { return failures() >= 3; })) << log_text();
        EXPECT_EQ(reports().size(), 1u);
        frozen.reset();
        // Room again: the next scan hands it to a second child, whose end
        // (the same stand-in) now marks it failed for good.
        const auto second = next_notice();
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->body, cant_save);
        loop.stop();
    }
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1]["args"], json({"--process", id}));
    const auto after = vobi::load_meeting(state.paths.support, id);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, vobi::MeetingStatus::failed);
    EXPECT_EQ(after->failure, "disk");
    EXPECT_TRUE(state.stranded.empty());
    EXPECT_FALSE(state.running_job.has_value());
}

TEST_F(Jobs, AMeetingLeftRecordingThatCannotBeSavedIsToldAndNotQueued) {
    const auto recording = saved_meeting(vobi::MeetingStatus::recording, 1'800'000'300.0);
    tracks_stopped_at(recording.id, 1'800'000'360.125);
    const std::string before =
        testkit::read_file(vobi::meeting_dir(state.paths.support, recording.id) / "meeting.json");
    {
        const Immutable frozen(vobi::meeting_dir(state.paths.support, recording.id));
        if (!frozen.set()) GTEST_SKIP() << "no immutable folders on this file system";
        queue_pending_meetings(state);
    }
    EXPECT_TRUE(state.job_queue.empty());
    EXPECT_EQ(testkit::read_file(vobi::meeting_dir(state.paths.support, recording.id) / "meeting.json"), before);
    EXPECT_NE(log_text().find(" notes failed to save=os#1 id=" + recording.id + "\n"), std::string::npos) << log_text();
    EXPECT_TRUE(vobi::meeting_marked_unsaved(state.paths.support, recording.id));
    // Once the disk takes it again, the next scan ends and queues it, as
    // ending where its tracks stopped, however long it waited.
    clock->set(100.0, 1'800'003'600.0);
    queue_pending_meetings(state);
    EXPECT_EQ(state.job_queue, JobQueue{recording.id});
    const auto ended = vobi::load_meeting(state.paths.support, recording.id);
    ASSERT_TRUE(ended.has_value() && ended->ended_at.has_value());
    EXPECT_EQ(vobi::format_time_text(*ended->ended_at), "2027-01-15T08:06:00Z");
    EXPECT_FALSE(vobi::meeting_marked_unsaved(state.paths.support, recording.id));
}

}  // namespace
