/*
 * Produces one embedding and one projected rho vector for each local speaker who talks alone long
 * enough in a window. segment_and_embed segments the track and passes the windows to
 * embed_window_speakers, which builds masks, drops windows without any, and runs the rest in
 * batches through four models in turn: filter bank, trunk, head and rho. The filter bank and trunk
 * run on windows, while the head and rho run on masks, so several speakers of one window share a
 * trunk result. The first failing model run or short output ends the whole call with its error.
 */
#include "kit-diar/embedding.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace kit::diar {
namespace {

constexpr std::size_t kFbankValues = kFbankBins * kFbankFrames;  // 79840

// Names the stage and both counts, for example "trunk gave 10 values, expected 20".
DiarizationError short_output(const char* what, std::size_t got, std::size_t wanted) {
    return DiarizationError::runtime(std::string(what) + " gave " + std::to_string(got) + " values, expected " +
                                     std::to_string(wanted));
}

// The window's first sample: its start in seconds x 16000, rounded half away
// from zero, limited to the track.
std::size_t window_start_sample(double start_seconds, std::size_t track_length) {
    // With the 16000 rate above, 1.5 seconds becomes sample 24000.
    const double sample = std::round(start_seconds * static_cast<double>(kDiarSampleRate));
    // Written as a negated comparison so that NaN also gives 0. Together with the upper limit
    // below, it keeps the cast to an unsigned type within range.
    if (!(sample > 0.0)) return 0;
    if (sample >= static_cast<double>(track_length)) return track_length;
    return static_cast<std::size_t>(sample);
}

// Puts a row count in front of the remaining dimensions: 3 rows and a tail of {256, 10} give {3,
// 256, 10}.
std::vector<std::int64_t> shape_of(std::size_t rows, std::span<const std::int64_t> tail) {
    std::vector<std::int64_t> shape{static_cast<std::int64_t>(rows)};
    shape.insert(shape.end(), tail.begin(), tail.end());
    return shape;
}

}  // namespace

// Works in two passes: the first marks frames where two or more speakers are active, the second
// copies each speaker's activity outside those frames. The weights keep the activity values
// themselves, not 0 or 1. Speakers come out in ascending order, and one with too little clean
// activity gets no mask.
std::vector<SpeakerMask> speaker_masks(const SegmentationWindow& window, std::size_t window_index) {
    const std::size_t frames = window.activity.size();
    std::vector<bool> overlapped(frames, false);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto& row = window.activity[f];
        const auto active = std::count_if(row.begin(), row.end(), [](float v) { return v > kActivityThreshold; });
        overlapped[f] = active >= 2;
    }
    // The share is taken of the window's own frame count, and a clean sum exactly equal to it
    // still passes.
    const float minimum = static_cast<float>(frames) * kMinimumCleanShare;
    std::vector<SpeakerMask> masks;
    for (std::size_t s = 0; s < kLocalSpeakers; ++s) {
        float total = 0.0f;
        for (std::size_t f = 0; f < frames; ++f) total += window.activity[f][s];
        // The negated form also skips a speaker whose sum is NaN.
        if (!(total > 0.0f)) continue;
        SpeakerMask mask{.window = window_index, .speaker = s, .weights = std::vector<float>(frames, 0.0f)};
        float clean = 0.0f;
        for (std::size_t f = 0; f < frames; ++f) {
            // An overlapped frame keeps weight 0 in the mask of every speaker, including those
            // active in it, so mixed voices do not enter an embedding.
            if (!overlapped[f]) mask.weights[f] = window.activity[f][s];
            clean += mask.weights[f];
        }
        if (clean < minimum) continue;
        bool any = false;
        for (std::size_t f = 0; f < frames; ++f) {
            if (mask.weights[f] > kActivityThreshold) {
                // first and last are both inclusive and span the active frames; quieter frames
                // between them do not split the range.
                if (!any) mask.first = f;
                mask.last = f;
                any = true;
            }
        }
        // A mask whose clean sum passes the share has an active frame unless
        // its values are all tiny; such a mask has nothing to embed.
        if (!any) continue;
        masks.push_back(std::move(mask));
    }
    return masks;
}

// Shifts each bin so that its mean over the sounding frames becomes zero; a frame is silent when
// all its samples are exactly zero. The features lie bin after bin, with kFbankFrames values in
// each, and are changed in place.
void recentre_features(std::span<float> features, std::span<const float> block) {
    // Running count of non-zero samples (NaN counts as non-zero).
    std::vector<std::size_t> nonzero(block.size() + 1, 0);
    // A prefix count makes each frame's test one comparison. Samples 0, 3, 0 give counts 0, 0, 1,
    // 1, so the range from 1 to 2 holds one non-zero sample and the range from 2 to 3 none.
    for (std::size_t i = 0; i < block.size(); ++i) nonzero[i + 1] = nonzero[i] + (block[i] != 0.0f ? 1 : 0);
    std::vector<bool> silent(kFbankFrames, true);
    std::size_t sounding = 0;
    for (std::size_t f = 0; f < kFbankFrames; ++f) {
        // Both ends are limited to the block, so a frame that starts beyond it is an empty range
        // and counts as silent.
        const std::size_t begin = std::min(kFbankHop * f, block.size());
        const std::size_t end = std::min(begin + kFbankFrameSamples, block.size());
        silent[f] = nonzero[end] == nonzero[begin];
        if (!silent[f]) ++sounding;
    }
    // With no sounding frame the mean below would divide by zero. With all frames sounding the
    // features stay as the filter bank gave them.
    if (sounding == 0 || sounding == kFbankFrames) return;
    for (std::size_t c = 0; c < kFbankBins; ++c) {
        const std::span<float> bin = features.subspan(c * kFbankFrames, kFbankFrames);
        float sum = 0.0f;
        for (std::size_t f = 0; f < kFbankFrames; ++f) {
            if (!silent[f]) sum += bin[f];
        }
        const float mean = sum / static_cast<float>(sounding);
        // Silent frames are shifted too, though they did not count towards the mean. Sounding
        // values 3 and 5 have mean 4 and become -1 and 1, while a silent value of -6 becomes -10.
        for (float& v : bin) v -= mean;
    }
}

// Records come out in window order and, within a window, in speaker order. A track where no
// speaker passes the mask rules gives an empty list, not an error, and runs no model.
std::expected<std::vector<LocalSpeakerEmbedding>, DiarizationError> embed_window_speakers(
    DiarizationModels& models, std::span<const float> samples, std::span<const SegmentationWindow> windows) {
    // Masks per window that has any.
    std::vector<std::vector<SpeakerMask>> masked;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        auto masks = speaker_masks(windows[w], w);
        if (!masks.empty()) masked.push_back(std::move(masks));
    }
    std::vector<LocalSpeakerEmbedding> records;
    if (masked.empty()) return records;

    // One buffer, sized for the largest batch, serves all batches. A smaller last batch uses only
    // its front part, so the input tensor below is cut to batch windows.
    std::vector<float> audio(std::min(masked.size(), kFbankBatch) * kWindowSamples, 0.0f);
    for (std::size_t first = 0; first < masked.size(); first += kFbankBatch) {
        const std::size_t batch = std::min(kFbankBatch, masked.size() - first);
        for (std::size_t j = 0; j < batch; ++j) {
            // The masks of one entry all come from the same window, so the first gives its index.
            // masked skips windows without masks, so first + j is not a window index.
            const SegmentationWindow& window = windows[masked[first + j].front().window];
            fill_window_block(samples, window_start_sample(window.start, samples.size()),
                              std::span<float>(audio).subspan(j * kWindowSamples, kWindowSamples));
        }
        const std::vector<TensorInput> fbank_inputs{
            {"audio",
             {static_cast<std::int64_t>(batch), 1, static_cast<std::int64_t>(kWindowSamples)},
             std::span<const float>(audio.data(), batch * kWindowSamples)}};
        auto fbank = run_model_session(models.fbank, fbank_inputs, "fbank_features");
        if (!fbank) return std::unexpected(std::move(fbank.error()));
        if (fbank->data.size() < batch * kFbankValues)
            return std::unexpected(short_output("filter bank", fbank->data.size(), batch * kFbankValues));

        // Trunk once per window, over its re-centred features in place.
        std::vector<std::vector<float>> trunk_out(batch);
        std::vector<std::int64_t> trunk_tail;
        for (std::size_t j = 0; j < batch; ++j) {
            const std::span<float> features = std::span<float>(fbank->data).subspan(j * kFbankValues, kFbankValues);
            recentre_features(features, std::span<const float>(audio).subspan(j * kWindowSamples, kWindowSamples));
            const std::vector<TensorInput> trunk_inputs{
                {"fbank_features",
                 {1, static_cast<std::int64_t>(kFbankBins), static_cast<std::int64_t>(kFbankFrames)},
                 std::span<const float>(features)}};
            auto trunk = run_model_session(models.trunk, trunk_inputs, models.cut_tensor);
            if (!trunk) return std::unexpected(std::move(trunk.error()));
            if (trunk->shape.empty())
                return std::unexpected(
                    DiarizationError::runtime("trunk output " + models.cut_tensor + " has no dimensions"));
            // The leading dimension is the batch of one. The tail is kept so that the head can be
            // given the same shape with a larger first dimension.
            const std::vector<std::int64_t> tail(trunk->shape.begin() + 1, trunk->shape.end());
            std::size_t size = 1;
            // A negative dimension counts as 0, so it cannot turn into a huge unsigned size. A
            // tail of {256, 10} gives 2560 values per window.
            for (const std::int64_t d : tail) size *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
            // The head input joins the outputs of different windows into one tensor, so all
            // windows of a batch must agree on the tail.
            if (j == 0) {
                trunk_tail = tail;
            } else if (tail != trunk_tail) {
                return std::unexpected(
                    DiarizationError::runtime("trunk output " + models.cut_tensor + " changed shape between windows"));
            }
            if (trunk->data.size() < size) return std::unexpected(short_output("trunk", trunk->data.size(), size));
            // Surplus values are cut off, because the rows joined below must each be exactly size
            // long to match the declared shape.
            trunk->data.resize(size);
            trunk_out[j] = std::move(trunk->data);
        }

        // Masks of this batch, in window then speaker order, in groups.
        std::vector<std::pair<std::size_t, const SpeakerMask*>> batch_masks;  // (window in batch, mask)
        for (std::size_t j = 0; j < batch; ++j) {
            for (const SpeakerMask& mask : masked[first + j]) batch_masks.emplace_back(j, &mask);
        }
        std::vector<float> head_rows;
        std::vector<float> weights;
        // A group may span several windows, and one window's masks may fall into two groups.
        for (std::size_t g0 = 0; g0 < batch_masks.size(); g0 += kHeadBatch) {
            const std::size_t group = std::min(kHeadBatch, batch_masks.size() - g0);
            head_rows.clear();
            weights.clear();
            for (std::size_t i = 0; i < group; ++i) {
                const auto& [j, mask] = batch_masks[g0 + i];
                // The window's trunk output is repeated for each of its masks: two speakers in one
                // window give two equal rows with different weights.
                head_rows.insert(head_rows.end(), trunk_out[j].begin(), trunk_out[j].end());
                weights.insert(weights.end(), mask->weights.begin(), mask->weights.end());
            }
            // The first mask sets the width of the whole weights tensor, which relies on the
            // group's windows having the same number of frames.
            const std::size_t frames = batch_masks[g0].second->weights.size();
            const std::vector<TensorInput> head_inputs{
                {models.cut_tensor, shape_of(group, trunk_tail), std::span<const float>(head_rows)},
                {"weights",
                 {static_cast<std::int64_t>(group), static_cast<std::int64_t>(frames)},
                 std::span<const float>(weights)}};
            auto head = run_model_session(models.head, head_inputs, "embedding");
            if (!head) return std::unexpected(std::move(head.error()));
            if (head->data.size() < group * kSpeakerEmbeddingSize)
                return std::unexpected(
                    short_output("embedding head", head->data.size(), group * kSpeakerEmbeddingSize));
            // The projection reads the head's output directly, so row i in both results belongs to
            // mask g0 + i.
            const std::vector<TensorInput> rho_inputs{
                {"embeddings",
                 {static_cast<std::int64_t>(group), static_cast<std::int64_t>(kSpeakerEmbeddingSize)},
                 std::span<const float>(head->data.data(), group * kSpeakerEmbeddingSize)}};
            auto rho = run_model_session(models.rho, rho_inputs, "rho");
            if (!rho) return std::unexpected(std::move(rho.error()));
            if (rho->data.size() < group * kRhoSize)
                return std::unexpected(short_output("PLDA projection", rho->data.size(), group * kRhoSize));
            for (std::size_t i = 0; i < group; ++i) {
                const SpeakerMask& mask = *batch_masks[g0 + i].second;
                const double start = windows[mask.window].start;
                LocalSpeakerEmbedding record;
                const auto e = head->data.begin() + static_cast<std::ptrdiff_t>(i * kSpeakerEmbeddingSize);
                record.embedding.assign(e, e + static_cast<std::ptrdiff_t>(kSpeakerEmbeddingSize));
                const auto r = rho->data.begin() + static_cast<std::ptrdiff_t>(i * kRhoSize);
                record.rho.assign(r, r + static_cast<std::ptrdiff_t>(kRhoSize));
                record.window = mask.window;
                record.speaker = mask.speaker;
                record.start = start + static_cast<double>(mask.first) * kSegmentationFrameStep;
                // last is inclusive, so one is added to reach the end of that frame: first 10 and
                // last 19 span 10 to 20 frame steps after the window's start.
                record.end = start + static_cast<double>(mask.last + 1) * kSegmentationFrameStep;
                records.push_back(std::move(record));
            }
        }
    }
    return records;
}

// An empty optional means there were no samples, which is not an error. A track without usable
// speakers still gives an output, with its windows and no embeddings, and cluster_speakers returns
// nothing for that.
std::expected<std::optional<FrontEndOutput>, DiarizationError> segment_and_embed(DiarizationModels& models,
                                                                                 std::span<const float> samples) {
    if (samples.empty()) return std::optional<FrontEndOutput>{};
    auto windows = segment_windows(models, samples);
    if (!windows) return std::unexpected(std::move(windows.error()));
    auto embeddings = embed_window_speakers(models, samples, *windows);
    if (!embeddings) return std::unexpected(std::move(embeddings.error()));
    FrontEndOutput out;
    // The windows are moved only now, because embedding reads them through a span.
    out.windows = std::move(*windows);
    out.embeddings = std::move(*embeddings);
    return std::optional<FrontEndOutput>(std::move(out));
}

}  // namespace kit::diar
