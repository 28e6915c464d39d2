#pragma once
// Assignment of every window speaker to a global speaker centroid: best
// match, or a minimum-cost matching per window so that two local speakers of
// one window never share a global speaker.

#include "kit-diar/records.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kit::diar {

// Similarity differences are scaled by this before rounding to integer costs.
inline constexpr double kMatchingCostScale = 1000000.0;

// Minimum-cost perfect matching on an m x m matrix of integer costs
// (row-major): the column of every row. Costs should stay well inside
// +-2^60; lower-numbered columns win ties.
[[nodiscard]] std::vector<std::size_t> hungarian_min_cost(std::span<const std::int64_t> costs, std::size_t m);

// Cosine similarity of an embedding to each centroid (0.0 where the lengths
// differ).
[[nodiscard]] std::vector<double> centroid_similarities(std::span<const float> embedding,
                                                        std::span<const std::vector<double>> centroids);

// The global speaker of every embedding, in input order: per-window matching
// when `per_window_matching`, else the first most similar centroid. With
// matching, a local speaker left over when a window has more speakers than
// there are centroids gets none.
[[nodiscard]] std::vector<std::optional<std::size_t>> assign_to_centroids(
    std::span<const LocalSpeakerEmbedding> embeddings, std::span<const std::vector<double>> centroids,
    bool per_window_matching);

}  // namespace kit::diar
