#pragma once
// Reconstruction of speaker segments: the windows' local activity, mapped to
// global speakers, laid on one frame grid and turned into a single-speaker
// time line.

#include "kit-diar/records.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kit::diar {

inline constexpr double kBridgedGapSeconds = 0.1;
inline constexpr float kShortestSegmentSeconds = 1.0F;

// The global speaker of each local speaker of one window (none when it was
// not assigned).
using WindowAssignment = std::vector<std::optional<std::size_t>>;

// A segment of one global speaker, with its centroid narrowed to 32 bits.
struct RawSegment {
    std::size_t speaker = 0;
    float start = 0.0F;
    float end = 0.0F;
    std::vector<float> voice_print;
};

struct ReconstructionInput {
    std::span<const SegmentationWindow> windows;
    double frame_step = 0.0;  // seconds
    std::size_t frames_per_window = 0;
    std::size_t local_speakers = 3;
    std::span<const WindowAssignment> assignment;  // one row per window
    std::span<const std::vector<double>> centroids;
};

// Segments ordered by start, never overlapping, each at least 1.0 s long.
// Never fails; no windows, no frames or a step that is not a positive
// finite number give no segments.
[[nodiscard]] std::vector<RawSegment> reconstruct_segments(const ReconstructionInput& input);

// Nearest integer of a value, ties to even, whatever the rounding mode.
[[nodiscard]] double round_half_even(double value);

}  // namespace kit::diar
