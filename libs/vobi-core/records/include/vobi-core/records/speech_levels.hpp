#pragma once
// How much speech a track holds and how loud it is, measured over 20 ms
// frames of 16 kHz samples in single precision. The processing pipeline uses
// the three values to decide on, and size, an amplification of a quiet track
// before a second recognition pass.

#include <span>

namespace vobi {

struct SpeechLevels {
    double voiced_seconds = 0.0;  // counted voiced frames x 320 / 16000
    float voiced_level = 0.0f;    // 95th-percentile RMS of the counted frames
    float peak = 0.0f;            // largest absolute sample (NaN ignored)
    bool operator==(const SpeechLevels&) const = default;
};

SpeechLevels detect_speech_spans(std::span<const float> samples);

}  // namespace vobi
