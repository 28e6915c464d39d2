/*
 * Turns a recording into speaker segments by running a model over chunks of mel features in time
 * order. Each run sees one chunk beside two memories in StreamingState: a FIFO of recent
 * embeddings and a speaker cache of older ones. The activity of the chunk's core is appended to
 * the result, then advance_streaming_state moves embeddings from chunk to FIFO to cache, so no
 * chunk can be skipped or reordered. Prediction rows come in the order cache, FIFO, chunk, and the
 * offsets here rest on that. activity_segments finally thresholds the values into timed segments.
 */
#include "kit-diar/streaming.hpp"

#include "file_read.hpp"
#include "kit-diar/mel_features.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace kit::diar {
namespace {

// Rounds up, so a partly filled group counts as one: ceil_div(17, 8) is 24 / 8 = 3, while
// ceil_div(0, 8) is 0. The divisor must not be zero.
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

constexpr float kActive = 0.5f;
constexpr float kFrameSeconds = 0.01f;
constexpr float kShortestSegment = 0.2f;

// The position of a name is the index under which streaming_speaker_activity reads that tensor, so
// a new order here needs new indices there.
const std::vector<std::string>& output_names() {
    static const std::vector<std::string> names{"speaker_preds", "speaker_preds_10ms", "chunk_pre_encode_embs"};
    return names;
}

// A longer output passes, because the caller reads no further than the wanted count. The check has
// to come before the iterator arithmetic on the data, which has no bounds check of its own.
std::expected<void, DiarizationError> require_values(const TensorOutput& output, const std::string& name,
                                                     std::size_t wanted) {
    if (output.data.size() >= wanted) return {};
    return std::unexpected(DiarizationError::runtime(fmt::format(
        "output {} holds {} values, fewer than the {} the lengths need", name, output.data.size(), wanted)));
}

}  // namespace

std::expected<std::vector<float>, DiarizationError> parse_silence_embedding(std::string_view bytes,
                                                                            const std::string& path) {
    // The size must match exactly, so a truncated file and one with trailing bytes are both
    // refused before any byte is indexed.
    if (bytes.size() != kSilenceEmbeddingBytes)
        return std::unexpected(DiarizationError::parameter(
            fmt::format("{} has {} bytes, not {}", path, bytes.size(), kSilenceEmbeddingBytes)));
    std::vector<float> values(kEmbeddingSize);
    for (std::size_t i = 0; i < kEmbeddingSize; ++i) {
        std::uint32_t bits = 0;
        // Builds the word from its lowest byte up, which reads little-endian data the same way on
        // any host: 00 00 80 3F becomes 0x3F800000, or 1.0f. The cast to unsigned char keeps bytes
        // from 0x80 up from being sign-extended over the higher bits.
        for (std::size_t b = 0; b < 4; ++b)
            bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
        values[i] = std::bit_cast<float>(bits);
    }
    return values;
}

std::expected<StreamingDiarizerModel, DiarizationError> load_streaming_model(const std::filesystem::path& folder,
                                                                             std::optional<unsigned> intra_op_threads) {
    // The int8 model wins when both are present. If neither exists, the error names the float
    // path, since model_path has been reassigned by then.
    std::filesystem::path model_path = folder / kStreamingModelInt8;
    if (!regular_file_exists(model_path)) {
        model_path = folder / kStreamingModelFloat;
        if (!regular_file_exists(model_path))
            return std::unexpected(DiarizationError::missing_model(model_path.string()));
    }
    // The streaming model keeps the runtime's default optimisation level.
    const SessionSettings settings{.intra_op_threads = intra_op_threads, .graph_optimization_level = std::nullopt};
    auto session = ModelSession::from_file(model_path, settings);
    if (!session) {
        // The file was there a moment ago, so this second look tells a file that vanished before
        // it was opened from one the runtime could not load.
        if (!regular_file_exists(model_path))
            return std::unexpected(DiarizationError::runtime(model_path.string() + " does not exist"));
        return std::unexpected(std::move(session.error()));
    }

    const std::filesystem::path silence_path = folder / kSilenceEmbeddingFile;
    const auto bytes = detail::read_whole_file(silence_path);
    if (!bytes) return std::unexpected(DiarizationError::file(silence_path.string(), bytes.error()));
    auto silence = parse_silence_embedding(*bytes, silence_path.string());
    if (!silence) return std::unexpected(std::move(silence.error()));
    return StreamingDiarizerModel{std::move(*silence), std::move(*session)};
}

// Cores are adjacent and never overlap; only the look-ahead is seen twice. With kChunkCoreFrames +
// 3 frames, the first chunk looks ahead by min(3, kRightContextFrames), and the second has a
// length of 3 and no look-ahead. Zero frames give an empty plan.
std::vector<StreamingChunk> plan_streaming_chunks(std::size_t frames) {
    std::vector<StreamingChunk> chunks;
    for (std::size_t s = 0; s < frames; s += kChunkCoreFrames) {
        StreamingChunk chunk;
        chunk.start = s;
        chunk.core_end = std::min(s + kChunkCoreFrames, frames);
        chunk.right = std::min(frames - chunk.core_end, kRightContextFrames);
        chunk.length = chunk.core_end + chunk.right - s;
        const std::size_t valid = ceil_div(chunk.length, kSubsampling);
        // Embeddings spent on look-ahead are left out, since the next chunk produces them again as
        // its core. The cap at valid matters for a short last chunk, which fills fewer embeddings
        // than the model's chunk holds.
        chunk.core_embeddings = std::min(kChunkEmbeddingFrames - ceil_div(chunk.right, kSubsampling), valid);
        chunks.push_back(chunk);
    }
    return chunks;
}

// Expects the outputs of the run that was fed this very state: speaker_preds must start with
// cache_length rows for the cache, then fifo_length rows for the FIFO, then the chunk's core.
void advance_streaming_state(StreamingState& state, std::span<const float> speaker_preds,
                             std::span<const float> chunk_embeddings, std::size_t core_embeddings,
                             std::span<const float> silence_embedding) {
    const std::size_t S = state.cache_length;
    const std::size_t Q = state.fifo_length;
    const std::size_t C = core_embeddings;
    const std::size_t N = Q + C;

    // The FIFO grown by the chunk's frames, with their predictions.
    std::vector<float> embeddings(N * kEmbeddingSize);
    std::copy_n(state.fifo_embeddings.begin(), Q * kEmbeddingSize, embeddings.begin());
    std::copy_n(chunk_embeddings.begin(), C * kEmbeddingSize, embeddings.begin() + Q * kEmbeddingSize);
    std::vector<float> predictions(N * kSpeakers);
    // Skips the cache's rows, so that row i of predictions belongs to row i of embeddings.
    std::copy_n(speaker_preds.begin() + S * kSpeakers, N * kSpeakers, predictions.begin());

    // An overflowing FIFO gives up at least a full capacity at once, which makes cache updates
    // rarer, and always enough to fit again. With a capacity of 10, N = 13 pops 10 and keeps 3,
    // while N = 25 pops 15 and keeps 10.
    const std::size_t popped = N > kFifoCapacity ? std::min(std::max(kFifoCapacity, N - kFifoCapacity), N) : 0;

    // The old contents were copied out above, so the buffer can be cleared. Clearing leaves zeros
    // behind the last valid row instead of stale embeddings.
    std::fill(state.fifo_embeddings.begin(), state.fifo_embeddings.end(), 0.0f);
    std::copy(embeddings.begin() + popped * kEmbeddingSize, embeddings.end(), state.fifo_embeddings.begin());
    state.fifo_length = N - popped;
    if (popped == 0) return;

    // While there is room, popped rows are simply appended. After the first compression
    // cache_length stays at kCacheCapacity, so each later pop takes the path below.
    if (S + popped <= kCacheCapacity) {
        std::copy_n(embeddings.begin(), popped * kEmbeddingSize, state.cache_embeddings.begin() + S * kEmbeddingSize);
        std::copy_n(predictions.begin(), popped * kSpeakers, state.cache_predictions.begin() + S * kSpeakers);
        state.cache_length = S + popped;
        return;
    }

    const std::size_t n = S + popped;
    std::vector<float> all_embeddings(n * kEmbeddingSize);
    std::copy_n(state.cache_embeddings.begin(), S * kEmbeddingSize, all_embeddings.begin());
    std::copy_n(embeddings.begin(), popped * kEmbeddingSize, all_embeddings.begin() + S * kEmbeddingSize);
    std::vector<float> all_predictions(n * kSpeakers);
    // Until the first compression, the cache rows are scored with this run's fresh predictions.
    // After it, the probabilities that came back with the compressed rows are used.
    if (state.cache_predictions_known) {
        std::copy_n(state.cache_predictions.begin(), S * kSpeakers, all_predictions.begin());
    } else {
        std::copy_n(speaker_preds.begin(), S * kSpeakers, all_predictions.begin());
    }
    std::copy_n(predictions.begin(), popped * kSpeakers, all_predictions.begin() + S * kSpeakers);

    CompressedCache compressed = compress_speaker_cache(all_embeddings, all_predictions, silence_embedding);
    state.cache_embeddings = std::move(compressed.embeddings);
    state.cache_predictions = std::move(compressed.probabilities);
    // The length is set without looking at the returned sizes, so compress_speaker_cache has to
    // deliver exactly kCacheCapacity rows.
    state.cache_length = kCacheCapacity;
    state.cache_predictions_known = true;
}

std::expected<SpeakerActivity, DiarizationError> streaming_speaker_activity(StreamingDiarizerModel& model,
                                                                            std::span<const float> samples) {
    SpeakerActivity activity;
    const std::size_t frames = streaming_frame_count(samples.size());
    if (frames == 0) return activity;

    // Features are computed chunk by chunk: each frame depends only on the
    // samples around it, so the result equals that of the whole recording.
    const MelFrontEnd front_end;
    StreamingState state;
    std::vector<float> chunk(kChunkFrames * kMelBands);
    activity.values.reserve((frames + kChunkEmbeddingFrames * kSubsampling) * kSpeakers);

    for (const StreamingChunk& plan : plan_streaming_chunks(frames)) {
        // A chunk shorter than the fixed tensor would otherwise carry features of the previous
        // chunk in its tail.
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        front_end.frames(samples, plan.start, plan.length, std::span<float>(chunk).first(plan.length * kMelBands));

        // The input spans point at these locals and at the state's buffers, so all of them must
        // stay alive and unchanged until run returns. The tensor shapes are fixed; these lengths
        // tell the model how many rows are valid.
        const std::int32_t chunk_length = static_cast<std::int32_t>(plan.length);
        const std::int32_t fifo_length = static_cast<std::int32_t>(state.fifo_length);
        const std::int32_t cache_length = static_cast<std::int32_t>(state.cache_length);
        const std::vector<TensorInput> inputs{
            {"chunk", {1, std::int64_t{kChunkFrames}, std::int64_t{kMelBands}}, std::span<const float>(chunk)},
            {"chunk_lengths", {1}, std::span<const std::int32_t>(&chunk_length, 1)},
            {"fifo",
             {1, std::int64_t{kFifoCapacity}, std::int64_t{kEmbeddingSize}},
             std::span<const float>(state.fifo_embeddings)},
            {"fifo_lengths", {1}, std::span<const std::int32_t>(&fifo_length, 1)},
            {"spkcache",
             {1, std::int64_t{kCacheCapacity}, std::int64_t{kEmbeddingSize}},
             std::span<const float>(state.cache_embeddings)},
            {"spkcache_lengths", {1}, std::span<const std::int32_t>(&cache_length, 1)},
        };
        auto outputs = model.session.run(inputs, output_names());
        if (!outputs) return std::unexpected(std::move(outputs.error()));

        const std::size_t C = plan.core_embeddings;
        // The 10 ms output has kSubsampling rows for each of these. With 4 cached, 2 queued and 3
        // core embeddings, 9 rows are needed at the coarse rate and 9 * kSubsampling at the fine
        // one.
        const std::size_t rows = state.cache_length + state.fifo_length + C;
        const TensorOutput& preds = (*outputs)[0];
        const TensorOutput& preds_10ms = (*outputs)[1];
        const TensorOutput& embeddings = (*outputs)[2];
        if (auto ok = require_values(preds, output_names()[0], rows * kSpeakers); !ok)
            return std::unexpected(ok.error());
        if (auto ok = require_values(preds_10ms, output_names()[1], rows * kSpeakers * kSubsampling); !ok)
            return std::unexpected(ok.error());
        if (auto ok = require_values(embeddings, output_names()[2], C * kEmbeddingSize); !ok)
            return std::unexpected(ok.error());

        // Skips the cache and FIFO rows, whose activity was appended when they were chunk rows
        // themselves. Rows past the core are look-ahead and are left for the next chunk.
        const std::size_t first = (state.cache_length + state.fifo_length) * kSpeakers * kSubsampling;
        activity.values.insert(
            activity.values.end(), preds_10ms.data.begin() + static_cast<std::ptrdiff_t>(first),
            preds_10ms.data.begin() + static_cast<std::ptrdiff_t>(first + C * kSpeakers * kSubsampling));

        // Has to come last in the loop, because it changes the lengths that the offsets above are
        // computed from.
        advance_streaming_state(state, preds.data, embeddings.data, C, model.silence_embedding);
    }

    // Embedding counts are rounded up, so the last chunk can yield surplus rows: 10 frames at a
    // subsampling of 4 make 3 embeddings and 12 rows, of which 10 are kept.
    activity.frames = std::min(frames, activity.values.size() / kSpeakers);
    activity.values.resize(activity.frames * kSpeakers);
    return activity;
}

std::vector<SpeakerSegment> activity_segments(const SpeakerActivity& activity) {
    struct Found {
        float start;
        SpeakerSegment segment;
    };
    std::vector<Found> found;
    const std::size_t T = activity.frames;
    for (std::size_t k = 0; k < kSpeakers; ++k) {
        std::optional<std::size_t> open;
        // Runs one step past the last frame, where active is false, so a run that lasts to the end
        // is closed as well.
        for (std::size_t i = 0; i <= T; ++i) {
            const bool active = i < T && activity.values[i * kSpeakers + k] > kActive;
            if (active) {
                if (!open) open = i;
                continue;
            }
            if (!open) continue;
            const std::size_t b = *open;
            open.reset();
            // The run is half-open: frames 10 to 39 give b = 10 and i = 40, a segment from 0.1 s
            // to 0.4 s. The arithmetic is in single precision, and a switch to double could change
            // the verdict on runs right at the limit.
            if (static_cast<float>(i - b) * kFrameSeconds >= kShortestSegment) {
                const float start = static_cast<float>(b) * kFrameSeconds;
                const float end = static_cast<float>(i) * kFrameSeconds;
                found.push_back({start, {"n" + std::to_string(k), double{start}, double{end}}});
            }
        }
    }
    // Segments were found speaker by speaker; the stable sort keeps the lower speaker index first
    // when two start together.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start < b.start; });
    std::vector<SpeakerSegment> segments;
    segments.reserve(found.size());
    for (auto& f : found) segments.push_back(std::move(f.segment));
    return segments;
}

std::expected<std::vector<SpeakerSegment>, DiarizationError> run_streaming_diarizer(StreamingDiarizerModel& model,
                                                                                    std::span<const float> samples) {
    auto activity = streaming_speaker_activity(model, samples);
    if (!activity) return std::unexpected(std::move(activity.error()));
    return activity_segments(*activity);
}

}  // namespace kit::diar
