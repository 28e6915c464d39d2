#pragma once
// Log-mel features of the streaming diarizer: 128 Slaney mel bands of 10 ms
// frames over 16 kHz audio, with a radix-2 FFT whose float32 rounding is
// fixed so that the features are the same on every machine.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace kit::diar {

inline constexpr std::size_t kMelBands = 128;
inline constexpr std::size_t kMelHop = 160;
inline constexpr std::size_t kFftSize = 512;
inline constexpr std::size_t kFftBins = kFftSize / 2 + 1;  // 257
inline constexpr std::size_t kMelWindow = 400;

// F x 128 values, frame after frame (band fastest).
struct MelFeatures {
    std::vector<float> values;
    std::size_t frames = 0;
};

// Number of feature frames of n samples: 0 for none, else floor((n + 112) / 160) + 1.
std::size_t streaming_frame_count(std::size_t samples);

// The features of a whole recording.
MelFeatures streaming_features(std::span<const float> samples);

// A precomputed front end (window, twiddles, filter bank) that computes any
// run of frames on its own; frames computed piecewise equal those of
// streaming_features exactly.
class MelFrontEnd {
public:
    MelFrontEnd();

    // Writes frames [first, first + count) of the recording's features into
    // out (count x 128 values). Frames at or past the frame count are the
    // features of silence-padded audio, as the frame rule gives them.
    void frames(std::span<const float> samples, std::size_t first, std::size_t count, std::span<float> out) const;

    // In-place forward 512-point transform (radix 2, decimation in time, the
    // input taken in bit-reversed order, float32 butterflies).
    void fft(std::span<std::complex<float>, kFftSize> data) const;

    // Filter weights of band m (257 values).
    std::span<const float> filter(std::size_t band) const;

private:
    std::vector<float> window_;  // 400 symmetric Hann values
    void fft_split(std::span<float, kFftSize> re, std::span<float, kFftSize> im) const;

    std::vector<float> twiddle_re_, twiddle_im_;      // per stage, concatenated
    std::vector<unsigned> bit_reverse_;               // 512 indices
    std::vector<float> bank_;                         // 128 x 257
    std::vector<std::size_t> band_first_, band_end_;  // non-zero bin range of each band
};

// Centre frequencies of the Slaney mel points 0..129 in Hz, as the filter
// bank uses them.
std::vector<float> slaney_mel_points_hz();

}  // namespace kit::diar
