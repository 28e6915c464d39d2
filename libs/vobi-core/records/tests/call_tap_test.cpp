/*
 * Checks how the two sound tracks of a meeting folder, others.pcm and everything.pcm, are measured
 * and settled into one, and how speech levels are read from float samples. The track tests write
 * synthetic 16 kHz files into temporary folders, call measure_heard_seconds, settle_call_tracks or
 * check_call_tap, and then look at the files left, the start times in the Meeting and the log
 * line. The speech level tests touch no files: they build samples frame by frame and hand them to
 * detect_speech_spans.
 */
#include "vobi-core/records/call_tap.hpp"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "vobi-core/records/speech_levels.hpp"

namespace {

using namespace vobi;
namespace fs = std::filesystem;

// PCM of `loud` seconds of a 440 Hz tone at half scale, then `quiet` seconds
// of silence (or of a faint hiss below -45 dB when `hiss`).
std::string pcm(double loud, double quiet = 0.0, bool hiss = false) {
    std::string out;
    // Samples go out as 16-bit little-endian, low byte first. Going through the unsigned type
    // makes the shift yield the plain high byte: -20 is 0xffec and is written as ec ff.
    const auto put = [&](std::int16_t s) {
        out += static_cast<char>(static_cast<std::uint16_t>(s) & 0xff);
        out += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
    };
    // Rounded, not truncated, so that a product such as 4.9 * 16000 gives 78400 samples even if
    // the double lands just below it.
    const auto n_loud = static_cast<std::size_t>(std::llround(loud * 16000));
    for (std::size_t i = 0; i < n_loud; ++i) {
        put(static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000)));
    }
    const auto n_quiet = static_cast<std::size_t>(std::llround(quiet * 16000));
    // At 20 the mean square is 400 / 32767^2, about 3.7e-07: far under the loudness limit but not
    // zero, so hiss is sound that does not count as heard.
    for (std::size_t i = 0; i < n_quiet; ++i) put(hiss ? static_cast<std::int16_t>(i % 2 ? 20 : -20) : 0);
    return out;
}

// Drops the first 21 characters of the log and its last one. As the rest is compared whole, a
// match also shows that nothing else was logged.
std::string log_body(const fs::path& support) {
    const std::string text = testkit::read_file(support / "vobi.log");
    EXPECT_GT(text.size(), 21u);
    return text.substr(21, text.size() - 22);
}

struct Folder {
    testkit::TempDir support;
    // The initializer uses support, so support has to stay declared above it.
    fs::path dir = support / "Meetings/1-a";
    Folder() { fs::create_directories(dir); }
};

TEST(HeardMeasure, FramesAndOddBytes) {
    testkit::TempDir dir;
    // A missing track is no error: the outer result holds a value, and the optional inside it is
    // empty.
    EXPECT_EQ(*measure_heard_seconds(dir / "none.pcm"), std::nullopt);
    testkit::write_file(dir / "a.pcm", pcm(1.0, 1.0));
    auto m = measure_heard_seconds(dir / "a.pcm");
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->heard_seconds, 1.0);
    EXPECT_TRUE((*m)->any_sound);

    // 321 bytes: one 160-sample frame, then a single byte that is dropped.
    std::string odd = pcm(0.01);
    odd += '\x7f';
    testkit::write_file(dir / "odd.pcm", odd);
    // The stray byte adds nothing: 320 bytes are 160 samples, 0.01 s.
    EXPECT_EQ((**measure_heard_seconds(dir / "odd.pcm")).heard_seconds, 160.0 / 16000.0);
    // A last frame of 2 bytes counts on its own.
    testkit::write_file(dir / "two.pcm", pcm(0.01) + std::string("\x00\x40", 2));
    // The two bytes are the sample 0x4000, or 16384, about half scale and so loud on its own; it
    // adds one sample, not a whole frame. The explicit length 2 is needed because the literal
    // starts with a zero byte.
    EXPECT_EQ((**measure_heard_seconds(dir / "two.pcm")).heard_seconds, 161.0 / 16000.0);

    testkit::write_file(dir / "hiss.pcm", pcm(0.0, 1.0, true));
    const auto hiss = **measure_heard_seconds(dir / "hiss.pcm");
    EXPECT_EQ(hiss, (HeardMeasure{0.0, true}));
    testkit::write_file(dir / "zero.pcm", pcm(0.0, 1.0));
    EXPECT_EQ(**measure_heard_seconds(dir / "zero.pcm"), (HeardMeasure{0.0, false}));

    // Frames right at the loudness limit: 185 is loud for 160 samples, 184 not
    // (185^2 / 32767^2 = 3.1875e-05, 184^2 / 32767^2 = 3.1532e-05).
    for (const auto& [value, loud] : {std::pair{185, true}, std::pair{184, false}}) {
        std::string f;
        for (int i = 0; i < 160; ++i) {
            // Negative values wrap to their two's complement form: -185 becomes 65351, or 0xff47.
            const auto s = static_cast<std::uint16_t>(i % 2 ? value : -value);
            f += static_cast<char>(s & 0xff);
            f += static_cast<char>(s >> 8);
        }
        testkit::write_file(dir / "edge.pcm", f);
        EXPECT_EQ((**measure_heard_seconds(dir / "edge.pcm")).heard_seconds > 0.0, loud) << value;
    }
}

// Without everything.pcm there is nothing to settle: the call returns false, writes no log, and
// leaves even a recorded start of 5 in the meeting.
TEST(CallTap, NoEverythingTrackChangesNothing) {
    Folder f;
    testkit::write_file(f.dir / "others.pcm", pcm(1.0));
    Meeting m;
    m.everything_started_at_micros = 5;
    EXPECT_FALSE(check_call_tap(f.support.path(), f.dir, m));
    EXPECT_EQ(m.everything_started_at_micros, 5);
    EXPECT_FALSE(fs::exists(f.support / "vobi.log"));
    EXPECT_EQ(testkit::read_file(f.dir / "others.pcm"), pcm(1.0));
}

TEST(CallTap, MissingOthersTakesEverythingAndItsStart) {
    Folder f;
    testkit::write_file(f.dir / "everything.pcm", pcm(2.0));
    Meeting m;
    m.everything_started_at_micros = 1'714'555'800'250'000;
    // A marker unlike the expected result, so that a replaced start can be told from one left
    // alone.
    m.others_started_at = UtcDateTime{1, 2, 3};
    EXPECT_TRUE(check_call_tap(f.support.path(), f.dir, m));
    EXPECT_FALSE(fs::exists(f.dir / "everything.pcm"));
    EXPECT_EQ(testkit::read_file(f.dir / "others.pcm"), pcm(2.0));
    EXPECT_EQ(log_body(f.support.path()), "system audio call heard=0.0 everything heard=2.0 settled=everything");
    EXPECT_FALSE(m.everything_started_at_micros);
    EXPECT_EQ(m.others_started_at_micros, 1'714'555'800'250'000);
    // 1714555800.25 s is 19844 days of 86400 s, which make 1714521600, plus 34200 s (09:30) and
    // 250000000 ns.
    EXPECT_EQ(m.others_started_at, (UtcDateTime{19844, 34200, 250'000'000}));

    // Kept without a start: the others start times stay as they were.
    Folder g;
    testkit::write_file(g.dir / "everything.pcm", pcm(2.0));
    Meeting n;
    n.others_started_at = UtcDateTime{1, 2, 3};
    EXPECT_TRUE(check_call_tap(g.support.path(), g.dir, n));
    EXPECT_EQ(n.others_started_at, (UtcDateTime{1, 2, 3}));

    // A start beyond the instants a meeting can hold.
    Folder h;
    testkit::write_file(h.dir / "everything.pcm", pcm(2.0));
    Meeting o;
    o.others_started_at = UtcDateTime{1, 2, 3};
    o.everything_started_at_micros = std::numeric_limits<std::int64_t>::max();
    EXPECT_TRUE(check_call_tap(h.support.path(), h.dir, o));
    // The microseconds are carried over as they are, but the date they cannot be turned into is
    // cleared; keeping the old one would pair the new track with the start of the replaced one.
    EXPECT_FALSE(o.others_started_at);
    EXPECT_EQ(o.others_started_at_micros, std::numeric_limits<std::int64_t>::max());
}

TEST(CallTap, DecisionRules) {
    struct Case {
        const char* what;
        std::string everything;
        std::string others;
        bool kept;
        double o;
        double e;
    };
    // O and E are the seconds heard in others and everything. In the last three rows O / E is
    // 0.0475, 0.0483 and 0.05, and at exactly a twentieth the call track stays. The hiss row shows
    // that faint sound in others, though it counts as 0.0 heard, is enough to keep it against 9 s.
    const Case cases[] = {
        {"empty others replaced", pcm(1.0), "", true, 0.0, 1.0},
        {"silent others, E >= 5", pcm(5.0), pcm(0.0, 3.0), true, 0.0, 5.0},
        {"silent others, E < 5", pcm(4.9), pcm(0.0, 3.0), false, 0.0, 4.9},
        {"E < 10 with sound in others", pcm(9.0), pcm(0.0, 1.0, true), false, 0.0, 9.0},
        {"E 40, O 1.9", pcm(40.0), pcm(1.9), true, 1.9, 40.0},
        {"E 60, O 2.9", pcm(60.0), pcm(2.9), true, 2.9, 60.0},
        {"E 60, O 3.0", pcm(60.0), pcm(3.0), false, 3.0, 60.0},
    };
    for (const auto& c : cases) {
        Folder f;
        testkit::write_file(f.dir / "everything.pcm", c.everything);
        testkit::write_file(f.dir / "others.pcm", c.others);
        auto s = settle_call_tracks(f.dir);
        ASSERT_TRUE(s && *s) << c.what;
        EXPECT_EQ((*s)->everything_kept, c.kept) << c.what;
        EXPECT_NEAR((*s)->others_heard, c.o, 1e-9) << c.what;
        EXPECT_NEAR((*s)->everything_heard, c.e, 1e-9) << c.what;
        // The everything track goes whichever side wins; when it wins, its bytes are now
        // others.pcm.
        EXPECT_FALSE(fs::exists(f.dir / "everything.pcm")) << c.what;
        EXPECT_EQ(testkit::read_file(f.dir / "others.pcm"), c.kept ? c.everything : c.others) << c.what;
    }
    Folder f;
    testkit::write_file(f.dir / "everything.pcm", pcm(4.9));
    testkit::write_file(f.dir / "others.pcm", pcm(0.0, 1.0));
    Meeting m;
    m.everything_started_at_micros = 7;
    EXPECT_FALSE(check_call_tap(f.support.path(), f.dir, m));
    // The call track won, so the start of the removed track is cleared and must not move into the
    // others start.
    EXPECT_FALSE(m.everything_started_at_micros);
    EXPECT_FALSE(m.others_started_at_micros);
    EXPECT_EQ(log_body(f.support.path()), "system audio call heard=0.0 everything heard=4.9 settled=call");
}

TEST(CallTap, ErrorsAreLoggedAndTouchNothing) {
    if (::geteuid() == 0) {
        // Permissions do not stop root; a folder in place of the track fails the read instead.
        Folder f;
        // Opening a folder for reading works on Linux but reading it gives EISDIR, which is 21.
        fs::create_directories(f.dir / "others.pcm");
        testkit::write_file(f.dir / "everything.pcm", pcm(1.0));
        Meeting m;
        m.everything_started_at_micros = 9;
        EXPECT_FALSE(check_call_tap(f.support.path(), f.dir, m));
        // After an error the start and the track both remain, so nothing about the recording is
        // lost.
        EXPECT_EQ(m.everything_started_at_micros, 9);
        EXPECT_TRUE(fs::exists(f.dir / "everything.pcm"));
        EXPECT_EQ(log_body(f.support.path()), "system audio settle=os#21");
        return;
    }
    Folder f;
    testkit::write_file(f.dir / "everything.pcm", pcm(1.0));
    testkit::write_file(f.dir / "others.pcm", pcm(1.0));
    ::chmod((f.dir / "others.pcm").c_str(), 0);
    Meeting m;
    EXPECT_FALSE(check_call_tap(f.support.path(), f.dir, m));
    EXPECT_TRUE(fs::exists(f.dir / "everything.pcm"));
    // Mode 0 makes the open fail with EACCES, which is 13.
    EXPECT_EQ(log_body(f.support.path()), "system audio settle=os#13");
}

// --- Speech levels -----------------------------------------------------------

// Frames of a 200 Hz tone whose amplitude is given per 20 ms frame.
std::vector<float> tone_frames(const std::vector<float>& amplitudes) {
    std::vector<float> x;
    for (std::size_t f = 0; f < amplitudes.size(); ++f) {
        for (std::size_t i = 0; i < 320; ++i) {
            // The sample index runs on across frames, so the phase never jumps. A 200 Hz period is
            // 80 samples, so a frame of 320 holds four whole periods.
            const std::size_t t = f * 320 + i;
            x.push_back(amplitudes[f] *
                        static_cast<float>(std::sin(2 * std::numbers::pi * 200 * static_cast<double>(t) / 16000)));
        }
    }
    return x;
}

TEST(SpeechLevels, ShortConstantAndSilentInput) {
    // One sample short of a 320-sample frame: not even the peak is reported.
    EXPECT_EQ(detect_speech_spans(std::vector<float>(319, 0.5f)), SpeechLevels{});
    const auto c = detect_speech_spans(std::vector<float>(3200, -0.25f));
    // A constant offset is not speech, yet its size still shows in the peak, which is taken
    // without the sign.
    EXPECT_EQ(c, (SpeechLevels{0.0, 0.0f, 0.25f}));
    std::vector<float> with_nan(640, 0.0f);
    with_nan[3] = std::numeric_limits<float>::quiet_NaN();
    with_nan[700 % 640] = -0.75f;
    // The NaN at index 3 must not swallow the peak at index 60, which comes after it.
    EXPECT_EQ(detect_speech_spans(with_nan).peak, 0.75f);
}

TEST(SpeechLevels, RunsOfSixFramesCountWhenLevelsVary) {
    std::vector<float> amps(10, 0.0f);
    // The amplitudes differ on purpose: frames of equal loudness count nothing, whatever the
    // length of the run.
    const std::vector<float> five{0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    amps.insert(amps.end(), five.begin(), five.end());
    amps.insert(amps.end(), 10, 0.0f);
    EXPECT_EQ(detect_speech_spans(tone_frames(amps)).voiced_seconds, 0.0) << "five frames are not enough";

    // Lands between the 0.5 frame and the ten silent ones after it, at index 15.
    amps.insert(amps.end() - 10, 0.6f);  // now six in a row
    const auto six = detect_speech_spans(tone_frames(amps));
    EXPECT_EQ(six.voiced_seconds, 6 * 320 / 16000.0);
    // V sorted: rms of 0.1 .. 0.6 tones; 95% index round(5 * 0.95) = 5.
    const auto x = tone_frames({0.6f});
    float sum = 0.0f;
    for (const float v : x) sum += v;
    const float m = sum / 320.0f;
    float sq = 0.0f;
    for (const float v : x) sq += (v - m) * (v - m);
    // The level is the rms after the frame's mean is taken off. With six values the index is 5,
    // the loudest frame, hence the lone 0.6 tone built above.
    EXPECT_EQ(six.voiced_level, std::sqrt(sq / 320.0f));
    EXPECT_NEAR(six.peak, 0.6f, 1e-3);

    // A run that reaches the last frame counts too.
    std::vector<float> tail(10, 0.0f);
    tail.insert(tail.end(), {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
    EXPECT_EQ(detect_speech_spans(tone_frames(tail)).voiced_seconds, 6 * 320 / 16000.0);
}

TEST(SpeechLevels, EqualLoudnessCountsNothing) {
    std::vector<float> amps(10, 0.0f);
    amps.insert(amps.end(), 20, 0.3f);
    const auto s = detect_speech_spans(tone_frames(amps));
    EXPECT_EQ(s.voiced_seconds, 0.0);
    EXPECT_EQ(s.voiced_level, 0.0f);
    EXPECT_NEAR(s.peak, 0.3f, 1e-3);
}

TEST(SpeechLevels, NoiseLikeFramesAreNotVoiced) {
    // Alternating samples cross zero at every pair: z is far above 0.3.
    std::vector<float> x(320 * 20);
    // Amplitude rises from 0.5 in the first frame to 1.45 in the last. With equal frames the
    // result would be zero for that reason alone, and the crossing rate would go untested.
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = (i % 2 ? 0.5f : -0.5f) * (1.0f + static_cast<float>(i / 320) * 0.1f);
    EXPECT_EQ(detect_speech_spans(x).voiced_seconds, 0.0);
}

}  // namespace
