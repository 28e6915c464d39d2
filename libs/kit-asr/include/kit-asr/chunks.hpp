#pragma once
// Cutting a track into overlapping chunks on the encoder's 80 ms frame grid,
// running the preprocessor and encoder on one chunk, and joining the tokens
// of neighbouring chunks.
//
//   plan_chunks            the chunk plan with each chunk's keep window
//   chunk_samples          seconds -> samples as the plan wants them
//   encode_chunk           one chunk -> encoder frames (frame-major)
//   for_each_encoded_chunk encode and hand over one chunk at a time
//   encode_chunks          every chunk of a track, in plan order
//   merge_chunk_tokens     keep window and seam de-duplication
//   word_spans             the words of a token list

#include "kit-asr/model.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace kit::asr {

inline constexpr uint64_t kFrameSamples = 1280;  // one encoder frame, 0.08 s
inline constexpr size_t kEncoderWidth = 1024;    // values per encoder frame
inline constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

struct ChunkSpan {
    uint64_t start = 0;        // first sample, a multiple of 1280
    uint64_t length = 0;       // samples in the chunk
    int64_t keep_from = 0;     // first absolute frame whose tokens the chunk keeps
    int64_t keep_to = kNoEnd;  // absolute frame before which it keeps tokens
    bool operator==(const ChunkSpan&) const = default;
};

struct EncodedChunk {
    std::vector<float> frames;  // frame-major, kEncoderWidth values per frame
    size_t frame_count = 0;
    ChunkSpan span;
};

// A token emitted by the decoder: frame (absolute once merged), duration in
// frames (0 to 4) and token id.
struct TokenHit {
    int64_t frame = 0;
    int64_t duration = 0;
    uint32_t token = 0;
    bool operator==(const TokenHit&) const = default;
};

std::vector<ChunkSpan> plan_chunks(uint64_t total_samples, uint64_t chunk_samples, uint64_t overlap_samples);

// seconds x 16000, truncated; negative or NaN gives 0, too large the maximum.
uint64_t chunk_samples(double seconds);

std::expected<EncodedChunk, std::string> encode_chunk(SpeechSessions& sessions, std::span<const float> samples,
                                                      const ChunkSpan& span);

// Plans the track with the model's chunk options and encodes one chunk at a
// time, handing each to `use` before the next is encoded (so that a long track
// never holds more than one chunk's encoder output). The first failure of
// encoding or of `use` ends the loop with its error. Returns the chunk count.
using ChunkSink = std::function<std::expected<void, std::string>(EncodedChunk&&)>;
std::expected<size_t, std::string> for_each_encoded_chunk(const SpeechModel& model, SpeechSessions& sessions,
                                                          std::span<const float> samples, const ChunkSink& use);

std::expected<std::vector<EncodedChunk>, std::string> encode_chunks(const SpeechModel& model, SpeechSessions& sessions,
                                                                    std::span<const float> samples);

// Appends one chunk's tokens (frames relative to the chunk) to the
// accumulated list (absolute frames).
void merge_chunk_tokens(std::vector<TokenHit>& accumulated, std::span<const TokenHit> chunk_tokens,
                        const ChunkSpan& span, std::span<const uint8_t> word_start);

struct WordSpan {
    size_t first = 0;
    size_t end = 0;
    bool operator==(const WordSpan&) const = default;
};
std::vector<WordSpan> word_spans(std::span<const TokenHit> tokens, std::span<const uint8_t> word_start);

}  // namespace kit::asr
