// `vobi-app --process <id>` end to end: the real program on meeting folders
// with synthesized tracks and the generated models, judged by its exit
// status, its last stderr line and what it leaves in the support folder.
#include "processing_fixture.hpp"

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/turns.hpp>
#include <vobi-core/telemetry/queue.hpp>
#include <vobi-app/processing/processing.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>

namespace {

using namespace proctest;
namespace fs = std::filesystem;

MeetingFiles call_files() {
    const auto& call = two_speaker_call();
    MeetingFiles files;
    files.mic = call.mic;
    files.others = call.others;
    files.context = two_speaker_context();
    return files;
}

std::string joined(const std::vector<SpokenWord>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w.word;
    return out;
}

// The turns' texts of each label, in order, joined by spaces.
std::map<std::string, std::string> text_by_speaker(const vobi::Meeting& m) {
    std::map<std::string, std::string> out;
    for (const auto& turn : m.turns.value_or(std::vector<vobi::Turn>{})) {
        auto& text = out[turn.speaker];
        text += (text.empty() ? "" : " ") + turn.text;
    }
    return out;
}

// A row waiting in the queue before a run. The runs are test runs, whose
// identifier empties the queue whenever they queue an event: the row's fate
// tells whether the run queued one.
void seed_queue(const Installation& inst) {
    vobi::TelemetryQueue queue;
    queue.rows.push_back(vobi::QueuedRow{.id = 1, .row = {{"event", "app_opened"}}});
    queue.next_row_id = 2;
    ASSERT_TRUE(vobi::write_telemetry_queue(inst.support(), queue));
}
std::size_t queued_rows(const Installation& inst) { return vobi::read_telemetry_queue(inst.support()).rows.size(); }

bool has_audio(const Installation& inst, const std::string& id) {
    return fs::exists(inst.meeting_folder(id) / "mic.pcm") && fs::exists(inst.meeting_folder(id) / "others.pcm");
}

// Turns under the diarized labels, voices named from the call context,
// voices.json beside meeting.json, the audio gone and the meeting indexed.
// No model server and no notes model on disk: ready without notes.
TEST(ProcessCommand, ReadyMeetingWithTurnsAndNamedVoices) {
    InstallOptions setup;
    setup.memory = true;
    setup.notes_model = "";
    Installation inst(setup);
    const std::string id = inst.add_meeting(call_files());
    seed_queue(inst);

    const AppRun run = inst.process(id);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.last_line, "vobi: " + id + " ready: Weekly sync");
    EXPECT_EQ(queued_rows(inst), 0u);  // notes_written
    const auto m = inst.meeting(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(vobi::meeting_display_title(*m), "Weekly sync");
    EXPECT_EQ(m->status, vobi::MeetingStatus::ready);
    EXPECT_FALSE(m->failure);

    // The user's words under "Me", each other voice's under its own label.
    const auto& call = two_speaker_call();
    auto texts = text_by_speaker(*m);
    EXPECT_EQ(texts, (std::map<std::string, std::string>{{"Me", joined(call.mic_words)},
                                                         {"Speaker 1", joined(call.first_words)},
                                                         {"Speaker 2", joined(call.second_words)}}));

    // Named by who the call app showed speaking.
    ASSERT_TRUE(m->voices);
    std::map<std::string, std::string> names;
    for (const auto& v : *m->voices) names[v.label] = v.name.value_or("");
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"Speaker 1", "Ana Lima"}, {"Speaker 2", "Bo Chen"}}));
    EXPECT_EQ(m->you, "Dana Reyes");

    // voices.json: one compact object, a print per diarized label.
    const std::string voices_text = testkit::read_file(inst.meeting_folder(id) / "voices.json");
    EXPECT_EQ(voices_text.find('\n'), std::string::npos);
    EXPECT_EQ(voices_text.find(", "), std::string::npos);
    EXPECT_EQ(voices_text.find(": "), std::string::npos);
    const auto voices = nlohmann::json::parse(voices_text);
    ASSERT_TRUE(voices.is_object());
    std::set<std::string> keys;
    for (const auto& [key, print] : voices.items()) {
        keys.insert(key);
        EXPECT_TRUE(print.is_array() && !print.empty()) << key;
    }
    EXPECT_EQ(keys, (std::set<std::string>{"Speaker 1", "Speaker 2"}));

    ASSERT_TRUE(m->timings);
    for (const char* stage : {"words", "vbx", "total"}) EXPECT_TRUE(m->timings->contains(stage)) << stage;
    EXPECT_FALSE(m->timings->contains("notes"));
    EXPECT_FALSE(m->notes);
    EXPECT_FALSE(m->model);

    EXPECT_FALSE(fs::exists(inst.meeting_folder(id) / "mic.pcm"));
    EXPECT_FALSE(fs::exists(inst.meeting_folder(id) / "others.pcm"));
    EXPECT_TRUE(fs::exists(inst.support() / "memory" / "index.sqlite"));
}

// The notes model on disk writes the notes; the tier's word is stored, and
// the notes' title becomes the meeting's title.
TEST(ProcessCommand, NotesByTheModelOnDisk) {
    Installation inst;
    const std::string id = inst.add_meeting(call_files());

    const AppRun run = inst.process(id);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.last_line, "vobi: " + id + " ready: Hello");
    const auto m = inst.meeting(id);
    ASSERT_TRUE(m && m->notes);
    EXPECT_EQ(vobi::meeting_display_title(*m), "Hello");
    EXPECT_EQ(m->notes->title, "Hello");
    EXPECT_EQ(m->model, "fast");
    ASSERT_TRUE(m->timings);
    EXPECT_TRUE(m->timings->contains("notes"));
    EXPECT_GE(m->timings->at("total"), m->timings->at("notes"));
}

// With keepAudio on the tracks of a ready meeting stay; with memory off no
// index is made. A meeting processed again while no notes writer is at hand
// keeps its earlier notes, and its turns and timings are new.
TEST(ProcessCommand, KeepAudioKeepsTheTracks) {
    InstallOptions setup;
    setup.keep_audio = true;
    setup.notes_model = "";
    Installation inst(setup);
    const std::string id = inst.add_meeting(call_files());
    auto earlier = inst.meeting(id);
    ASSERT_TRUE(earlier);
    earlier->notes.emplace();
    earlier->notes->title = "Earlier notes";
    earlier->model = "balanced";
    earlier->timings = std::map<std::string, double>{{"stale", 1.0}};
    earlier->turns = std::vector<vobi::Turn>(1);
    earlier->turns->front().speaker = "Speaker 9";
    earlier->turns->front().text = "old words";
    ASSERT_TRUE(vobi::save_meeting(inst.support(), *earlier));

    const AppRun run = inst.process(id);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto m = inst.meeting(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, vobi::MeetingStatus::ready);
    EXPECT_TRUE(has_audio(inst, id));
    EXPECT_FALSE(fs::exists(inst.support() / "memory" / "index.sqlite"));
    ASSERT_TRUE(m->notes);
    EXPECT_EQ(m->notes->title, "Earlier notes");
    EXPECT_EQ(m->model, "balanced");
    EXPECT_EQ(text_by_speaker(*m).size(), 3u);
    EXPECT_FALSE(text_by_speaker(*m).contains("Speaker 9"));
    ASSERT_TRUE(m->timings);
    EXPECT_FALSE(m->timings->contains("stale"));
}

// While settings.json does not read, its defaults would turn people memory
// on and could delete audio the user keeps: the run keeps the audio, stores
// no voice and writes no index, and never rewrites the file.
TEST(ProcessCommand, DamagedSettingsKeepTheAudioAndRememberNobody) {
    struct Case {
        const char* what;
        const char* settings;
        bool damaged;
    };
    const Case cases[] = {
        {"readable, memory on", R"({"keepAudio":false,"memory":true})", false},
        {"a strict field spoilt", R"({"keepAudio":false,"memory":false,"muted":"yes"})", true},
        {"cut short", R"({"keepAudio":false,"memory":fa)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstallOptions setup;
        setup.notes_model = "";
        Installation inst(setup);
        testkit::write_file(inst.support() / "settings.json", c.settings);
        const std::string id = inst.add_meeting(call_files());

        const AppRun run = inst.process(id);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto m = inst.meeting(id);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status, vobi::MeetingStatus::ready);
        ASSERT_TRUE(m->voices);
        for (const auto& v : *m->voices) EXPECT_TRUE(v.name) << v.label;  // naming still runs
        EXPECT_EQ(has_audio(inst, id), c.damaged);
        EXPECT_EQ(fs::exists(inst.support() / "people.json"), !c.damaged);
        EXPECT_EQ(fs::exists(inst.support() / "memory" / "index.sqlite"), !c.damaged);
        EXPECT_EQ(testkit::read_file(inst.support() / "settings.json"), c.settings);
    }
}

// A meeting processed before whose audio was removed (keepAudio off) is not
// taken for one where nothing was said: processing it again fails and leaves
// its folder byte for byte as it was.
TEST(ProcessCommand, NoAudioLeftLeavesAProcessedMeetingAlone) {
    InstallOptions setup;
    setup.notes_model = "";
    Installation inst(setup);
    const std::string id = inst.add_meeting(call_files());
    const AppRun first = inst.process(id);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_FALSE(has_audio(inst, id));

    const auto folder_files = [&] {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(inst.meeting_folder(id), ec))
            files[entry.path().filename().string()] = testkit::read_file(entry.path());
        return files;
    };
    const auto before = folder_files();
    ASSERT_TRUE(before.contains("meeting.json"));
    const AppRun again = inst.process(id);
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_EQ(again.last_line, "vobi: " + id + ": no audio left to process again");
    EXPECT_EQ(folder_files(), before);
    const auto m = inst.meeting(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, vobi::MeetingStatus::ready);

    // A meeting the window set back to processing keeps its snapshot of the
    // earlier run; without audio it stays as it is too.
    MeetingFiles no_tracks;
    const std::string snapshot_id = inst.add_meeting(no_tracks);
    const fs::path snapshot = inst.meeting_folder(snapshot_id) / "before-reprocess.json";
    fs::copy_file(inst.meeting_folder(id) / "meeting.json", snapshot);
    const std::string meeting_json = testkit::read_file(inst.meeting_folder(snapshot_id) / "meeting.json");
    const AppRun reprocessed = inst.process(snapshot_id);
    EXPECT_EQ(reprocessed.status, 1) << reprocessed.err;
    EXPECT_EQ(reprocessed.last_line, "vobi: " + snapshot_id + ": no audio left to process again");
    EXPECT_TRUE(fs::exists(snapshot));
    EXPECT_EQ(testkit::read_file(inst.meeting_folder(snapshot_id) / "meeting.json"), meeting_json);
}

// A meeting whose earlier run failed has no turns, and its audio may be gone
// all the same (removed by hand, or by a sync that carries no audio): it is
// refused like a ready one, with its scratchpad, and the refused run leaves
// no lock file where there was none. A lock file that was there stays.
TEST(ProcessCommand, AFailedRunWithoutAudioIsNeverTakenForSilence) {
    InstallOptions setup;
    setup.notes_model = "";
    Installation inst(setup);
    for (const char* failure : {"transcription", "notes-model", "recording"}) {
        for (const bool lock_was_there : {false, true}) {
            MeetingFiles no_tracks;
            no_tracks.status = vobi::MeetingStatus::failed;
            const std::string id = inst.add_meeting(no_tracks);
            const fs::path file = inst.meeting_folder(id) / "meeting.json";
            auto record = nlohmann::json::parse(testkit::read_file(file));
            record["failure"] = failure;
            record["scratchpad"] = "ask about the budget";
            testkit::write_file(file, record.dump());
            if (lock_was_there) testkit::write_file(inst.meeting_folder(id) / ".processing.lock", "");
            std::set<std::string> names_before;
            for (const auto& entry : fs::directory_iterator(inst.meeting_folder(id)))
                names_before.insert(entry.path().filename().string());
            const std::string text_before = testkit::read_file(file);

            const AppRun run = inst.process(id);
            EXPECT_EQ(run.status, 1) << failure << " " << run.err;
            EXPECT_EQ(run.last_line, "vobi: " + id + ": no audio left to process again") << failure;
            ASSERT_TRUE(fs::exists(file)) << failure;
            EXPECT_EQ(testkit::read_file(file), text_before) << failure;
            std::set<std::string> names_after;
            for (const auto& entry : fs::directory_iterator(inst.meeting_folder(id)))
                names_after.insert(entry.path().filename().string());
            EXPECT_EQ(names_after, names_before) << failure << " lock was there: " << lock_was_there;
        }
    }
}

// An index that cannot be opened does not undo a meeting saved ready: a
// warning line comes before the outcome line, and the status stays 0.
TEST(ProcessCommand, AnUnreadableIndexIsAWarning) {
    InstallOptions setup;
    setup.memory = true;
    setup.notes_model = "";
    Installation inst(setup);
    std::filesystem::create_directories(inst.support() / "memory");
    testkit::write_file(inst.support() / "memory" / "index.sqlite", std::string(4096, 'x'));
    const std::string id = inst.add_meeting(call_files());

    const AppRun run = inst.process(id);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.last_line, "vobi: " + id + " ready: Weekly sync");
    EXPECT_NE(run.err.find("vobi: " + id + ": out of the index: "), std::string::npos) << run.err;
    const auto m = inst.meeting(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, vobi::MeetingStatus::ready);
}

// Nothing said: the folder is deleted and the line gives the whole seconds
// of the recording.
TEST(ProcessCommand, NothingSaidDeletesTheFolder) {
    struct Case {
        double seconds;
        bool tracks;
        const char* line;
    };
    for (const Case& c :
         {Case{5.0, true, "vobi: notes empty=1 stopped=5"}, Case{12.0, true, "vobi: notes empty=1 stopped=12"}}) {
        InstallOptions setup;
        setup.notes_model = "";
        Installation inst(setup);
        MeetingFiles files;
        files.seconds = c.seconds;
        if (c.tracks) {
            files.mic = silence(c.seconds);
            files.others = silence(c.seconds);
        }
        const std::string id = inst.add_meeting(files);
        seed_queue(inst);
        const AppRun run = inst.process(id);
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_EQ(queued_rows(inst), 1u);  // nothing to tell
        EXPECT_EQ(run.last_line, c.line);
        EXPECT_FALSE(fs::exists(inst.meeting_folder(id)));
    }
}

// Nothing said, but the user typed into the call's scratchpad: the folder
// stays, with what they wrote and the audio, as a failed meeting that the
// engine reads like any other failure. A pad of white space only is no pad.
TEST(ProcessCommand, NothingSaidKeepsACallWhoseScratchpadHoldsText) {
    struct Case {
        const char* scratchpad;
        bool kept;
    };
    for (const Case& c : {Case{" Ask Ana about the budget\n", true}, Case{" \n\t", false}}) {
        SCOPED_TRACE(c.scratchpad);
        InstallOptions setup;
        setup.notes_model = "";
        Installation inst(setup);
        MeetingFiles files;
        files.seconds = 5.0;
        files.mic = silence(5.0);
        files.others = silence(5.0);
        const std::string id = inst.add_meeting(files);
        ASSERT_TRUE(vobi::edit_meeting(inst.support(), id, [&](vobi::Meeting& m) {
            m.scratchpad = c.scratchpad;
            return true;
        }));
        const AppRun run = inst.process(id);
        if (!c.kept) {
            EXPECT_EQ(run.status, 3) << run.err;
            EXPECT_EQ(run.last_line, "vobi: notes empty=1 stopped=5");
            EXPECT_FALSE(fs::exists(inst.meeting_folder(id)));
            continue;
        }
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.last_line, "vobi: transcription: nothing was said; kept for its scratchpad");
        const auto m = inst.meeting(id);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status, vobi::MeetingStatus::failed);
        EXPECT_EQ(m->failure, "transcription");
        EXPECT_EQ(m->scratchpad, c.scratchpad);
        EXPECT_TRUE(has_audio(inst, id));
        EXPECT_EQ(vobi::app::read_process_result(inst.support(), id, {.exited = true, .code = run.status},
                                                 run.last_line),
                  "transcription");
    }
}

// Tracks without a single sample were never recorded (even silence is
// samples): the meeting fails as a recording, keeps its folder and is never
// taken for a call in which nobody spoke. Missing and empty files alike.
TEST(ProcessCommand, TracksThatNeverGotAByteFailAsARecording) {
    struct Case {
        const char* what;
        bool files;  // empty files, as the recorder leaves them, or none at all
    };
    for (const Case& c : {Case{"empty tracks", true}, Case{"no tracks", false}}) {
        InstallOptions setup;
        setup.notes_model = "";
        Installation inst(setup);
        MeetingFiles files;
        files.seconds = 600.0;
        const std::string id = inst.add_meeting(files);
        if (c.files) {
            testkit::write_file(inst.meeting_folder(id) / "mic.pcm", "");
            testkit::write_file(inst.meeting_folder(id) / "others.pcm", "");
        }
        const AppRun run = inst.process(id);
        EXPECT_EQ(run.status, 1) << c.what << " " << run.err;
        EXPECT_EQ(run.last_line, "vobi: recording: no audio was recorded") << c.what;
        const auto m = inst.meeting(id);
        ASSERT_TRUE(m) << c.what;
        EXPECT_EQ(m->status, vobi::MeetingStatus::failed) << c.what;
        EXPECT_EQ(m->failure, "recording") << c.what;
        EXPECT_EQ(fs::exists(inst.meeting_folder(id) / "others.pcm"), c.files) << c.what;
    }
}

// Speech that the recogniser hears no word in, even amplified: kept as a
// failure with its audio when the recording is long enough (or the user
// keeps audio), else nothing said.
TEST(ProcessCommand, SoundWithoutWords) {
    struct Case {
        double seconds;
        bool keep_audio;
        int status;
        const char* line;
    };
    for (const Case& c : {
             Case{30.0, false, 1,
                  "vobi: transcription: transcription produced no words on a 30s recording; audio preserved"},
             Case{25.0, false, 3, "vobi: notes empty=1 stopped=25"},
             Case{25.0, true, 1,
                  "vobi: transcription: transcription produced no words on a 25s recording; audio preserved"},
         }) {
        InstallOptions setup;
        setup.keep_audio = c.keep_audio;
        setup.notes_model = "";
        Installation inst(setup);
        MeetingFiles files;
        files.seconds = c.seconds;
        Track others = silence(c.seconds);
        for (double at = 1.0; at + 4.0 < c.seconds; at += 5.0)
            mix(others, speech("hello world, the cats is here", Voice::plain, 0.05f), at);
        others.resize(static_cast<std::size_t>(c.seconds * kRate), 0.0f);
        mark_words(others, {});
        files.others = others;
        files.mic = silence(c.seconds);
        const std::string id = inst.add_meeting(files);

        const AppRun run = inst.process(id);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.last_line, c.line);
        const auto m = inst.meeting(id);
        if (c.status == 3) {
            EXPECT_FALSE(m);
            EXPECT_FALSE(fs::exists(inst.meeting_folder(id)));
            continue;
        }
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status, vobi::MeetingStatus::failed);
        EXPECT_EQ(m->failure, "transcription");
        EXPECT_FALSE(m->turns);
        EXPECT_TRUE(has_audio(inst, id));
        // The quiet speech was tried again with gain before giving up.
        const std::string log = testkit::read_file(inst.support() / "vobi.log");
        EXPECT_NE(log.find("asr_retry=start"), std::string::npos) << log;
        EXPECT_NE(log.find("empty_preserved=true"), std::string::npos) << log;
    }
}

// A broken speech model fails the meeting: "transcription" when the bundles
// are complete (the file is broken), "voice-models" when the catalogue says
// a file is short. The audio stays for another try.
TEST(ProcessCommand, BrokenSpeechModelFailsTheMeeting) {
    for (const bool listed : {true, false}) {
        InstallOptions setup;
        setup.notes_model = "";
        Installation inst(setup);
        inst.truncate_model("parakeet-ultra-onnx", "encoder-model.int8.onnx", 200, listed);
        const std::string id = inst.add_meeting(call_files());
        seed_queue(inst);

        const AppRun run = inst.process(id);
        const std::string word = listed ? "transcription" : "voice-models";
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(queued_rows(inst), 0u);  // notes_failed
        EXPECT_TRUE(run.last_line.starts_with("vobi: " + word + ": speech model: ")) << run.err;
        const auto m = inst.meeting(id);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status, vobi::MeetingStatus::failed);
        EXPECT_EQ(m->failure, word);
        EXPECT_FALSE(m->turns);
        EXPECT_TRUE(has_audio(inst, id));
    }
}

// Ids are checked before any path is built, and a record is only its own
// folder's meeting.
TEST(ProcessCommand, NoMeetingToProcess) {
    InstallOptions setup;
    setup.notes_model = "";
    Installation inst(setup);
    EXPECT_EQ(inst.process("1764583200000-0badf00d").last_line, "vobi: 1764583200000-0badf00d: no meeting.json");

    // A folder holding another meeting's record.
    const std::string id = inst.add_meeting(call_files());
    const std::string other = "1764583200000-00c0ffee";
    fs::create_directories(inst.meeting_folder(other));
    fs::copy_file(inst.meeting_folder(id) / "meeting.json", inst.meeting_folder(other) / "meeting.json");
    const std::string before = testkit::read_file(inst.meeting_folder(id) / "meeting.json");
    const AppRun run = inst.process(other);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.last_line, "vobi: " + other + ": no meeting.json");
    EXPECT_EQ(testkit::read_file(inst.meeting_folder(id) / "meeting.json"), before);

    // Ids that would lead out of Meetings/ are refused as they stand.
    fs::create_directories(inst.support() / "outside");
    fs::copy_file(inst.meeting_folder(id) / "meeting.json", inst.support() / "outside" / "meeting.json");
    for (const std::string bad : {"../outside", "..", "a/../../outside"}) {
        const AppRun r = inst.process(bad);
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_TRUE(r.last_line.starts_with("vobi: " + bad + ": ")) << r.last_line;
    }
    EXPECT_EQ(testkit::read_file(inst.support() / "outside" / "meeting.json"), before);
}

}  // namespace
