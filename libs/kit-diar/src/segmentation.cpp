/*
 * Cuts the audio into windows at a fixed step, runs the segmentation model on them in batches and
 * turns its class scores into on/off activity for each local speaker. Each batch is laid out in
 * one reused buffer, and each frame's best class is looked up in a table of speaker combinations.
 * The windows come back in time order with their start in seconds.
 */
#include "kit-diar/segmentation.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace kit::diar {
namespace {

// Local speakers of each powerset class.
constexpr std::array<std::array<float, kLocalSpeakers>, kPowersetClasses> kClassSpeakers{{
    {0.0f, 0.0f, 0.0f},
    {1.0f, 0.0f, 0.0f},
    {0.0f, 1.0f, 0.0f},
    {0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 0.0f},
    {1.0f, 0.0f, 1.0f},
    {0.0f, 1.0f, 1.0f},
}};

// Seven class scores for each of 589 frames; the model output is read in strides of this size.
constexpr std::size_t kScoresPerWindow = kFramesPerWindow * kPowersetClasses;  // 4123

}  // namespace

// Divides rounding up, so audio of two and a half steps gives three windows and empty audio gives
// none. The remainder test avoids adding to samples, which could overflow.
std::size_t segmentation_window_count(std::size_t samples) {
    return samples / kWindowStepSamples + (samples % kWindowStepSamples != 0 ? 1 : 0);
}

// Copies what audio there is from start_sample and fills the rest with zeros. A start past the end
// is clamped, which gives a block of silence.
void fill_window_block(std::span<const float> samples, std::size_t start_sample, std::span<float> block) {
    const std::size_t begin = std::min(start_sample, samples.size());
    const std::size_t count = std::min(block.size(), samples.size() - begin);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(begin), count, block.begin());
    // The caller reuses its buffer, so without this fill a short window would still hold samples
    // from an earlier batch.
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(count), block.end(), 0.0f);
}

// Takes the class with the highest score; a best class of 4 means speakers 0 and 1 together. Ties
// go to the lower class. NaN never compares greater, so scores that are all NaN, or none at all,
// give class 0, which is nobody speaking.
std::array<float, kLocalSpeakers> powerset_activity(std::span<const float> scores) {
    std::size_t best = 0;
    float best_value = std::numeric_limits<float>::lowest();
    for (std::size_t c = 0; c < kPowersetClasses && c < scores.size(); ++c) {
        if (scores[c] > best_value) {
            best_value = scores[c];
            best = c;
        }
    }
    return kClassSpeakers[best];
}

std::expected<std::vector<SegmentationWindow>, DiarizationError> segment_windows(DiarizationModels& models,
                                                                                 std::span<const float> samples) {
    const std::size_t count = segmentation_window_count(samples.size());
    std::vector<SegmentationWindow> windows;
    windows.reserve(count);
    // One buffer for every batch; a short last batch uses its front.
    std::vector<float> buffer(std::min(count, kSegmentationBatch) * kWindowSamples, 0.0f);
    for (std::size_t first = 0; first < count; first += kSegmentationBatch) {
        const std::size_t batch = std::min(kSegmentationBatch, count - first);
        for (std::size_t j = 0; j < batch; ++j) {
            fill_window_block(samples, (first + j) * kWindowStepSamples,
                              std::span<float>(buffer).subspan(j * kWindowSamples, kWindowSamples));
        }
        const std::vector<TensorInput> inputs{
            {"audio",
             {static_cast<std::int64_t>(batch), 1, static_cast<std::int64_t>(kWindowSamples)},
             std::span<const float>(buffer.data(), batch * kWindowSamples)}};
        auto out = run_model_session(models.segmentation, inputs, "log_probs");
        if (!out) return std::unexpected(std::move(out.error()));
        // Checked before slicing, because subspan does no bounds check of its own. Extra values
        // are tolerated and ignored.
        if (out->data.size() < batch * kScoresPerWindow) {
            return std::unexpected(DiarizationError::runtime(
                "segmentation gave " + std::to_string(out->data.size()) + " values for " + std::to_string(batch) +
                " windows, expected " + std::to_string(batch * kScoresPerWindow)));
        }
        const std::span<const float> scores(out->data);
        for (std::size_t j = 0; j < batch; ++j) {
            SegmentationWindow window;
            window.activity.resize(kFramesPerWindow);
            for (std::size_t f = 0; f < kFramesPerWindow; ++f) {
                // Scores lie window by window, then frame by frame: window 1, frame 2 starts at
                // 4123 + 2 * 7 = 4137.
                window.activity[f] =
                    powerset_activity(scores.subspan(j * kScoresPerWindow + f * kPowersetClasses, kPowersetClasses));
            }
            // Uses the window's index in the whole recording, not its place in the batch, so times
            // keep rising from batch to batch.
            window.start = static_cast<double>((first + j) * kWindowStepSamples) / static_cast<double>(kDiarSampleRate);
            windows.push_back(std::move(window));
        }
    }
    return windows;
}

}  // namespace kit::diar
