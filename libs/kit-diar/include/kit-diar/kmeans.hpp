#pragma once
// K-means with restarts: forces an exact number of speakers when the caller
// asks for one that VBx does not deliver. Deterministic for a given seed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kit::diar {

inline constexpr std::size_t kKmeansRestarts = 10;
inline constexpr std::size_t kKmeansMaxUpdates = 100;

// 64-bit linear congruential generator; uniform integers by multiply and
// reject on the 128-bit product.
class KmeansRandom {
public:
    explicit KmeansRandom(std::uint64_t seed) : state_(seed) {}
    // Advances the state and returns it.
    std::uint64_t next();
    // Uniform integer below `bound` (bound >= 1).
    std::uint64_t below(std::uint64_t bound);

private:
    std::uint64_t state_;
};

struct KmeansResult {
    std::vector<std::size_t> labels;  // centroid index per vector
    std::vector<std::vector<double>> centroids;
};

// A copy scaled to unit Euclidean length; a norm of at most 1e-10 leaves the
// copy unchanged.
[[nodiscard]] std::vector<double> l2_normalized(std::span<const double> vector);

// One k-means run on the normalised vectors from the seed's initial draw.
// k >= n gives every vector its own centroid (unnormalised copies).
[[nodiscard]] KmeansResult kmeans_cluster(std::span<const std::vector<double>> vectors, std::size_t k,
                                          std::uint64_t seed);

// The centroids of the run with the least inertia over seeds 0 .. 9 (the
// first of equal inertias). Meant for k below the number of vectors.
[[nodiscard]] std::vector<std::vector<double>> best_kmeans(std::span<const std::vector<double>> vectors, std::size_t k);

}  // namespace kit::diar
