// Importing a recording as a call and a call's audio for the player: the
// planner's decisions as tables, the WAV decoder on files written here, and
// the two commands through vobi-window-cmd on real sound made by espeak-ng
// and ffmpeg, with a stand-in file dialog first on PATH and a listening
// control socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include <kit-process/unique_fd.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>

#include "stand_ins.hpp"
#include "vobi-window/call_audio.hpp"
#include "vobi-window/recording_import.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace vobi::window;

namespace {

constexpr double now = 1'767'225'600;  // 2026-01-01T00:00:00Z

// Low byte first, as WAV files and the .pcm tracks store numbers: 0x1234 becomes 34 12.
void put16(std::string& out, std::uint16_t v) {
    out += char(v & 0xff);
    out += char(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out += char((v >> s) & 0xff);
}

// A RIFF WAVE file: its "fmt " chunk and the data as given; `data_size`
// overrides the data chunk's size field.
std::string wav_file(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                     const std::string& data, std::optional<std::uint32_t> data_size = std::nullopt) {
    // The LIST chunk before "fmt " makes the decoder walk the chunks instead of reading at fixed
    // offsets. Its size says 3 and leaves out the padding byte, so a reader that does not round up
    // to 4 would miss "fmt ".
    std::string body = "WAVE";
    body += "LIST";
    put32(body, 3);
    body += "abc";
    body += '\0';  // an odd chunk is padded
    body += "fmt ";
    put32(body, 16);
    put16(body, tag);
    put16(body, channels);
    put32(body, rate);
    // Bytes per second: 44100 Hz, 2 channels and 16 bits give 176400. The next field is the size
    // of one frame, 4 bytes in that case.
    put32(body, rate * channels * bits / 8);
    put16(body, std::uint16_t(channels * bits / 8));
    put16(body, bits);
    body += "data";
    // A false size goes only in here; the RIFF size below still counts the bytes really present,
    // so a test can spoil one field alone.
    put32(body, data_size.value_or(std::uint32_t(data.size())));
    body += data;
    std::string file = "RIFF";
    put32(file, std::uint32_t(body.size()));
    return file + body;
}

// The cast to unsigned keeps the bits, so -1 is written as ff ff.
std::string pcm(const std::vector<std::int16_t>& samples) {
    std::string out;
    for (const std::int16_t s : samples) put16(out, std::uint16_t(s));
    return out;
}

// The inverse of pcm() on a little-endian machine, since memcpy takes the bytes in the host's
// order. An odd last byte is dropped by the division.
std::vector<std::int16_t> samples_of(std::string_view bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// Stores a finished call without any sound. Its length exists only as the distance between start
// and end, which is all that the search for an earlier import has to go by here.
vobi::Meeting imported_meeting(const fs::path& support, const std::string& file_name, double start, double length) {
    vobi::Meeting meeting = vobi::new_meeting("Recording", vobi::time_from_seconds(start));
    meeting.imported = file_name;
    meeting.ended_at = vobi::time_from_seconds(start + length);
    meeting.status = vobi::MeetingStatus::ready;
    EXPECT_TRUE(vobi::create_meeting(support, meeting));
    return meeting;
}

}  // namespace

TEST(ImportPlan, RefusalsInTheirOrder) {
    testkit::TempDir support;
    struct Case {
        std::string name;
        std::uint64_t size;
        std::optional<double> duration;
        std::optional<std::uint64_t> free;
        std::optional<ImportProblem> problem;
    };
    const std::optional<ImportProblem> accepted;
    using enum ImportProblem;
    // Where two refusals apply, the row fixes which comes first: kind, size, then length. The free
    // space rows count 32000 bytes of track a second: 60 s need 1'920'000, which leaves
    // 268'435'456 of the 270'355'456 to spare. One byte less is refused. So is 59.2 s with that
    // same space, which would fit by its exact length, so the length is rounded up to whole
    // seconds. Rows without a free space figure skip that check.
    const Case cases[] = {
        {"talk.MP3", 10, 60, {}, accepted},
        {"dir/talk.m4b", 10, 60, {}, accepted},
        {"talk.ogg", 10, 60, {}, unsupported_kind},
        {"talk.opus", 10, 60, {}, unsupported_kind},
        {"talk", 10, 60, {}, unsupported_kind},
        {".mp3", 10, 60, {}, unsupported_kind},
        {"talk.", 10, 60, {}, unsupported_kind},
        {"talk.ogg", 5'000'000'000, 0.5, {}, unsupported_kind},  // the kind first
        {"talk.wav", 4'000'000'000, 60, {}, accepted},
        {"talk.wav", 4'000'000'001, 0.5, {}, too_large},  // the size before the length
        {"talk.wav", 10, std::nullopt, {}, unknown_length},
        {"talk.wav", 10, std::nan(""), {}, unknown_length},
        {"talk.wav", 10, 0.9, {}, no_sound},
        {"talk.wav", 10, 1, {}, accepted},
        {"talk.wav", 10, 14400, {}, accepted},
        {"talk.wav", 10, 14400.5, {}, too_long},
        {"talk.wav", 10, 60, 270'355'456, accepted},
        {"talk.wav", 10, 60, 270'355'455, no_space},
        {"talk.wav", 10, 59.2, 270'355'455, no_space},
    };
    for (const Case& c : cases) {
        const ImportProbe probe{.duration = c.duration, .free_bytes = c.free, .file_name = c.name, .size_bytes = c.size};
        const ImportDecision decision = imported_call_title(support.path(), probe, now);
        if (c.problem) {
            ASSERT_TRUE(std::holds_alternative<ImportProblem>(decision)) << c.name << " " << c.size;
            EXPECT_EQ(std::get<ImportProblem>(decision), *c.problem) << c.name << " " << c.size;
        } else {
            EXPECT_TRUE(std::holds_alternative<ImportPlan>(decision)) << c.name << " " << c.size;
        }
    }
    // These texts are what the user reads when the import command fails, so they are compared in
    // full.
    EXPECT_EQ(import_problem_text(too_long), "Vobi imports recordings up to 4 hours");
    EXPECT_EQ(import_problem_text(unreadable), "Vobi couldn't read the sound in this file");
}

TEST(ImportPlan, TitleTimesAndLabel) {
    testkit::TempDir support;
    const std::string long_stem(200, 'x');
    struct Case {
        std::string name;
        std::optional<std::string> hint;
        std::optional<double> recorded_at;
        bool microphone;
        std::string title;
        double start;
        std::string label;
    };
    // A title comes from the hint, else from the name without its extension, with runs of white
    // space made one space and the ends trimmed. If both are blank the file name is used as it is.
    // A recording time is taken only when it is believable: a week ahead is ignored, and so is
    // 978'307'199, one second before 2001. The start is then the present less the 90 seconds of
    // sound, so that the call ends now.
    const Case cases[] = {
        {"  Team   sync .mp3", std::nullopt, std::nullopt, false, "Team sync", now - 90, "Recording"},
        {"a.mp3", std::string("  Board \t  review "), std::nullopt, true, "Board review", now - 90, "Microphone"},
        {" .mp3", std::string(" "), std::nullopt, false, " .mp3", now - 90, "Recording"},
        {long_stem + ".wav", std::nullopt, now - 3600, false, std::string(120, 'x'), now - 3600, "Recording"},
        {"caf\u00e9 \u65e5\u672c.m4a", std::nullopt, now + 7 * 86400, false, "caf\u00e9 \u65e5\u672c", now - 90,
         "Recording"},
        {"old.m4a", std::nullopt, 978'307'199, false, "old", now - 90, "Recording"},
    };
    for (const Case& c : cases) {
        const ImportProbe probe{.duration = 90,
                                .recorded_at = c.recorded_at,
                                .file_name = c.name,
                                .title_hint = c.hint,
                                .size_bytes = 1000,
                                .from_microphone = c.microphone};
        const ImportDecision decision = imported_call_title(support.path(), probe, now);
        ASSERT_TRUE(std::holds_alternative<ImportPlan>(decision)) << c.name;
        const auto& plan = std::get<ImportPlan>(decision);
        EXPECT_EQ(plan.title, c.title) << c.name;
        EXPECT_EQ(plan.label, c.label) << c.name;
        // The name is kept untouched, double spaces and all, because later imports are matched
        // against it.
        EXPECT_EQ(plan.file_name, c.name);
        EXPECT_EQ(plan.start, c.start) << c.name;
        EXPECT_EQ(plan.end, c.start + 90) << c.name;
    }
    // 300 characters of name: 120 of title.
    const ImportProbe wide{.duration = 5, .file_name = std::string(296, 'y') + ".wav", .size_bytes = 1};
    EXPECT_EQ(std::get<ImportPlan>(imported_call_title(support.path(), wide, now)).title, std::string(120, 'y'));
}

TEST(ImportPlan, TheSameFileOfTheSameLengthIsTheEarlierCall) {
    testkit::TempDir support;
    // The two stored calls have the same length and differ in name, so a match by length alone
    // would pick the wrong one or match too much.
    const auto first = imported_meeting(support.path(), "notes.wav", now - 7200, 60);
    imported_meeting(support.path(), "other.wav", now - 3600, 60);
    struct Case {
        std::string name;
        double duration;
        bool before;
    };
    // Lengths may differ by 2 seconds either way, but 3 is another recording. Names must agree in
    // case, in the extension too.
    const Case cases[] = {
        {"notes.wav", 60, true}, {"notes.wav", 62, true}, {"notes.wav", 58, true},
        {"notes.wav", 63, false}, {"Notes.wav", 60, false}, {"notes.WAV", 60, false},
    };
    for (const Case& c : cases) {
        const ImportProbe probe{.duration = c.duration, .file_name = c.name, .size_bytes = 10};
        const ImportDecision decision = imported_call_title(support.path(), probe, now);
        if (c.before) {
            ASSERT_TRUE(std::holds_alternative<ImportedBefore>(decision)) << c.name << " " << c.duration;
            EXPECT_EQ(std::get<ImportedBefore>(decision).id, first.id);
        } else {
            EXPECT_TRUE(std::holds_alternative<ImportPlan>(decision)) << c.name << " " << c.duration;
        }
    }
    // Of two calls of that file, the newer one.
    const auto second = imported_meeting(support.path(), "notes.wav", now - 600, 60);
    const ImportProbe again{.duration = 60, .file_name = "notes.wav", .size_bytes = 10};
    EXPECT_EQ(std::get<ImportedBefore>(imported_call_title(support.path(), again, now)).id, second.id);
}

TEST(WavDecoder, MixesResamplesAndRefuses) {
    testkit::TempDir dir;
    // One second of 44.1 kHz stereo, left and right apart: mono at 16 kHz
    // is 16000 samples of their mean.
    std::vector<std::int16_t> stereo;
    // Each frame holds 8000 on the left and -4000 on the right, so the mean is 2000 throughout and
    // resampling must not change it.
    for (int i = 0; i < 44100; ++i) {
        stereo.push_back(std::int16_t(8000));
        stereo.push_back(std::int16_t(-4000));
    }
    testkit::write_file(dir / "stereo.WAV", wav_file(1, 2, 44100, 16, pcm(stereo)));
    const auto resampled = decode_wav_file(dir / "stereo.WAV");
    ASSERT_TRUE(resampled);
    const auto mono = samples_of(*resampled);
    ASSERT_EQ(mono.size(), 16000u);
    // Samples are read by dividing by 32768 and written by multiplying by 32767: 2000 becomes
    // 1999.94 and rounds back to 2000.
    EXPECT_EQ(mono.front(), std::lround(2000.0 / 32768 * 32767));
    EXPECT_EQ(mono.back(), mono.front());

    // 16 kHz mono passes through scaled by 32767/32768; 8 kHz doubles with
    // the halfway values between.
    testkit::write_file(dir / "plain.wav", wav_file(1, 1, 16000, 16, pcm({32767, -32768, 16384, 0, -1})));
    // The scaling shows only near full scale: 32767 gives 32766 and -32768 gives -32767, while
    // 16384 gives 16383.5 and rounds up to itself.
    EXPECT_EQ(samples_of(*decode_wav_file(dir / "plain.wav")), (std::vector<std::int16_t>{32766, -32767, 16384, 0, -1}));
    testkit::write_file(dir / "slow.wav", wav_file(1, 1, 8000, 16, pcm({0, 1000, 2000})));
    // Three samples become six. The last has no neighbour to move towards, so it is repeated.
    EXPECT_EQ(samples_of(*decode_wav_file(dir / "slow.wav")),
              (std::vector<std::int16_t>{0, 500, 1000, 1500, 2000, 2000}));

    struct Bad {
        const char* name;
        std::string bytes;
        ImportProblem problem;
    };
    // The rows include a sample width and a format tag that the decoder does not take, a data size
    // of 400 with 300 bytes there, and 3 bytes of data where one stereo frame needs 4.
    const Bad bad[] = {
        {"24bit.wav", wav_file(1, 1, 16000, 24, std::string(300, '\1')), ImportProblem::unreadable},
        {"float.wav", wav_file(3, 1, 16000, 16, std::string(300, '\1')), ImportProblem::unreadable},
        {"past-end.wav", wav_file(1, 1, 16000, 16, std::string(300, '\1'), 400), ImportProblem::unreadable},
        {"no-frame.wav", wav_file(1, 2, 16000, 16, std::string(3, '\1')), ImportProblem::unreadable},
        {"short.wav", "RIFF\x10\0\0\0WAVEfmt ", ImportProblem::unreadable},
        {"mp3.wav", "ID3\x04" + std::string(400, '\xff'), ImportProblem::unreadable},
        // One sample a second for four hours and a second: refused from its
        // header, before 460 MB of track are made.
        {"one-hertz.wav", wav_file(1, 1, 1, 16, std::string(2 * 14401, '\0')), ImportProblem::too_long},
    };
    // The reason is compared as well as the failure, since too_long and unreadable lead to
    // different texts for the user.
    for (const Bad& b : bad) {
        testkit::write_file(dir / b.name, b.bytes);
        const auto decoded = decode_wav_file(dir / b.name);
        ASSERT_FALSE(decoded) << b.name;
        EXPECT_EQ(decoded.error(), b.problem) << b.name;
    }
    EXPECT_FALSE(decode_wav_file(dir / "missing.wav"));
}

TEST(CallAudio, MixAndWavHeader) {
    // Full scale twice saturates instead of wrapping; a later track is
    // delayed; the longer track sets the length.
    EXPECT_EQ(samples_of(mix_tracks(pcm({32767, -32768, 100}), 0, pcm({32767, -32768}), 0)),
              (std::vector<std::int16_t>{32767, -32767, 100}));
    // The number after a track is its delay in samples. The first track starts at the third
    // sample, so the other one is heard alone before it, and -32768 comes out as -32767 through
    // the same scaling as in the decoder.
    EXPECT_EQ(samples_of(mix_tracks(pcm({1000, 1000}), 2, pcm({-32768, 0, 0, 0}), 0)),
              (std::vector<std::int16_t>{-32767, 0, 1000, 1000}));
    // An empty track adds nothing and does not shorten the other.
    EXPECT_EQ(samples_of(mix_tracks("", 0, pcm({16384, -1}), 0)), (std::vector<std::int16_t>{16384, -1}));

    const std::string header = wav_header(32000);
    ASSERT_EQ(header.size(), 44u);
    EXPECT_EQ(header.substr(0, 4), "RIFF");
    std::uint32_t riff = 0, data = 0;
    std::memcpy(&riff, header.data() + 4, 4);
    std::memcpy(&data, header.data() + 40, 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 + 32000 = 32036.
    EXPECT_EQ(riff, 32036u);
    EXPECT_EQ(data, 32000u);
    EXPECT_EQ(header.substr(8, 8), "WAVEfmt ");
    // The field has 32 bits. A length of 2^32 must stop at the largest value, because wrapping
    // round would announce an almost empty file.
    std::memcpy(&riff, wav_header(std::uint64_t(1) << 32).data() + 4, 4);
    EXPECT_EQ(riff, 4294967295u);

    // Lengths from 0 to 4 go through each kind of padding, and the last row has bytes above 0x7f,
    // which a signed char would spoil. The "x" shows that the text is appended and does not
    // replace what was there.
    for (const auto& [bytes, text] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd\xfc", "//79/A=="}}) {
        std::string out = "x";
        append_base64(out, bytes);
        EXPECT_EQ(out, "x" + text);
    }
}

namespace {

// Gives each test its own support folder, home, source files and a listening socket in place of
// the engine. SetUp must bind that socket before a command runs, or the command's word to the
// engine has nowhere to go.
struct ImportCommands : testing::Test {
    testkit::TempDir support;
    testkit::TempDir home;
    testkit::TempDir files;
    stand_in::Tools tools;
    std::map<std::string, std::optional<std::string>> env;
    kit::process::UniqueFd engine;

    void SetUp() override {
        // bind does not create folders, so the one for the socket has to exist first.
        fs::create_directories(home / "run");
        env = {{"VOBI_HOME", support.path().string()},
               {"LANGUAGE", "en"},
               {"PATH", tools.path()},
               {"HOME", home.path().string()},
               {"XDG_RUNTIME_DIR", (home / "run").string()},
               {"KIT_SILENT", "1"}};
        // zenity gets its answer from each import; kdialog refuses by default, so it cannot stand
        // in for a cancelled zenity.
        tools.answer("kdialog", "", 1);
        // The engine's control socket; what the import sends waits in it.
        engine.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (home / "run" / "vobi.sock").string();
        // The structure starts as zeros and one byte is left out of the copy, so the path ends in
        // a zero even if it is cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(engine.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The kernel queues connections without an accept, so a command can connect, write and
        // exit before the test looks.
        ASSERT_EQ(::listen(engine.get(), 8), 0);
    }

    // What reached the engine since the last look.
    std::string engine_heard() {
        std::string heard;
        while (true) {
            kit::process::UniqueFd client(::accept(engine.get(), nullptr, nullptr));
            // The listening socket does not block, so an empty queue ends the loop here. What was
            // read is used up: a second look without a new command gives an empty string.
            if (client.get() < 0) return heard;
            char buffer[64];
            ssize_t n;
            while ((n = ::read(client.get(), buffer, sizeof buffer)) > 0) heard.append(buffer, std::size_t(n));
        }
    }

    testkit::RunResult cmd(const std::string& name, const std::string& args) {
        testkit::RunOptions options;
        options.env = env;
        return testkit::run({VOBI_WINDOW_CMD, name, args}, options);
    }

    // The dialog answers with `path`, then the import runs.
    testkit::RunResult import(const fs::path& path) {
        // The answer stays in force for later commands until another one replaces it.
        tools.answer("zenity", path.string() + "\n");
        return cmd("import_recording", "{}");
    }

    std::vector<std::string> call_folders() const {
        std::vector<std::string> ids;
        // The folder appears with the first call, so its absence means no calls.
        if (!fs::exists(support / "Meetings")) return ids;
        for (const auto& entry : fs::directory_iterator(support / "Meetings")) {
            ids.push_back(entry.path().filename().string());
        }
        return ids;
    }

    void make(const std::vector<std::string>& argv) {
        const auto r = testkit::run(argv);
        ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
    }
};

}  // namespace

TEST_F(ImportCommands, WavAndMp3BecomeCallsToProcess) {
    // Two spaces in the file name: "imported" must keep both and the title must have one. The
    // length of the speech is not known beforehand, so its row has 0 seconds and skips that check.
    make({"espeak-ng", "-w", (files / "Weekly  sync.wav").string(), "Hello everyone, this is the weekly sync."});
    make({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ac", "2", "-ar", "44100",
          "-c:a", "libmp3lame", (files / "tone.mp3").string()});

    struct Case {
        std::string file;
        std::string title;
        double seconds;
    };
    const Case cases[] = {{"Weekly  sync.wav", "Weekly sync", 0}, {"tone.mp3", "tone", 3}};
    for (const Case& c : cases) {
        const auto before = call_folders();
        const auto r = import(files / c.file);
        ASSERT_EQ(r.exit_code, 0) << c.file << ": " << r.err;
        const std::string id = Json::parse(r.out).get<std::string>();
        EXPECT_EQ(tools.runs("zenity").back(),
                  "zenity [--file-selection] [--title=Import Recording\u2026] "
                  "[--file-filter=Audio | *.wav *.mp3 *.m4a *.ogg *.opus *.flac *.webm *.mp4 *.mov]");
        EXPECT_EQ(call_folders().size(), before.size() + 1);
        // Reading the word here also empties the queue, so the "pending" after the second import
        // can only be a new one.
        EXPECT_EQ(engine_heard(), "pending\n");

        const fs::path folder = support / "Meetings" / id;
        // An imported recording has a single track, stored as others.pcm.
        EXPECT_FALSE(fs::exists(folder / "mic.pcm"));
        const auto track = fs::file_size(folder / "others.pcm");
        // One second of track is 32000 bytes, 16000 samples of 2 bytes; an odd size would mean a
        // sample cut in half.
        EXPECT_GT(track, 32000u) << c.file;
        EXPECT_EQ(track % 2, 0u);
        if (c.seconds > 0) {
            // MP3 coding adds a little silence, so the length is only near 3 seconds.
            EXPECT_NEAR(double(track) / 32000, c.seconds, 0.1) << c.file;
        }
        const Json record = Json::parse(testkit::read_file(folder / "meeting.json"));
        EXPECT_EQ(record["status"], "processing");
        EXPECT_EQ(record["app"], "Recording");
        EXPECT_EQ(record["imported"], c.file);
        EXPECT_EQ(record["event"], c.title);
        EXPECT_FALSE(record.contains("recordedBy"));
        const auto meeting = vobi::load_meeting(support.path(), id);
        ASSERT_TRUE(meeting);
        // The times in the record must tell the length of the track, because the check for an
        // earlier import compares lengths.
        EXPECT_NEAR(vobi::meeting_duration(*meeting, 0).second, double(track) / 32000, 1.0);

        // The same file again is the same call, and the engine hears of it
        // again; nothing new is written.
        const auto again = import(files / c.file);
        ASSERT_EQ(again.exit_code, 0) << again.err;
        EXPECT_EQ(Json::parse(again.out), id);
        EXPECT_EQ(call_folders().size(), before.size() + 1);
        EXPECT_EQ(engine_heard(), "pending\n");
    }
}

TEST_F(ImportCommands, BadFilesFailClearlyAndLeaveNothing) {
    std::string noise(20000, '\0');
    // Bytes that look random but are the same on each run, so a failure can be repeated.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 2654435761u) >> 13);
    testkit::write_file(files / "broken.mp3", noise);
    testkit::write_file(files / "broken.wav", "RIFF\x20\0\0\0WAVE" + noise);
    testkit::write_file(files / "notes.ogg", noise);
    // Half a second is under the planner's least length of one second, which it reports as no
    // sound.
    make({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", (files / "blip.wav").string(), "synth", "0.5", "sine",
          "300"});
    // A folder with an audio name passes the check of the kind, so the failure has to come from
    // reading it.
    fs::create_directory(files / "folder.mp3");

    struct Case {
        fs::path path;
        std::string failure;
    };
    const Case cases[] = {
        {files / "broken.mp3", "Vobi couldn't read the sound in this file"},
        {files / "broken.wav", "Vobi couldn't read the sound in this file"},
        {files / "folder.mp3", "Vobi couldn't read the sound in this file"},
        {files / "notes.ogg", "Vobi can't import this kind of file"},
        {files / "blip.wav", "There's no sound in this file"},
        {files / "gone.mp3", "vobi-window: " + (files / "gone.mp3").string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        const auto r = import(c.path);
        EXPECT_EQ(r.exit_code, 1) << c.path;
        EXPECT_EQ(r.err, c.failure + "\n") << c.path;
    }
    // Checked once for the whole table: no refused file may leave a folder, and the engine must
    // hear nothing of it.
    EXPECT_EQ(call_folders(), std::vector<std::string>{});
    EXPECT_EQ(engine_heard(), "");

    // Cancelled in both dialogs: null, and kdialog was asked second.
    tools.answer("zenity", "", 1);
    const auto cancelled = cmd("import_recording", "{}");
    // Cancelling is an ordinary answer, so the exit code is 0 and the reply null.
    EXPECT_EQ(cancelled.exit_code, 0) << cancelled.err;
    EXPECT_EQ(cancelled.out, "null\n");
    EXPECT_EQ(tools.runs("kdialog").back(),
              "kdialog [--getopenfilename] [.] [*.wav *.mp3 *.m4a *.ogg *.opus *.flac *.webm *.mp4 *.mov | Audio] "
              "[--title] [Import Recording\u2026]");
}

TEST_F(ImportCommands, WavWithoutFfmpegAndAWriteFailureLeavesNoFolder) {
    // ffmpeg present but failing: WAV files are read by the window itself.
    tools.answer("ffmpeg", "", 1);
    // Two seconds of stereo: 2 * 44100 frames of 2 values. As one track at 16 kHz that is 2 *
    // 32000 bytes.
    std::vector<std::int16_t> stereo(2 * 44100 * 2, 1200);
    testkit::write_file(files / "memo.WAV", wav_file(1, 2, 44100, 16, pcm(stereo)));
    const auto r = import(files / "memo.WAV");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string id = Json::parse(r.out).get<std::string>();
    EXPECT_EQ(fs::file_size(support / "Meetings" / id / "others.pcm"), 2u * 32000);
    // The very same bytes under another extension are refused, so the window's own reader is used
    // for .wav names only.
    testkit::write_file(files / "memo.mp3", testkit::read_file(files / "memo.WAV"));
    EXPECT_EQ(import(files / "memo.mp3").err, "Vobi couldn't read the sound in this file\n");

    // Meetings/ that cannot take a new folder: the import fails with the
    // write's own text and no half-made call stays behind.
    fs::remove_all(support / "Meetings");
    // A plain file where the folder should be makes creating the call fail, even when the tests
    // run as root.
    testkit::write_file(support / "Meetings", "not a folder");
    tools.answer("ffmpeg", "", 1);
    // 40000 samples are 2.5 seconds, enough to pass the planner, so the failure comes from the
    // write.
    testkit::write_file(files / "other.wav", wav_file(1, 1, 16000, 16, pcm(std::vector<std::int16_t>(40000, 5))));
    const auto failed = import(files / "other.wav");
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.err.find("Meetings"), std::string::npos) << failed.err;
    // The queue was not read before in this test, so it holds the words of the whole run: one,
    // from the import that worked.
    EXPECT_EQ(engine_heard(), "pending\n");  // the first import only
}

TEST_F(ImportCommands, CallAudioMixesBothTracksIntoAWavDataUrl) {
    vobi::Meeting meeting = vobi::new_meeting("Zoom", vobi::time_from_seconds(now));
    meeting.status = vobi::MeetingStatus::ready;
    meeting.others_started_at = vobi::time_from_seconds(now);
    meeting.mic_started_at = vobi::time_from_seconds(now);
    // The whole-second starts are equal, so only the microsecond fields can give the delay of
    // 500'000 µs, which is 8000 samples.
    meeting.mic_started_at_micros = std::int64_t(now) * 1'000'000 + 500'000;  // half a second later
    meeting.others_started_at_micros = std::int64_t(now) * 1'000'000;
    ASSERT_TRUE(vobi::create_meeting(support.path(), meeting));
    const fs::path folder = support / "Meetings" / meeting.id;
    testkit::write_file(folder / "mic.pcm", pcm(std::vector<std::int16_t>(16000, 1000)));
    testkit::write_file(folder / "others.pcm", pcm(std::vector<std::int16_t>(16000, -2000)));

    const auto r = cmd("call_audio", Json{{"id", meeting.id}}.dump());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string url = Json::parse(r.out).get<std::string>();
    const std::string prefix = "data:audio/wav;base64,";
    ASSERT_TRUE(url.starts_with(prefix));
    // Decoded by another program: the header and the mixed samples.
    testkit::write_file(files / "url.b64", url.substr(prefix.size()));
    // A separate program undoes the base64, so an error shared by encoder and test cannot hide.
    const auto decoded = testkit::run({"base64", "-d", (files / "url.b64").string()});
    ASSERT_EQ(decoded.exit_code, 0);
    // The delayed track ends at 8000 + 16000 = 24000 samples, and that sets the length of the mix.
    ASSERT_EQ(decoded.out.size(), 44u + 24000 * 2);
    EXPECT_EQ(decoded.out.substr(0, 44), wav_header(48000));
    const auto mixed = samples_of(std::string_view(decoded.out).substr(44));
    // Three stretches follow: the others alone at -2000, both from sample 8000 at 1000 - 2000 =
    // -1000, and the microphone alone at 1000 from sample 16000. Samples 7999 and 8000 pin the
    // delay to the exact sample.
    EXPECT_EQ(mixed[0], std::lround(-2000.0 / 32768 * 32767));
    EXPECT_EQ(mixed[7999], mixed[0]);
    EXPECT_EQ(mixed[8000], std::lround(-1000.0 / 32768 * 32767));
    EXPECT_EQ(mixed[16000], std::lround(1000.0 / 32768 * 32767));
    EXPECT_EQ(mixed.back(), mixed[16000]);

    // No audio, no call, a bad id.
    fs::remove(folder / "mic.pcm");
    fs::remove(folder / "others.pcm");
    // A call without tracks and a call that does not exist get the same answer, null with exit
    // code 0.
    for (const std::string& id : {meeting.id, std::string("1-missing")}) {
        const auto none = cmd("call_audio", Json{{"id", id}}.dump());
        EXPECT_EQ(none.exit_code, 0) << none.err;
        EXPECT_EQ(none.out, "null\n") << id;
    }
    // An id that could lead out of the Meetings folder is an error, not a call without sound.
    EXPECT_EQ(cmd("call_audio", R"({"id":"../x"})").exit_code, 1);
}
