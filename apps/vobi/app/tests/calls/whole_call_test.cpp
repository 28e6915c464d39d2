// A whole call through the built tray application: a call app seen through
// a stand-in `pactl`, the prompt or the automatic start by the settings,
// the recording through stand-in recorders into the meeting's folder, the
// stop, the stand-in processing child, and the outcome notice, all on the
// test's own session bus with the stand-in notification server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vobi-core/models/models.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/prefs.hpp>

#include "../tray/tray_test_kit.hpp"

namespace {

using namespace tray_test;

// pactl: "list source-outputs" prints source-outputs.txt beside it (none:
// nothing records); "subscribe" relays the FIFO subscribe.fifo;
// "get-default-sink" names a sink.
constexpr const char* pactl_script = R"SH(#!/bin/sh
here=$(dirname "$0")
case "$1" in
  list) [ -f "$here/source-outputs.txt" ] && cat "$here/source-outputs.txt"; exit 0 ;;
  subscribe) exec cat "$here/subscribe.fifo" ;;
  get-default-sink) echo test_sink; exit 0 ;;
esac
exit 0
)SH";

// pw-record: a second of silence for the microphone, half of one for the
// other side, then waits to be stopped.
constexpr const char* recorder_script = R"SH(#!/bin/sh
bytes=32000
for a in "$@"; do case "$a" in *.monitor) bytes=16000 ;; esac; done
head -c "$bytes" /dev/zero
exec sleep 60
)SH";

const char* zoom_listing =
    "Source Output #42\n\tDriver: protocol-native.c\n\tCorked: no\n\tSource: 3\n\tProperties:\n"
    "\t\tapplication.name = \"ZOOM VoiceEngine\"\n\t\tapplication.id = \"us.zoom.Zoom\"\n";

// The processing child as the engine runs it: it reports to the FIFO what
// it was given and found, marks the meeting ready and says so on stderr as
// the real one does.
std::string processing_child(const fs::path& fifo) {
    return std::string("#!") + VOBI_PYTHON + "\n" +
           "import json, os, sys\n"
           "FIFO = " +
           json(fifo.string()).dump() +
           "\n"
           "folder = os.path.join(os.environ['VOBI_HOME'], 'Meetings', sys.argv[2])\n"
           "with open(os.path.join(folder, 'meeting.json')) as f:\n"
           "    meeting = json.load(f)\n"
           "sizes = {t: os.path.getsize(os.path.join(folder, t)) for t in ('mic.pcm', 'others.pcm')}\n"
           "with open(FIFO, 'a') as f:\n"
           "    f.write(json.dumps({'name': 'processing', 'args': sys.argv[1:], 'status': meeting['status'],\n"
           "                        'ended': 'endedAt' in meeting, 'sizes': sizes}) + '\\n')\n"
           "meeting['status'] = 'ready'\n"
           "meeting['event'] = 'Weekly sync'\n"
           "with open(os.path.join(folder, '.meeting.json.tmp'), 'w') as f:\n"
           "    json.dump(meeting, f)\n"
           "os.rename(os.path.join(folder, '.meeting.json.tmp'), os.path.join(folder, 'meeting.json'))\n"
           "sys.stderr.write('vobi: %s ready: Weekly sync\\n' % sys.argv[2])\n";
}

std::uintmax_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// One meeting is being recorded and both recorders' output has reached its
// tracks. Nothing announces a track's growth: it is looked at until then.
bool one_meeting_recorded(const fs::path& meetings) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        std::vector<fs::path> folders;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(meetings, ec)) folders.push_back(entry.path());
        if (folders.size() == 1 && size_or_zero(folders[0] / "mic.pcm") == 32000 &&
            size_or_zero(folders[0] / "others.pcm") == 16000) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// The installation with the sound tools and the processing child on PATH
// before the system's, tiny model bundles complete on disk, and the sound
// server's event stream held open by the test.
class WholeCall : public ::testing::Test {
protected:
    Install install;
    fs::path tools = install.root() / "path";
    int events_in = -1;

    void SetUp() override {
        install.mark_welcome_seen();
        const auto executable = [](const fs::path& path, std::string_view text) {
            testkit::write_file(path, text);
            fs::permissions(path, fs::perms::owner_all);
        };
        executable(tools / "pactl", pactl_script);
        executable(tools / "pw-record", recorder_script);
        executable(tools / "vobi-app", processing_child(install.reports().path()));
        ASSERT_EQ(mkfifo((tools / "subscribe.fifo").c_str(), 0600), 0);
        events_in = ::open((tools / "subscribe.fifo").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(events_in, 0);

        json catalogue = json::object();
        for (const char* id : {"parakeet-ultra-onnx", "vobi-voices-onnx", "gemma-4-e4b-it-gguf"}) {
            catalogue[id] = json::array({{{"name", "weights.bin"}, {"size", 3}, {"sha256", std::string(64, 'a')}}});
            fs::create_directories(install.support() / "Models" / id);
            testkit::write_file(install.support() / "Models" / id / "weights.bin", "abc");
        }
        testkit::write_file(install.root() / "catalogue.json", catalogue.dump());
    }
    void TearDown() override {
        if (events_in >= 0) ::close(events_in);
    }
    std::map<std::string, std::optional<std::string>> engine_env() const {
        return {{"VOBI_TEST_CATALOGUE", (install.root() / "catalogue.json").string()},
                {"VOBI_TEST_ENGINE_CHILD", "vobi-app"}};
    }
    void settings(const vobi::Prefs& prefs) const {
        testkit::write_file(install.support() / "settings.json", vobi::write_prefs(prefs));
    }
    // The sound server tells of a change; the detector scans.
    void audio_server_event() const {
        const std::string line = "Event 'change' on source-output #42\n";
        ASSERT_EQ(::write(events_in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    void zoom_records(bool on) {
        if (on) {
            testkit::write_file(tools / "source-outputs.txt", zoom_listing);
        } else {
            fs::remove(tools / "source-outputs.txt");
        }
        audio_server_event();
    }
    json notice(Peer& peer, std::string_view summary) {
        return peer.wait(
            [&](const json& e) { return e.value("event", "") == "notify" && e.value("summary", "") == summary; },
            std::chrono::seconds(30));
    }
    // The processing child's report, once the engine started it.
    json processing_report() {
        for (;;) {
            const json report = install.reports().next(std::chrono::seconds(40));
            if (report.is_null() || report.value("name", "") == "processing") return report;
        }
    }
    void expect_processed(const json& report) {
        ASSERT_FALSE(report.is_null()) << "no processing child";
        ASSERT_EQ(report["args"].size(), 2u);
        EXPECT_EQ(report["args"][0], "--process");
        EXPECT_EQ(report["status"], "processing");
        EXPECT_EQ(report["ended"], true);
        EXPECT_EQ(report["sizes"]["mic.pcm"], 32000);
        EXPECT_EQ(report["sizes"]["others.pcm"], 16000);
    }
    // Once the outcome was told: the meeting the child made ready.
    void expect_ready(const json& report) {
        const auto meeting = vobi::load_meeting(install.support(), report["args"][1].get<std::string>());
        ASSERT_TRUE(meeting.has_value());
        EXPECT_EQ(meeting->app, "Zoom");
        EXPECT_EQ(meeting->status, vobi::MeetingStatus::ready);
    }
};

// Asked, taken, ended by the call app going away for good.
TEST_F(WholeCall, APromptedCallIsRecordedUntilItEndsAndProcessed) {
    Peer peer({"watcher", "notifications"});
    Engine engine(install, {"--background"}, engine_env());
    ASSERT_FALSE(peer.wait_event("registered").is_null());
    const auto threads = engine.thread_names();
    EXPECT_NE(std::find(threads.begin(), threads.end(), "vobi calls"), threads.end());

    zoom_records(true);
    const json prompt = notice(peer, "A call on Zoom?");
    ASSERT_FALSE(prompt.is_null()) << "no prompt";
    EXPECT_EQ(prompt["body"], "Vobi can take notes");
    EXPECT_EQ(prompt["actions"], json({"take", "Take notes", "ignore", "Not this one"}));
    EXPECT_EQ(prompt["expire_timeout"], 10000);
    peer.call({{"cmd", "invoke"}, {"id", prompt["id"]}, {"action", "take"}});

    // Recording into the meeting's folder.
    const fs::path meetings = install.support() / "Meetings";
    ASSERT_TRUE(one_meeting_recorded(meetings));

    // The call app stops; 12 s later the call has ended and is processed.
    zoom_records(false);
    const json processed = processing_report();
    expect_processed(processed);
    const json outcome = notice(peer, "Notes ready");
    ASSERT_FALSE(outcome.is_null());
    EXPECT_EQ(outcome["body"], "Weekly sync");
    EXPECT_EQ(outcome["expire_timeout"], 6000);
    expect_ready(processed);

    const auto settings_after = vobi::load_prefs_without_key(install.support());
    ASSERT_EQ(settings_after.call_apps.size(), 1u);
    EXPECT_EQ(settings_after.call_apps[0].id, "us.zoom.Zoom");
    const std::string log = testkit::read_file(install.support() / "vobi.log");
    EXPECT_NE(log.find(" notes output=loopback started=us.zoom.Zoom\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" notes stopped="), std::string::npos) << log;
}

// Started by the app's own policy, said so, stopped from that notice.
TEST_F(WholeCall, AnAutomaticStartIsStoppedFromItsNoticeAndProcessed) {
    vobi::Prefs prefs = vobi::default_prefs();
    prefs.call_policies["us.zoom.Zoom"] = vobi::CallPolicy::take_notes;
    settings(prefs);
    Peer peer({"watcher", "notifications"});
    Engine engine(install, {"--background"}, engine_env());
    ASSERT_FALSE(peer.wait_event("registered").is_null());

    zoom_records(true);
    const json started = notice(peer, "Notes on Zoom");
    ASSERT_FALSE(started.is_null()) << "no notice of the automatic start";
    EXPECT_EQ(started["body"], "Vobi started on its own");
    EXPECT_EQ(started["actions"], json({"stop", "Not this one"}));
    EXPECT_EQ(started["expire_timeout"], 5000);
    ASSERT_TRUE(one_meeting_recorded(install.support() / "Meetings"));

    peer.call({{"cmd", "invoke"}, {"id", started["id"]}, {"action", "stop"}});
    const json processed = processing_report();
    expect_processed(processed);
    const json outcome = notice(peer, "Notes ready");
    ASSERT_FALSE(outcome.is_null());
    EXPECT_EQ(outcome["body"], "Weekly sync");
    expect_ready(processed);
}

}  // namespace
