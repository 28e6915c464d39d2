/*
 * Checks the chime synthesiser and its WAV encoder from the outside: samples go through
 * encode_wav, and the tests read the 16-bit values back out of the bytes with the little-endian
 * helpers below. Preset lengths and peaks are compared with fixed numbers, then the encoded
 * samples with those of a Python and numpy script that builds the same notes. That comparison is
 * bit for bit, so a change to the recipe or its order of float steps has to be made in the script
 * too.
 */
#include "kit-audio/chime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "testkit/testkit.hpp"

namespace ka = kit::audio;

namespace {

// Goes from the highest byte down, so the byte at `offset` ends up lowest: 44 AC 00 00 reads as
// 0xAC44, or 44100. Without the unsigned char cast, AC could sign-extend and set the upper bits.
// The index is unchecked, so offset + 3 must lie inside the string.
std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t u16_at(const std::string& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                      (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

// Starts after the 44-byte header. Widening to int before abs lets -32768 become 32768, which a
// 16-bit value cannot hold.
int largest_encoded(const std::string& wav) {
    int largest = 0;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
        largest = std::max(largest, std::abs(static_cast<int>(static_cast<std::int16_t>(u16_at(wav, i)))));
    return largest;
}

// An independent rendering of the same recipe: Python floats are 64-bit and
// numpy.float32 gives the 32-bit steps, on the same C library's functions.
constexpr const char* reference_script = R"PY(
import math, struct, sys
import numpy as np
presets = {
    'start': ([0, 4, 7], 0.068, 0.16, 0.11), 'stop': ([7, 0], 0.068, 0.14, 0.09),
    'check': ([4, 12], 0.055, 0.11, 0.085), 'refused': ([-5, -6], 0.085, 0.12, 0.085),
    'hooray': ([0, 4, 7, 12, 16, 19, 24], 0.075, 0.55, 0.1)}
notes, spacing, last, peak = presets[sys.argv[1]]
R = 44100.0
n = len(notes)
T = int((((n - 1) * spacing) + last + 0.04) * R)
buf = np.zeros(T, dtype=np.float32)
for v, semis in enumerate(notes):
    D = last if v == n - 1 else 0.05 + spacing
    C = last / 2.2 if v == n - 1 else 1.25 * spacing
    E = int(D * R)
    H = int((v * spacing) * R)
    w = (math.pow(2.0, semis / 12.0) * 293.66) * (2.0 * math.pi)
    i = 0
    while i < E and H + i < T:
        t = i / R
        th = w * t
        A = (1 - math.cos(math.pi * t / 0.008)) / 2 if t < 0.008 else 1.0
        Rl = (1 - math.cos(math.pi * max(D - t, 0.0) / 0.012)) / 2 if D - t < 0.012 else 1.0
        val = ((math.exp(-t / C) * math.sin(th)) + (0.24 * math.sin(2 * th) * math.exp(-t / (C * 0.46)))) \
            + (0.045 * math.sin(3 * th) * math.exp(-t / (C * 0.2)))
        buf[H + i] = np.float32(buf[H + i] + np.float32(val * A * Rl))
        i += 1
p = np.float32(np.nanmax(np.abs(buf)))
if p > 0:
    g = np.float32(np.float32(peak) / p)
    buf = (buf * g).astype(np.float32)
x = np.clip(buf, np.float32(-1), np.float32(1)) * np.float32(32767)
x = np.clip(x, np.float32(-32768), np.float32(32767)).astype(np.float32)
pcm = np.trunc(x).astype('<i2').tobytes()
sys.stdout.write(pcm.hex())
)PY";

}  // namespace

TEST(Chime, PresetLengthsAndPeaks) {
    struct Case {
        ka::Chime chime;
        std::string_view word;
        std::size_t samples;
        int peak;
    };
    // Lengths are ((notes - 1) * spacing + last + 0.04) * 44100, cut to whole samples: start has
    // (0.136 + 0.16 + 0.04) * 44100 = 14817.6, so 14817. Peaks are the preset's peak times 32767,
    // truncated too: 0.1 gives 3276.7, so 3276.
    const Case cases[] = {{ka::Chime::start, "start", 14817, 3604},
                          {ka::Chime::stop, "stop", 10936, 2949},
                          {ka::Chime::check, "check", 9040, 2785},
                          {ka::Chime::refused, "refused", 10804, 2785},
                          {ka::Chime::hooray, "hooray", 45864, 3276}};
    for (const auto& c : cases) {
        const auto samples = ka::chime_samples(c.chime);
        EXPECT_EQ(samples.size(), c.samples) << c.word;
        EXPECT_EQ(ka::chime_word(c.chime), c.word);
        const std::string wav = ka::encode_wav(samples);
        EXPECT_EQ(wav.size(), 44 + 2 * c.samples) << c.word;
        EXPECT_EQ(largest_encoded(wav), c.peak) << c.word;
        // Every note ends before the end: the room after the last one is silent.
        EXPECT_EQ(samples.back(), 0.0f) << c.word;
        EXPECT_EQ(samples.front(), 0.0f) << c.word;  // the attack starts from silence
    }
}

TEST(Chime, SamplesMatchAnIndependentRendering) {
    for (const ka::Chime chime : ka::all_chimes) {
        const std::string word(ka::chime_word(chime));
        // Needs python3 with numpy at this path; without them the script exits with an error and
        // the test fails rather than skips.
        auto reference = testkit::run({"/usr/bin/python3", "-c", reference_script, word});
        ASSERT_EQ(reference.exit_code, 0) << reference.err;
        const std::string wav = ka::encode_wav(ka::chime_samples(chime));
        static constexpr char hex[] = "0123456789abcdef";
        std::string ours;
        for (std::size_t i = 44; i < wav.size(); ++i) {
            ours.push_back(hex[static_cast<unsigned char>(wav[i]) >> 4]);
            ours.push_back(hex[static_cast<unsigned char>(wav[i]) & 15]);
        }
        // Must hold before the loop below, which bounds its index by our string alone.
        ASSERT_EQ(ours.size(), reference.out.size()) << word;
        std::size_t first_difference = 0;
        while (first_difference < ours.size() && ours[first_difference] == reference.out[first_difference])
            ++first_difference;
        // A sample is four hex digits, so a difference at digit 10 lies in sample 2.
        EXPECT_EQ(first_difference, ours.size()) << word << ": first differing sample " << first_difference / 4;
    }
}

TEST(Chime, SingleNoteIsTheLastNote) {
    const double notes[] = {0};
    const auto samples = ka::synthesize_chime(ka::VoiceProfile{}, notes, 0.068, 0.1, 0.5);
    // A lone note has no spacing to add: 0.14 s, about 6174 samples, of which the first 4410 may
    // sound. With the overlap length of 0.05 + 0.068 s it would sound until about sample 5203.
    ASSERT_EQ(samples.size(), static_cast<std::size_t>((0.1 + 0.04) * 44100));
    const std::size_t note_end = static_cast<std::size_t>(0.1 * 44100);
    float largest = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i >= note_end) {
            EXPECT_EQ(samples[i], 0.0f) << i;  // length `last`, not overlap + spacing
        }
        largest = std::max(largest, std::fabs(samples[i]));
    }
    EXPECT_EQ(largest, 0.5f);
    // A note that would run past the end is cut there, and silence stays silent.
    const double one[] = {3};
    // With `last` at zero just the 0.04 s tail remains, 1764 samples. Scaling by peak over a
    // largest value of zero would give NaN, which compares unequal to 0.0f.
    EXPECT_EQ(ka::synthesize_chime(ka::VoiceProfile{}, one, 0.05, 0.0, 0.5), std::vector<float>(1764, 0.0f));
    // No notes is a case of its own: the length formula would still give (-0.05 + 0.1 + 0.04) *
    // 44100, about 3969 samples.
    EXPECT_TRUE(ka::synthesize_chime(ka::VoiceProfile{}, {}, 0.05, 0.1, 0.5).empty());
}

TEST(Chime, WavHeader) {
    const std::string empty = ka::encode_wav({});
    // Fatal on purpose, as the reads below index up to byte 43 unchecked.
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(empty.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(empty, 4), 36u);
    EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(empty, 16), 16u);
    EXPECT_EQ(u16_at(empty, 20), 1u);
    EXPECT_EQ(u16_at(empty, 22), 1u);
    EXPECT_EQ(u32_at(empty, 24), 44100u);
    EXPECT_EQ(u32_at(empty, 28), 88200u);
    EXPECT_EQ(u16_at(empty, 32), 2u);
    EXPECT_EQ(u16_at(empty, 34), 16u);
    EXPECT_EQ(empty.substr(36, 4), "data");
    EXPECT_EQ(u32_at(empty, 40), 0u);

    // Five samples add 10 bytes to both size fields, 36 + 10 = 46 at offset 4. Values are clamped
    // to [-1, 1] first, so -2.0 gives -32767, and 0.5 gives 16383.5, truncated to 16383.
    const float samples[] = {1.0f, -1.0f, 0.5f, -2.0f, 0.0f};
    const std::string wav = ka::encode_wav(samples);
    EXPECT_EQ(u32_at(wav, 4), 46u);
    EXPECT_EQ(u32_at(wav, 40), 10u);
    const std::int16_t expected[] = {32767, -32767, 16383, -32767, 0};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(static_cast<std::int16_t>(u16_at(wav, 44 + 2 * i)), expected[i]);
}
