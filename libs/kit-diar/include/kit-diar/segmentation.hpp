#pragma once
// Segmentation windows: the track cut into overlapping 10-second windows and,
// per frame of each window, which of up to three local speakers talks, as
// the powerset segmentation model says.

#include "kit-diar/models.hpp"
#include "kit-diar/records.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

namespace kit::diar {

inline constexpr std::size_t kDiarSampleRate = 16000;
inline constexpr std::size_t kWindowSamples = 160000;     // 10 s
inline constexpr std::size_t kWindowStepSamples = 32000;  // 2 s
inline constexpr std::size_t kFramesPerWindow = 589;
inline constexpr double kSegmentationFrameStep = 0.01697792869269949;  // 10 / 589 s
inline constexpr std::size_t kPowersetClasses = 7;
inline constexpr std::size_t kSegmentationBatch = 8;

// ceil(samples / 32000): windows keep starting every 2 s until the start
// passes the last sample.
std::size_t segmentation_window_count(std::size_t samples);

// Copies up to block.size() samples from `start_sample` (clamped to the
// track) into the block and zeroes the rest.
void fill_window_block(std::span<const float> samples, std::size_t start_sample, std::span<float> block);

// The local speakers of one frame's 7 class scores: the first strictly
// largest class (NaN never wins; all NaN or -inf is class 0).
std::array<float, kLocalSpeakers> powerset_activity(std::span<const float> scores);

// One window per 2 s of track, segmented in batches of at most 8 windows.
// Meant for at least one sample.
std::expected<std::vector<SegmentationWindow>, DiarizationError> segment_windows(DiarizationModels& models,
                                                                                 std::span<const float> samples);

}  // namespace kit::diar
