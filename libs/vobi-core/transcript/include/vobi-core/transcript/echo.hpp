#pragma once
// Echo between the two tracks: the microphone also hears the far side from
// the loudspeakers, so some of the other people's words are recognised a
// second time on the microphone track. This module decides, word by word,
// which microphone words are such echoes. Three tests, chosen by a mode text:
//
//   shape   the microphone's loudness contour follows the others track's
//   louder  the others track is markedly louder during the word (lag-shifted)
//   said    the others track holds the same word at about the same time
//
// All loudness arithmetic is 32-bit float on 10 ms frames of 160 samples.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit-asr/records.hpp"

namespace vobi {

inline constexpr std::int64_t echo_frame_samples = 160;
// The level of a frame outside the track.
inline constexpr float echo_outside_level_db = -100.0f;

struct EchoOptions {
    std::string mode = "both";  // "none", "shape", "text", "energy", "both"; "+shape" adds the shape test
    float shape_threshold = 0.6f;
    float louder_ratio = 1.5f;
};

struct EchoVerdict {
    bool shape = false;
    bool louder = false;
    bool said = false;
    bool operator==(const EchoVerdict&) const = default;
};

struct EchoFilterResult {
    std::vector<kit::asr::Word> kept;  // copies, in input order
    std::uint64_t louder = 0;
    std::uint64_t louder_said = 0;
    bool louder_trusted = true;
};

struct EchoLag {
    double seconds = 0.0;  // positive: the microphone trails the others track
    float likeness = 0.0f;
    bool operator==(const EchoLag&) const = default;
};

// 10 log10(sum of squares / 160 + 1e-10) per frame from `first` on; frames
// reaching outside the track read -100 dB. `first` may be negative.
std::vector<float> frame_levels_at(std::span<const float> track, std::int64_t first, std::size_t count);
// Frames first..end-1, all inside the track.
std::vector<float> frame_levels(std::span<const float> track, std::size_t first, std::size_t end);

// The frame lag (-1 s to +2 s) that best correlates the loudness contours of
// the first 600 s; lag 0 and likeness 0 below 4.01 s of common audio.
EchoLag estimate_echo_lag(std::span<const float> microphone, std::span<const float> others);

// The best contour correlation (at least 0) of the microphone around a word
// with the others track 0 to 350 ms earlier.
float shape_likeness(std::span<const float> microphone, std::span<const float> others, double start, double end);

// Lower-cased, letters and digits only (whole grapheme clusters), NFD.
std::string echo_word_key(std::string_view text);

// Whether a word with this verdict stays, by base mode.
bool keep_echo_word(const EchoVerdict& verdict, std::string_view base_mode, bool louder_trusted);

EchoFilterResult filter_echo_words(const std::vector<kit::asr::Word>& microphone_words,
                                   std::span<const float> microphone, std::span<const float> others, double lag_seconds,
                                   const std::vector<kit::asr::Word>& others_words, const EchoOptions& options);

}  // namespace vobi
