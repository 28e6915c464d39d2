#pragma once
// Compression of the streaming diarizer's speaker cache: when frames popped
// from the FIFO would overflow it, cache and popped frames are reduced
// together to 264 rows that keep, per speaker, the frames where that speaker
// is most clearly alone, plus one silence slot per speaker.

#include <cstddef>
#include <span>
#include <vector>

namespace kit::diar {

inline constexpr std::size_t kSpeakers = 8;
inline constexpr std::size_t kEmbeddingSize = 512;
inline constexpr std::size_t kCacheCapacity = 264;

struct CompressedCache {
    std::vector<float> embeddings;     // 264 x 512
    std::vector<float> probabilities;  // 264 x 8
};

// embeddings: n x 512, probabilities: n x 8 (n > 264 in use, any n works);
// silence: 512 values.
CompressedCache compress_speaker_cache(std::span<const float> embeddings, std::span<const float> probabilities,
                                       std::span<const float> silence);

// For each speaker column of scores (n x 8, speaker fastest), adds
// scale x ln 2 to its k best finite scores (earlier frames win ties).
void boost_top_scores(std::span<float> scores, std::size_t n, std::size_t k, float scale);

// The n x 8 scores of steps 1 to 5 of the compression (before the silence
// frame is added), exposed for tests.
std::vector<float> speaker_cache_scores(std::span<const float> probabilities, std::size_t n);

}  // namespace kit::diar
