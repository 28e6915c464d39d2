#pragma once
// Spoken test audio: espeak-ng speech resampled by sox to 16 kHz mono floats.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace vobi::test_audio {

inline std::vector<float> speak(const testkit::TempDir& dir, const std::string& name, const std::string& text) {
    const auto wav = dir / (name + ".wav");
    const auto raw = dir / (name + ".f32");
    auto r = testkit::run({"espeak-ng", "-v", "en", "-s", "150", "-w", wav.string(), text});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = testkit::run(
        {"sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string bytes = testkit::read_file(raw);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Adds `sound` times `gain` into the track from `at_seconds` on.
inline void place(std::vector<float>& track, const std::vector<float>& sound, double at_seconds, float gain) {
    const auto at = static_cast<std::size_t>(at_seconds * 16000);
    for (std::size_t k = 0; k < sound.size() && at + k < track.size(); ++k) track[at + k] += gain * sound[k];
}

}  // namespace vobi::test_audio
