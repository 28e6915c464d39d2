#pragma once
// Window speaker embeddings: for every local speaker of a segmentation
// window who talks long enough without overlap, a speaker embedding and its
// projection into the PLDA space; together with the windows they are the
// front end's result that the clustering consumes.

#include "kit-diar/models.hpp"
#include "kit-diar/records.hpp"
#include "kit-diar/segmentation.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace kit::diar {

inline constexpr float kActivityThreshold = 0.001f;  // overlap and activity
inline constexpr float kMinimumCleanShare = 0.2f;    // of the window's frames
inline constexpr std::size_t kFbankBins = 80;
inline constexpr std::size_t kFbankFrames = 998;
inline constexpr std::size_t kFbankHop = 160;
inline constexpr std::size_t kFbankFrameSamples = 400;
inline constexpr std::size_t kSpeakerEmbeddingSize = 256;
inline constexpr std::size_t kRhoSize = 128;
inline constexpr std::size_t kFbankBatch = 32;
inline constexpr std::size_t kHeadBatch = 32;

struct FrontEndOutput {
    std::vector<SegmentationWindow> windows;  // all of them, in order
    double frame_step = kSegmentationFrameStep;
    std::size_t frames_per_window = kFramesPerWindow;
    std::size_t local_speakers = kLocalSpeakers;
    std::vector<LocalSpeakerEmbedding> embeddings;  // window order, then speaker order
};

// The clean frames of one local speaker of one window: its activity with
// overlapped frames cleared, and its first and last active frames.
struct SpeakerMask {
    std::size_t window = 0;
    std::size_t speaker = 0;
    std::vector<float> weights;  // one per frame
    std::size_t first = 0;
    std::size_t last = 0;
};

// The masks of one window, in speaker order: a speaker gets none when it is
// never active or has fewer than 0.2 x 589 clean frames.
std::vector<SpeakerMask> speaker_masks(const SegmentationWindow& window, std::size_t window_index);

// Re-centres one window's filter-bank features (80 rows of 998) in place on
// the frames that hold sound: when some but not all frames of the block are
// digital silence, each bin loses its mean over the other frames.
void recentre_features(std::span<float> features, std::span<const float> block);

std::expected<std::vector<LocalSpeakerEmbedding>, DiarizationError> embed_window_speakers(
    DiarizationModels& models, std::span<const float> samples, std::span<const SegmentationWindow> windows);

// The front end: segmentation windows and their speaker embeddings. No
// result exactly when there are no samples; the first failing model run
// fails the whole call.
std::expected<std::optional<FrontEndOutput>, DiarizationError> segment_and_embed(DiarizationModels& models,
                                                                                 std::span<const float> samples);

}  // namespace kit::diar
