/*
 * Builds the notification sounds in memory. A preset gives the notes and timing of a chime, the
 * synthesizer mixes them into one mono float buffer scaled to a set peak, and the encoder wraps
 * such samples as a 16-bit WAV. Nothing here plays a sound or touches a file.
 */
#include "kit-audio/chime.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kit-journal/journal.hpp"

namespace kit::audio {
namespace {

// To an unsigned count toward zero; negative values (and NaN) give 0.
std::size_t trunc_count(double x) { return x > 0.0 ? static_cast<std::size_t>(x) : 0; }

// Lowest byte first, as WAV requires: 0x01020304 is written as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

// Notes are semitones relative to the profile's base frequency, and may be negative. `spacing` is
// the seconds between note starts, `last` the length of the final note in seconds, and `peak` the
// largest absolute sample after scaling.
struct Preset {
    std::vector<double> notes;
    double spacing, last, peak;
};

Preset preset(Chime chime) {
    switch (chime) {
        case Chime::start:
            return {{0, 4, 7}, 0.068, 0.16, 0.11};
        case Chime::stop:
            return {{7, 0}, 0.068, 0.14, 0.09};
        case Chime::check:
            return {{4, 12}, 0.055, 0.11, 0.085};
        case Chime::refused:
            return {{-5, -6}, 0.085, 0.12, 0.085};
        case Chime::hooray:
            return {{0, 4, 7, 12, 16, 19, 24}, 0.075, 0.55, 0.1};
    }
    // Reached only by a value outside the enumerators; without notes the synthesizer returns an
    // empty buffer.
    return {{}, 0, 0, 0};
}

}  // namespace

// The chime player builds its file names from these words, so changing one changes the name of the
// cached file.
std::string_view chime_word(Chime chime) {
    switch (chime) {
        case Chime::check:
            return "check";
        case Chime::start:
            return "start";
        case Chime::stop:
            return "stop";
        case Chime::refused:
            return "refused";
        case Chime::hooray:
            return "hooray";
    }
    return "";
}

std::vector<float> synthesize_chime(const VoiceProfile& profile, std::span<const double> notes, double spacing,
                                    double last, double peak) {
    constexpr double rate = chime_sample_rate;
    constexpr double pi = std::numbers::pi;
    const std::size_t n = notes.size();
    if (n == 0) return {};
    // The start chime has three notes, so this is 2 * 0.068 + 0.16 = 0.296 seconds plus the
    // profile's tail.
    const std::size_t total = trunc_count((((static_cast<double>(n - 1) * spacing) + last) + profile.tail) * rate);
    std::vector<float> buffer(total, 0.0f);
    for (std::size_t v = 0; v < n; ++v) {
        const bool is_last = v + 1 == n;
        // Notes before the last sound for `overlap` longer than the spacing and so ring into the
        // next one. The last note fades to about a ninth by its end, since exp(-2.2) is 0.11.
        const double length = is_last ? last : profile.overlap + spacing;
        const double decay = is_last ? last / 2.2 : profile.decay_factor * spacing;
        const std::size_t samples = trunc_count(length * rate);
        if (samples == 0) continue;
        const std::size_t start = trunc_count((static_cast<double>(v) * spacing) * rate);
        // Twelve semitones double the frequency; 7 multiplies it by about 1.498.
        const double w = (std::pow(2.0, notes[v] / 12.0) * profile.base_frequency) * (2.0 * pi);
        // The second condition cuts off a note that would run past the end of the buffer.
        for (std::size_t i = 0; i < samples && start + i < total; ++i) {
            const double t = static_cast<double>(i) / rate;
            const double theta = w * t;
            // Raised-cosine ramps at both ends bring the note in from zero and back to it, which
            // avoids clicks. With an attack of 0 the comparison is false, so nothing is divided by
            // zero.
            const double attack = t < profile.attack ? (1.0 - std::cos((pi * t) / profile.attack)) / 2.0 : 1.0;
            const double release = length - t < profile.release
                                       ? (1.0 - std::cos((pi * std::max(length - t, 0.0)) / profile.release)) / 2.0
                                       : 1.0;
            // The fundamental plus its second and third harmonics, where the decay factors let the
            // harmonics fade at their own rates.
            const double value =
                ((std::exp(-t / decay) * std::sin(theta)) + ((profile.second_amplitude * std::sin(2.0 * theta)) *
                                                             std::exp(-t / (decay * profile.second_decay_factor)))) +
                ((profile.third_amplitude * std::sin(3.0 * theta)) *
                 std::exp(-t / (decay * profile.third_decay_factor)));
            const float contribution = static_cast<float>((value * attack) * release);
            buffer[start + i] = buffer[start + i] + contribution;
        }
    }
    float largest = 0.0f;
    for (const float x : buffer)
        if (!std::isnan(x)) largest = std::max(largest, std::fabs(x));
    // A silent buffer is left alone, as the gain would divide by zero. Otherwise a largest sample
    // of 0.5 with a peak of 0.11 gives a gain of 0.22.
    if (largest > 0.0f) {
        const float gain = static_cast<float>(peak) / largest;
        for (float& x : buffer) x = x * gain;
    }
    return buffer;
}

std::vector<float> chime_samples(Chime chime) {
    const Preset p = preset(chime);
    return synthesize_chime(VoiceProfile{}, p.notes, p.spacing, p.last, p.peak);
}

std::string encode_wav(std::span<const float> samples) {
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + data_size);
    out += "RIFF";
    // The RIFF size leaves out its own 8 bytes, so it is the 44-byte header less 8 plus the data:
    // 100 samples give 200 data bytes and 236 here.
    put_u32(out, 36 + data_size);
    out += "WAVE";
    out += "fmt ";
    put_u32(out, 16);
    put_u16(out, 1);  // integer PCM
    put_u16(out, 1);  // channels
    put_u32(out, chime_sample_rate);
    put_u32(out, chime_sample_rate * 2);  // bytes per second
    put_u16(out, 2);                      // block alignment
    put_u16(out, 16);                     // bits per sample
    out += "data";
    put_u32(out, data_size);
    for (const float x : samples) put_u16(out, static_cast<std::uint16_t>(kit::journal::sample_to_pcm(x)));
    return out;
}

}  // namespace kit::audio
