#pragma once
// The interface sounds, synthesised at run time: a few notes of an additive
// tone (a fundamental with decaying second and third harmonics, raised-cosine
// attack and release), normalised to a fixed peak and encoded as a small
// 44.1 kHz mono 16-bit WAV file. Pure computation.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit::audio {

// The values of start, stop, refused and hooray are the chime numbers the
// engine uses.
enum class Chime : int {
    check = 1,    // the window, when sounds are switched on
    start = 2,    // a recording has started
    stop = 3,     // a recording has stopped
    refused = 6,  // a recording failed to start
    hooray = 7,   // a meeting's notes are ready
};

inline constexpr Chime all_chimes[] = {Chime::check, Chime::start, Chime::stop, Chime::refused, Chime::hooray};

// "check", "start", "stop", "refused", "hooray".
std::string_view chime_word(Chime chime);

struct VoiceProfile {
    double base_frequency = 293.66;  // Hz
    double tail = 0.04;              // seconds added after the last note
    double overlap = 0.05;           // added to the spacing for a non-last note's length
    double decay_factor = 1.25;      // a non-last note's decay time, times the spacing
    double attack = 0.008;
    double release = 0.012;
    double second_amplitude = 0.24;
    double second_decay_factor = 0.46;
    double third_amplitude = 0.045;
    double third_decay_factor = 0.2;
};

inline constexpr int chime_sample_rate = 44100;

// Samples at 44100 Hz. `notes` are semitone offsets from the base frequency;
// `spacing` is the time between note starts, `last` the last note's length,
// `peak` the largest magnitude of the result.
std::vector<float> synthesize_chime(const VoiceProfile& profile, std::span<const double> notes, double spacing,
                                    double last, double peak);

// The chime's preset through `synthesize_chime`.
std::vector<float> chime_samples(Chime chime);

// The bytes of a 44100 Hz mono 16-bit PCM WAV file holding the samples.
std::string encode_wav(std::span<const float> samples);

}  // namespace kit::audio
