/*
 * Clusters vectors by direction: inputs are scaled to unit length, a seeded shuffle picks k of
 * them as starting centroids, and assignment alternates with averaging until the labels repeat or
 * the update cap is hit. One generator feeds both the shuffle and the refilling of empty clusters,
 * so changing the number or order of draws changes the result for a given seed. The restart
 * routine runs seeds from 0 upward and keeps the centroids with the lowest summed squared
 * distance.
 */
#include "kit-diar/kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kit::diar {
namespace {

// Holds the full product of two 64-bit values; __extension__ quiets pedantic warnings about this
// non-standard type.
__extension__ using Wide = unsigned __int128;

// Squared distance over the common length of the two lists.
double distance_sq(std::span<const double> a, std::span<const double> b) {
    // Extra components of the longer list are ignored: {1, 2, 5} against {1, 4} gives 4, and an
    // empty list gives 0.
    const std::size_t len = std::min(a.size(), b.size());
    double sum = 0.0;
    for (std::size_t d = 0; d < len; ++d) {
        const double diff = a[d] - b[d];
        sum += diff * diff;
    }
    return sum;
}

// The nearest centroid; equal distances keep the lower index, and a NaN
// distance is never taken (a vector with no comparable distance lands on 0).
std::size_t nearest_centroid(std::span<const double> v, const std::vector<std::vector<double>>& centroids) {
    std::size_t best = 0;
    double best_distance = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < centroids.size(); ++c) {
        const double d = distance_sq(v, centroids[c]);
        if (d < best_distance) {
            best_distance = d;
            best = c;
        }
    }
    return best;
}

}  // namespace

std::uint64_t KmeansRandom::next() {
    // Unsigned overflow is the intended reduction modulo 2^64. The low bits of such a sequence
    // repeat quickly, so below() takes its result from the high half of a product.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
}

// Maps a draw to 0..bound-1 without a bias. The threshold is 2^64 mod bound, for example 6 for
// bound 10, and draws whose low half falls under it are repeated. A bound of 0 skips the division
// and returns 0.
std::uint64_t KmeansRandom::below(std::uint64_t bound) {
    Wide product = static_cast<Wide>(next()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
        const std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = static_cast<Wide>(next()) * bound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

std::vector<double> l2_normalized(std::span<const double> vector) {
    double sum_sq = 0.0;
    for (const double x : vector) sum_sq += x * x;
    const double norm = std::sqrt(sum_sq);
    std::vector<double> out(vector.begin(), vector.end());
    // A near-zero vector has no usable direction, so it is returned unscaled instead of being
    // blown up by a huge factor.
    if (norm <= 1e-10) return out;
    const double scale = 1.0 / norm;
    for (double& x : out) x *= scale;
    return out;
}

KmeansResult kmeans_cluster(std::span<const std::vector<double>> vectors, std::size_t k, std::uint64_t seed) {
    KmeansResult result;
    const std::size_t n = vectors.size();
    if (n == 0) return result;
    const std::size_t dim = vectors.front().size();
    if (dim == 0 || k == 0) {
        result.labels.assign(n, 0);
        return result;
    }
    // Each vector becomes its own cluster; these centroids are the inputs as given, not unit
    // vectors.
    if (k >= n) {
        result.labels.resize(n);
        std::iota(result.labels.begin(), result.labels.end(), std::size_t{0});
        result.centroids.assign(vectors.begin(), vectors.end());
        return result;
    }

    std::vector<std::vector<double>> unit;
    unit.reserve(n);
    for (const auto& v : vectors) unit.push_back(l2_normalized(v));

    KmeansRandom random(seed);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Shuffles all n positions although only the first k are used; stopping early would shift the
    // later draws. The indices stay distinct, so no vector is picked twice.
    for (std::size_t e = 0; e + 1 < n; ++e) {
        const auto r = static_cast<std::size_t>(random.below(n - e));
        std::swap(order[e], order[e + r]);
    }
    std::vector<std::vector<double>>& centroids = result.centroids;
    centroids.reserve(k);
    for (std::size_t c = 0; c < k; ++c) centroids.push_back(unit[order[c]]);

    std::vector<std::size_t> previous(n, 0);
    std::vector<std::size_t>& labels = result.labels;
    labels.assign(n, 0);
    std::vector<double> sum(dim);
    for (std::size_t updates = 0;;) {
        for (std::size_t i = 0; i < n; ++i) labels[i] = nearest_centroid(unit[i], centroids);
        if (labels == previous) return result;

        ++updates;
        for (std::size_t c = 0; c < k; ++c) {
            std::fill(sum.begin(), sum.end(), 0.0);
            std::size_t members = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (labels[i] != c) continue;
                ++members;
                const std::size_t len = std::min(dim, unit[i].size());
                for (std::size_t d = 0; d < len; ++d) sum[d] += unit[i][d];
            }
            // Avoids dividing by zero; the replacement costs one extra draw.
            if (members == 0) {
                centroids[c] = unit[static_cast<std::size_t>(random.below(n))];
                continue;
            }
            const auto count = static_cast<double>(members);
            centroids[c].resize(dim);
            for (std::size_t d = 0; d < dim; ++d) centroids[c][d] = sum[d] / count;
        }
        // At the cap the centroids are newer than the labels by one averaging step.
        if (updates == kKmeansMaxUpdates) return result;
        previous = labels;
    }
}

std::vector<std::vector<double>> best_kmeans(std::span<const std::vector<double>> vectors, std::size_t k) {
    std::vector<std::vector<double>> unit;
    unit.reserve(vectors.size());
    for (const auto& v : vectors) unit.push_back(l2_normalized(v));

    double kept_inertia = std::numeric_limits<double>::max();
    std::vector<std::vector<double>> kept;
    bool have_kept = false;
    for (std::uint64_t seed = 0; seed < kKmeansRestarts; ++seed) {
        KmeansResult run = kmeans_cluster(vectors, k, seed);
        double inertia = 0.0;
        for (std::size_t i = 0; i < unit.size() && i < run.labels.size(); ++i) {
            if (run.labels[i] < run.centroids.size()) inertia += distance_sq(unit[i], run.centroids[run.labels[i]]);
        }
        // Ties keep the earlier seed. The negated test accepts a NaN total, which the next run
        // then replaces.
        if (!(kept_inertia <= inertia)) {
            kept_inertia = inertia;
            kept = std::move(run.centroids);
            have_kept = true;
        }
    }
    // Reached when no run was accepted, as when every total is infinite.
    if (!have_kept) return kmeans_cluster(vectors, k, 0).centroids;
    return kept;
}

}  // namespace kit::diar
