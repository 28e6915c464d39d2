#pragma once
// VBx resegmentation over PLDA features, and the decision on the number of
// speakers that follows it (VBx speakers, or speakers forced by k-means).

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kit::diar {

struct VbxParameters {
    double fa = 0.07;
    double fa_over_fb = 0.0875;
    double half_fb = 0.4;
    double initial_smoothing = 7.0;
    double convergence = 1e-4;
    std::size_t max_iterations = 20;
    double prior_floor = 1e-8;
};

// A prior strictly above this makes a VBx speaker count.
inline constexpr double kSpeakerPriorThreshold = 1e-7;

struct VbxResult {
    std::size_t speakers = 0;              // S, columns of `responsibilities`
    std::vector<double> responsibilities;  // T rows of S, row-major
    std::vector<double> priors;            // S
    std::size_t iterations = 0;            // iterations performed
    std::vector<double> elbo;              // ELBO of every iteration, in order

    [[nodiscard]] double gamma(std::size_t t, std::size_t s) const { return responsibilities[t * speakers + s]; }
};

// The between-speaker variances VBx uses: psi when it has exactly `dim`
// values, otherwise `dim` ones.
[[nodiscard]] std::vector<double> vbx_phi(std::span<const double> psi, std::size_t dim);

// Responsibilities and priors for T features (each of the first feature's
// length D) seeded by one initial label per feature. Meant for T >= 1 and
// D >= 1; never fails. Written as plain loops in a fixed order of
// operations, so results are reproducible bit for bit.
[[nodiscard]] VbxResult vbx_resegment(std::span<const std::vector<double>> features, std::span<const double> phi,
                                      std::span<const std::size_t> initial_labels,
                                      const VbxParameters& parameters = {});

// Where the global speakers come from.
enum class SpeakerMode { vbx, kmeans };

struct SpeakerChoice {
    SpeakerMode mode = SpeakerMode::vbx;
    std::vector<std::vector<double>> centroids;  // speaker index = position
};

// Decides the number of speakers and builds their centroids from the train
// vectors (the clustered embeddings widened to 64 bits, unnormalised), the
// initial labels, the VBx result when VBx ran, and the expected number of
// speakers when the caller knows it.
[[nodiscard]] SpeakerChoice choose_speakers(std::span<const std::vector<double>> train,
                                            std::span<const std::size_t> initial_labels,
                                            const std::optional<VbxResult>& vbx,
                                            std::optional<std::size_t> expected_speakers);

}  // namespace kit::diar
