/*
 * Runs the recorder against shell scripts that take the place of the capture tools and pactl, and
 * checks the files, warnings, errors and processes it leaves. A fake::Tools object puts its own
 * folder alone on PATH, so it has to exist before start_recording, and the files that steer a
 * script must be written before that script starts. Tests then wait for a file size, a pid file or
 * a channel message, since the tracks are filled from other threads and processes. Stopping takes
 * the recorder by move, so anything asked of it comes first. Stored samples lie one step nearer
 * zero than those fed in, which the expected values allow for.
 */
#include "kit-audio/recorder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "fake_tools.hpp"
#include "kit-audio/channel.hpp"
#include "kit-process/process.hpp"
#include "testkit/testkit.hpp"

namespace ka = kit::audio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Writes each sample low byte first. The step through uint16_t makes the shift work on the bit
// pattern, not on a negative number: -2 is 0xFFFE and becomes FE FF.
std::string pcm(std::initializer_list<int> samples) {
    std::string bytes;
    for (int s : samples) {
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
        bytes.push_back(static_cast<char>(v & 0xff));
        bytes.push_back(static_cast<char>(v >> 8));
    }
    return bytes;
}

// The reverse of pcm(): FE FF is put together as 65534 and becomes -2 through the int16_t cast. An
// odd last byte is ignored, so tests that care about the exact length check the file size as well.
std::vector<int> read_pcm(const fs::path& path) {
    const std::string bytes = testkit::read_file(path);
    std::vector<int> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(
            static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8))));
    return out;
}

// Looks at the entry itself, not at the target of a link. The mask drops the file type bits, so
// 0100600 becomes 0600. If lstat fails the test is marked as failed and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The callback keeps a pointer to this object, so it must be declared before the recorder and stay
// where it is until the recorder is gone. `seen` has no lock, while warnings can come from a
// recorder thread; the tests therefore read it after the stop.
struct Warnings {
    std::vector<std::string> seen;
    ka::RecorderOptions options() {
        return ka::RecorderOptions{.warn = [this](std::string_view text) { seen.emplace_back(text); },
                                   .stop_grace = 50ms};
    }
};

// The brackets come from the script, which puts them around each argument it got. A name with a
// space thus shows whether it arrived as one argument or was split.
const std::string pw_args = "[--rate=16000] [--channels=1] [--format=s16]";
const std::string pa_args = "[--rate=16000] [--channels=1] [--format=s16le] [--raw]";

}  // namespace

TEST(Recorder, RecordsBothTracksWithTheToolsCommandLines) {
    fake::Tools tools;
    tools.install("pw-record", fake::recorder_script);
    tools.install("pactl", fake::pactl_script);
    // The blanks around the name test the trimming: left in, they would end up inside the
    // "--target" argument, before ".monitor".
    tools.file("pactl-get-default-sink.out", " alsa_output.pci-0000 \n");
    // Extremes of the conversion: the float round trip moves each value one
    // step toward zero.
    tools.file("mic.raw", pcm({32767, -32768, 1, -1, 0, 1000, -1000}));
    // The file's presence is what counts, not its content: the script ends after sending its bytes
    // instead of going to sleep.
    tools.file("mic.exit", "");
    tools.file("others.raw", std::string(641, '\x01'));  // 320 samples and an odd byte
    tools.file("others.exit", "");
    testkit::TempDir meeting;
    Warnings warnings;
    auto recorder = ka::start_recording(meeting.path(), "alsa_input.usb My Mic", warnings.options());
    ASSERT_TRUE(recorder) << recorder.error().message;
    // Seven samples make 14 bytes, and 641 bytes leave 640 once the half sample is dropped.
    // Waiting here matters because the stop ends the tools, and bytes not yet delivered would be
    // missing.
    ASSERT_TRUE(fake::eventually(
        [&] { return fs::file_size(meeting / "mic.pcm") == 14 && fs::file_size(meeting / "others.pcm") == 640; }));
    ASSERT_TRUE(ka::stop_recording(std::move(*recorder)));

    // The values fit a division by 32768 followed by a multiplication by 32767 and truncation:
    // 1000 gives 999.97, stored as 999, and 1 gives 0.99997, stored as 0.
    EXPECT_EQ(read_pcm(meeting / "mic.pcm"), (std::vector<int>{32766, -32767, 0, 0, 0, 999, -999}));
    EXPECT_EQ(read_pcm(meeting / "others.pcm"), std::vector<int>(320, 0x0101 - 1));
    EXPECT_EQ(mode_of(meeting / "mic.pcm"), 0600u);
    EXPECT_EQ(mode_of(meeting / "others.pcm"), 0600u);
    // The tools run side by side, so their log lines come in any order.
    auto calls = tools.calls();
    std::sort(calls.begin(), calls.end());
    // Listed in sorted order to match the sort above. The LC_ALL part expects pactl to see the
    // same value as this process, or none if none is set here.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "pactl [get-default-sink] LC_ALL=" +
                             std::string(std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "unset"),
                         "pw-record " + pw_args + " [--target] [alsa_input.usb My Mic] [-]",
                         "pw-record " + pw_args + " [--target] [alsa_output.pci-0000.monitor] [-]",
                     }));
    EXPECT_TRUE(warnings.seen.empty());
    // The script writes its pid before its audio, so the pid file is there once the sizes above
    // were reached. A zombie still has its /proc entry, so this also checks that the tool was
    // reaped.
    EXPECT_TRUE(fake::process_gone(*tools.pid("mic")));
    EXPECT_TRUE(fake::process_gone(*tools.pid("others")));
}

TEST(Recorder, CommandLinesOfEitherToolWithAndWithoutADevice) {
    struct Case {
        bool pipewire;
        std::optional<std::string> mic;
        std::string expected;
    };
    const Case cases[] = {
        {true, std::nullopt, "pw-record " + pw_args + " [-]"},
        {true, "-weird name", "pw-record " + pw_args + " [--target] [-weird name] [-]"},
        {false, std::nullopt, "parecord " + pa_args},
        {false, "usb mic", "parecord " + pa_args + " [-d] [usb mic]"},
    };
    for (const auto& c : cases) {
        fake::Tools tools;
        // Which tool gets used depends on what PATH holds, so just one is installed per case. With
        // no pactl either, the log holds the recorder's line alone.
        tools.install(c.pipewire ? "pw-record" : "parecord", fake::recorder_script);
        testkit::TempDir meeting;
        Warnings warnings;
        auto recorder = ka::start_recording(meeting.path(), c.mic, warnings.options());
        ASSERT_TRUE(recorder) << recorder.error().message;
        // The script logs its command line before it writes the pid, so a readable pid means that
        // the log line is complete.
        ASSERT_TRUE(fake::eventually([&] { return tools.pid("mic").has_value(); }));
        ASSERT_TRUE(ka::stop_recording(std::move(*recorder)));
        ASSERT_FALSE(tools.calls().empty());
        EXPECT_EQ(tools.calls().front(), c.expected);
    }
}

TEST(Recorder, NoRecorderToolIsAnErrorAndLeavesEmptyTracks) {
    fake::Tools tools;
    testkit::TempDir meeting;
    auto recorder = ka::start_recording(meeting.path(), std::nullopt);
    ASSERT_FALSE(recorder);
    EXPECT_EQ(recorder.error().code, ENOENT);
    // With both tools absent, the system error quoted is that of parecord, the one tried last.
    EXPECT_EQ(recorder.error().message,
              "kit-audio: neither pw-record (PipeWire) nor parecord (PulseAudio) is available: "
              "cannot start parecord: No such file or directory");
    // Both track files are made before a tool is looked for, so they remain, empty, after the
    // failure.
    EXPECT_TRUE(fs::exists(meeting / "mic.pcm"));
    EXPECT_TRUE(fs::exists(meeting / "others.pcm"));
    EXPECT_EQ(fs::file_size(meeting / "mic.pcm"), 0u);

    auto nowhere = ka::start_recording(meeting / "missing-folder", std::nullopt);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().code, ENOENT);
    EXPECT_TRUE(nowhere.error().message.starts_with("kit-audio: "));
}

TEST(Recorder, WithoutTheOthersSideTheMicrophoneIsStillRecorded) {
    struct Case {
        const char* what;
        bool pactl;
        std::string out;
        std::string status;
        std::string reason;
    };
    const Case cases[] = {
        {"no pactl", false, "", "0", "pactl get-default-sink: cannot start pactl: No such file or directory"},
        {"pactl fails", true, "", "1", "pactl get-default-sink exited with status 1"},
        {"no default output", true, " \t\n", "0", "no default output device"},
    };
    for (const auto& c : cases) {
        fake::Tools tools;
        tools.install("pw-record", fake::recorder_script);
        if (c.pactl) tools.install("pactl", fake::pactl_script);
        // Written even when pactl is not installed; nothing reads them then.
        tools.file("pactl-get-default-sink.out", c.out);
        tools.file("pactl-get-default-sink.status", c.status);
        tools.file("mic.raw", pcm({100, 200}));
        tools.file("mic.exit", "");
        testkit::TempDir meeting;
        Warnings warnings;
        auto [sender, receiver] = ka::make_channel<ka::TrackEnded>();
        // A copy of the options, but its warn callback still points at `warnings`, so both ways of
        // telling are active.
        ka::RecorderOptions options = warnings.options();
        // Runs on a recorder thread; the channel hands the message over to the test's thread, with
        // no shared variable to guard.
        options.track_ended = [sender](const ka::TrackEnded& ended) { (void)sender.send(ended); };
        auto recorder = ka::start_recording(meeting.path(), std::nullopt, options);
        ASSERT_TRUE(recorder) << c.what;
        // Told from the others track's thread, as an end before any byte
        // (the microphone's tool, which ends too, is told apart).
        std::optional<ka::TrackEnded> ended;
        // The microphone's tool ends as well and its message may come first, so messages for that
        // track are passed over. A wait that runs out ends the test instead of looping on.
        while (!ended || ended->track != ka::Track::others) {
            ended = receiver.recv_for(15s);
            ASSERT_TRUE(ended) << c.what;
        }
        EXPECT_EQ(ended->bytes, 0u) << c.what;
        ASSERT_EQ(ended->problem, c.reason) << c.what;
        ASSERT_TRUE(fake::eventually([&] { return fs::file_size(meeting / "mic.pcm") == 4; })) << c.what;
        ASSERT_TRUE(ka::stop_recording(std::move(*recorder)));
        EXPECT_EQ(read_pcm(meeting / "mic.pcm"), (std::vector<int>{99, 199})) << c.what;
        EXPECT_EQ(fs::file_size(meeting / "others.pcm"), 0u) << c.what;
        // Exactly one warning is expected, from the others track; the microphone's own end adds
        // none.
        EXPECT_EQ(warnings.seen, std::vector<std::string>{"kit-audio: others track not recorded: " + c.reason})
            << c.what;
    }
}

// A sound server that takes its time: pactl answers nothing and never
// ends. The start returns while it still runs, the microphone records
// meanwhile, and the stop ends the query at once, telling nothing.
TEST(Recorder, AnOutputQueryThatHangsHoldsUpNeitherTheStartNorTheStop) {
    fake::Tools tools;
    tools.install("pw-record", fake::recorder_script);
    // The shared pactl script answers this query and exits, so a script of its own is needed here.
    // Because of exec the sleep keeps the shell's pid, and the pid in the file is that of the
    // process to be ended.
    tools.install("pactl",
                  "#!/bin/sh\nPATH=/usr/bin:/bin\necho $$ > \"$(dirname \"$0\")/pactl.pid\"\nexec sleep 300\n");
    tools.file("mic.raw", pcm({100, 200}));
    tools.file("mic.exit", "");
    testkit::TempDir meeting;
    Warnings warnings;
    ka::RecorderOptions options = warnings.options();
    // Far longer than the test waits for anything else: a start that waited
    // for the query would find pactl ended by this limit.
    options.query_timeout = 120s;
    auto [sender, receiver] = ka::make_channel<ka::TrackEnded>();
    options.track_ended = [sender](const ka::TrackEnded& ended) { (void)sender.send(ended); };
    auto recorder = ka::start_recording(meeting.path(), std::nullopt, options);
    ASSERT_TRUE(recorder) << recorder.error().message;
    ASSERT_TRUE(fake::eventually([&] { return tools.pid("pactl").has_value(); }, 15s));
    // Kept in a variable so that the same process can be looked up again after the stop.
    const int pactl = *tools.pid("pactl");
    EXPECT_FALSE(fake::process_gone(pactl)) << "the start waited for the query";
    ASSERT_TRUE(fake::eventually([&] { return fs::file_size(meeting / "mic.pcm") == 4; }, 15s));

    ASSERT_TRUE(ka::stop_recording(std::move(*recorder)));
    // Neither the 300 s sleep nor the 120 s query limit can have run out by now, so it is the stop
    // that ended pactl.
    EXPECT_TRUE(fake::process_gone(pactl));
    while (auto ended = receiver.try_recv()) EXPECT_EQ(ended->track, ka::Track::mic);
    EXPECT_TRUE(warnings.seen.empty());
}

// A tool that ends while the recording goes on is told at once, with what it
// delivered, so that the engine can say that a track is lost; a stop never
// tells anything.
TEST(Recorder, ATrackWhoseToolEndsIsToldWithItsBytes) {
    struct Case {
        const char* what;
        // No value leaves the tool running and silent, while an empty string makes it exit without
        // a byte. That is why the cases use std::nullopt and std::string() for different things.
        std::optional<std::string> mic_raw;  // delivered before the tool exits
        std::optional<std::string> others_raw;
        std::vector<std::pair<ka::Track, std::uint64_t>> ended;  // sorted by track
    };
    // A block is 640 bytes, or 320 samples, 20 ms at 16000 Hz. Byte counts are those received from
    // the tool, before conversion: three bytes count as 3, although they hold one whole sample.
    const Case cases[] = {
        {"both tools end at once, delivering nothing", std::string(), std::string(),
         {{ka::Track::mic, 0}, {ka::Track::others, 0}}},
        {"the microphone delivers two blocks, then ends", std::string(1280, '\0'), std::nullopt,
         {{ka::Track::mic, 1280}}},
        {"the others tool ends with an odd byte", std::nullopt, std::string(3, '\x02'), {{ka::Track::others, 3}}},
    };
    for (const Case& c : cases) {
        fake::Tools tools;
        tools.install("pw-record", fake::recorder_script);
        tools.install("pactl", fake::pactl_script);
        tools.file("pactl-get-default-sink.out", "sink\n");
        if (c.mic_raw) {
            tools.file("mic.raw", *c.mic_raw);
            tools.file("mic.exit", "");
        }
        if (c.others_raw) {
            tools.file("others.raw", *c.others_raw);
            tools.file("others.exit", "");
        }
        auto [sender, receiver] = ka::make_channel<ka::TrackEnded>();
        ka::RecorderOptions options{.stop_grace = 50ms};
        options.track_ended = [sender](const ka::TrackEnded& ended) { (void)sender.send(ended); };
        testkit::TempDir meeting;
        auto recorder = ka::start_recording(meeting.path(), std::nullopt, options);
        ASSERT_TRUE(recorder) << c.what;
        std::vector<std::pair<ka::Track, std::uint64_t>> told;
        // Stops at the expected number of messages; one too many is caught by the try_recv after
        // the stop.
        while (told.size() < c.ended.size()) {
            auto ended = receiver.recv_for(15s);
            ASSERT_TRUE(ended) << c.what;
            told.emplace_back(ended->track, ended->bytes);
        }
        // The tracks end independently of each other, so the messages can arrive in either order.
        std::sort(told.begin(), told.end());
        EXPECT_EQ(told, c.ended) << c.what;
        // Has to come before the stop, which takes the recorder away. The count stays readable
        // after its track has ended.
        for (const auto& [track, bytes] : c.ended) EXPECT_EQ(recorder->delivered_bytes(track), bytes) << c.what;
        // The tools still running are ended by the stop, which tells nothing.
        ASSERT_TRUE(ka::stop_recording(std::move(*recorder))) << c.what;
        EXPECT_FALSE(receiver.try_recv()) << c.what;
    }
}

TEST(Recorder, StopDoesNotHangOnToolsThatNeitherWriteNorExit) {
    fake::Tools tools;
    tools.install("pw-record", fake::recorder_script);
    tools.install("pactl", fake::pactl_script);
    tools.file("pactl-get-default-sink.out", "sink\n");
    // With neither a .raw nor an .exit file, both tools send nothing and sleep for 30 s, longer
    // than the bound on the stop below.
    testkit::TempDir meeting;
    auto recorder = ka::start_recording(meeting.path(), std::nullopt);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(fake::eventually([&] { return tools.pid("mic") && tools.pid("others"); }));
    // "kit-audio-linux-mic" and "kit-audio-linux-others", as the kernel keeps
    // them. A tool can be running before its reader thread has named itself.
    EXPECT_TRUE(fake::eventually([] { return fake::count_threads("kit-audio-linux") == 2; }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ka::stop_recording(std::move(*recorder)));
    // Tools that never end would hold the stop for ever; the bound is only
    // there to tell a hang, not to time the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(fake::process_gone(*tools.pid("mic")));
    EXPECT_TRUE(fake::process_gone(*tools.pid("others")));
    EXPECT_TRUE(fake::eventually([] { return fake::count_threads("kit-audio-linux") == 0; }));
}

TEST(Recorder, DroppingARecorderStopsAndReapsItsTools) {
    fake::Tools tools;
    tools.install("pw-record", fake::recorder_script);
    tools.install("pactl", fake::pactl_script);
    tools.file("pactl-get-default-sink.out", "sink\n");
    tools.file("mic.raw", pcm({5, 6, 7}));
    testkit::TempDir meeting;
    {
        // No stop is called: leaving the inner scope destroys the recorder, and that alone has to
        // end the tools and write out the rest. The folders live in the outer scope, so the files
        // can still be read.
        auto recorder = ka::start_recording(meeting.path(), std::nullopt);
        ASSERT_TRUE(recorder);
        // Less than one block and no end of stream: it reaches the file when
        // the stop kills the tool.
        ASSERT_TRUE(fake::eventually([&] { return tools.pid("mic") && tools.pid("others"); }));
    }
    EXPECT_TRUE(fake::process_gone(*tools.pid("mic")));
    EXPECT_TRUE(fake::process_gone(*tools.pid("others")));
    // Three samples are 6 bytes, far short of a 640-byte block, so this fails if an incomplete
    // last block is thrown away.
    EXPECT_EQ(read_pcm(meeting / "mic.pcm"), (std::vector<int>{4, 5, 6}));
}

TEST(Recorder, AWriteFailureIsReportedWhenStopping) {
    ::signal(SIGXFSZ, SIG_IGN);
    fake::Tools tools;
    tools.install("pw-record", fake::recorder_script);
    tools.file("mic.raw", std::string(4000, '\x10'));
    tools.file("mic.exit", "");
    testkit::TempDir meeting;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // The limit holds for the whole process, so the 4000-byte mic.raw had to be written before it.
    // With SIGXFSZ ignored, a write beyond it returns EFBIG instead of killing the test. Lowering
    // just the soft limit allows it to be raised again without privileges.
    small.rlim_cur = 1000;  // stands in for a full disk
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Warnings warnings;  // told from the others thread: it outlives the recorder
    auto recorder = ka::start_recording(meeting.path(), std::nullopt, warnings.options());
    ASSERT_TRUE(recorder);
    // The tool has to be finished before the stop, so that the error reported comes from writing
    // its audio and not from a recording cut off early.
    ASSERT_TRUE(fake::eventually([&] { return tools.pid("mic") && fake::process_gone(*tools.pid("mic")); }));
    auto stopped = ka::stop_recording(std::move(*recorder));
    // Put back before the result is checked, as a failed check returns at once and would leave the
    // limit in place for later tests.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, EFBIG);
    EXPECT_EQ(stopped.error().message,
              "kit-audio: track cut short: " + (meeting / "mic.pcm").string() + ": write failed: File too large");
    // What fitted is kept: the file is filled up to the limit and not removed or emptied.
    EXPECT_EQ(fs::file_size(meeting / "mic.pcm"), 1000u);
}

// Runs only as the child of the crash test below: records until killed.
TEST(RecorderCrash, ChildRecords) {
    // A normal run of all tests lacks this variable and skips. The child makes no fake::Tools of
    // its own; it relies on the PATH set by the parent to find the script.
    const char* folder = std::getenv("KIT_RECORDER_CRASH_FOLDER");
    if (folder == nullptr) GTEST_SKIP() << "runs as the child of RecorderCrash.Kill9KeepsEveryDeliveredBlock";
    Warnings warnings;
    auto recorder = ka::start_recording(folder, std::nullopt, warnings.options());
    ASSERT_TRUE(recorder);
    // Long enough to be killed while recording, yet it lets the child end by itself if the parent
    // never does so.
    std::this_thread::sleep_for(30s);
}

TEST(RecorderCrash, Kill9KeepsEveryDeliveredBlock) {
    fake::Tools tools;
    tools.install("pw-record", fake::recorder_script);
    std::string raw;
    // Gives values from -15000 to 14999. As 37 and 30000 share no factor, none repeats within
    // 16000 samples, so a lost, doubled or swapped block shows up. The 32000 bytes are exactly 50
    // blocks of 640, so no incomplete block waits for the end of the stream.
    for (int i = 0; i < 16000; ++i) raw += pcm({(i * 37) % 30000 - 15000});
    tools.file("mic.raw", raw);
    testkit::TempDir meeting;
    // Starts this same test program again, filtered down to the one test that records.
    auto child =
        kit::process::spawn(kit::process::Command{.program = "/proc/self/exe",
                                                  .args = {"--gtest_filter=RecorderCrash.ChildRecords"},
                                                  .env = {{"KIT_RECORDER_CRASH_FOLDER", meeting.path().string()}}});
    ASSERT_TRUE(child) << child.error().message;
    // The whole second of audio reaches the file while the recording runs;
    // nothing waits for a stop or a sync to be on disk.
    ASSERT_TRUE(fake::eventually(
        [&] { return fs::exists(meeting / "mic.pcm") && fs::file_size(meeting / "mic.pcm") == raw.size(); }));
    // SIGKILL cannot be caught, so no destructor or final flush runs in the child, and what is
    // read below had already been handed to the system.
    ASSERT_TRUE(child->kill(SIGKILL));
    // Confirms that the signal ended the child, not an early exit, and reaps it before the file is
    // read.
    ASSERT_EQ(child->wait()->signal, SIGKILL);
    const auto stored = read_pcm(meeting / "mic.pcm");
    ASSERT_EQ(stored.size(), 16000u);
    for (int i = 0; i < 16000; ++i) {
        const int s = (i * 37) % 30000 - 15000;
        // The same step toward zero as in the other tests: -15000 is stored as -14999 and 14999 as
        // 14998, while 0 stays 0.
        ASSERT_EQ(stored[static_cast<std::size_t>(i)], s > 0 ? s - 1 : (s < 0 ? s + 1 : 0)) << i;
    }
    // The orphaned tool is the test's to clean up.
    ASSERT_TRUE(tools.pid("mic"));
    ::kill(*tools.pid("mic"), SIGKILL);
}
