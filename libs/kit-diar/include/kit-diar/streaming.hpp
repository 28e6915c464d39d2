#pragma once
// The streaming end-to-end diarizer: its model and silence embedding, the
// chunk loop with a FIFO of recent frame embeddings and a speaker cache, and
// the turning of per-frame speaker activity into segments.

#include "kit-diar/model_session.hpp"
#include "kit-diar/records.hpp"
#include "kit-diar/speaker_cache.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace kit::diar {

inline constexpr std::size_t kChunkCoreFrames = 1024;
inline constexpr std::size_t kRightContextFrames = 32;
inline constexpr std::size_t kChunkFrames = kChunkCoreFrames + kRightContextFrames;  // 1056
inline constexpr std::size_t kChunkEmbeddingFrames = 132;
inline constexpr std::size_t kSubsampling = 8;
inline constexpr std::size_t kFifoCapacity = 40;
inline constexpr std::size_t kSilenceEmbeddingBytes = kEmbeddingSize * 4;  // 2048

inline constexpr const char* kStreamingModelInt8 = "Nemotron3Diarizer_fast128.int8.onnx";
inline constexpr const char* kStreamingModelFloat = "Nemotron3Diarizer_fast128.onnx";
inline constexpr const char* kSilenceEmbeddingFile = "learnable_sil_emb.bin";

struct StreamingDiarizerModel {
    std::vector<float> silence_embedding;  // 512 values
    ModelSession session;
};

// Either model file in the folder (int8 first) and the silence embedding.
std::expected<StreamingDiarizerModel, DiarizationError> load_streaming_model(const std::filesystem::path& folder,
                                                                             std::optional<unsigned> intra_op_threads);

// The 512 little-endian floats of a silence-embedding file's bytes, or the
// parameter error naming the path and the wrong length.
std::expected<std::vector<float>, DiarizationError> parse_silence_embedding(std::string_view bytes,
                                                                            const std::string& path);

// One chunk of the loop over F feature frames.
struct StreamingChunk {
    std::size_t start = 0;            // first feature frame
    std::size_t core_end = 0;         // e
    std::size_t right = 0;            // r, right-context frames
    std::size_t length = 0;           // L = e + r - start
    std::size_t core_embeddings = 0;  // C = min(132 - ceil(r / 8), ceil(L / 8))
};

std::vector<StreamingChunk> plan_streaming_chunks(std::size_t frames);

// What lives between chunks.
struct StreamingState {
    std::vector<float> cache_embeddings = std::vector<float>(kCacheCapacity * kEmbeddingSize, 0.0f);
    std::size_t cache_length = 0;  // S
    std::vector<float> cache_predictions = std::vector<float>(kCacheCapacity * kSpeakers, 0.0f);
    bool cache_predictions_known = false;
    std::vector<float> fifo_embeddings = std::vector<float>(kFifoCapacity * kEmbeddingSize, 0.0f);
    std::size_t fifo_length = 0;  // Q
};

// The FIFO and cache bookkeeping after one chunk's run: speaker_preds holds
// at least S + Q + C rows of 8, chunk_embeddings at least C rows of 512.
void advance_streaming_state(StreamingState& state, std::span<const float> speaker_preds,
                             std::span<const float> chunk_embeddings, std::size_t core_embeddings,
                             std::span<const float> silence_embedding);

// Activity of T 10-ms frames, 8 speaker probabilities each.
struct SpeakerActivity {
    std::vector<float> values;
    std::size_t frames = 0;
};

std::expected<SpeakerActivity, DiarizationError> streaming_speaker_activity(StreamingDiarizerModel& model,
                                                                            std::span<const float> samples);

// Runs of probability > 0.5 of at least 0.2 s (in float32) as segments
// "n0".."n7", sorted by start.
std::vector<SpeakerSegment> activity_segments(const SpeakerActivity& activity);

std::expected<std::vector<SpeakerSegment>, DiarizationError> run_streaming_diarizer(StreamingDiarizerModel& model,
                                                                                    std::span<const float> samples);

}  // namespace kit::diar
