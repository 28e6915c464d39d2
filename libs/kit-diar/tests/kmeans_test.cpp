#include "kit-diar/kmeans.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace kit::diar {
namespace {

using Vectors = std::vector<std::vector<double>>;

TEST(KmeansRandom, DrawsMatchTheGeneratorAndTheRejectionRule) {
    KmeansRandom first(0);
    EXPECT_EQ(first.next(), 1442695040888963407ULL);

    // Values worked out independently with exact integer arithmetic; the
    // draws below 2^63 + 1 reject ten times along the way.
    KmeansRandom random(0);
    const std::vector<std::uint64_t> bounds = {2, 3, 10, 1000};
    const std::vector<std::uint64_t> expected = {0, 0, 6, 401};
    for (std::size_t i = 0; i < bounds.size(); ++i) EXPECT_EQ(random.below(bounds[i]), expected[i]);
    const std::vector<std::uint64_t> large = {3538323445157947641ULL, 5173017058692594435ULL, 729664194925223214ULL,
                                              4452984575749943915ULL, 448623863088066301ULL,  8990057945965674497ULL,
                                              1963641574559743956ULL, 6909563295013620459ULL};
    for (const std::uint64_t value : large) EXPECT_EQ(random.below((1ULL << 63) + 1), value);

    KmeansRandom one(42);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(one.below(1), 0u);
}

TEST(Kmeans, L2Normalized) {
    EXPECT_EQ(l2_normalized(std::vector<double>{3.0, 4.0}), (std::vector<double>{0.6000000000000001, 0.8}));
    EXPECT_EQ(l2_normalized(std::vector<double>{}), std::vector<double>{});
    // A norm of at most 1e-10 leaves the values as they are.
    EXPECT_EQ(l2_normalized(std::vector<double>{5e-11, 0.0}), (std::vector<double>{5e-11, 0.0}));
}

TEST(Kmeans, DegenerateInputs) {
    EXPECT_TRUE(kmeans_cluster(Vectors{}, 2, 0).labels.empty());

    const KmeansResult no_dim = kmeans_cluster(Vectors{{}, {}}, 1, 0);
    EXPECT_EQ(no_dim.labels, (std::vector<std::size_t>{0, 0}));
    EXPECT_TRUE(no_dim.centroids.empty());
    EXPECT_TRUE(kmeans_cluster(Vectors{{1.0}, {2.0}}, 0, 0).centroids.empty());

    // k >= n: the vectors themselves, unnormalised.
    const Vectors input = {{3.0, 4.0}, {0.0, 2.0}};
    const KmeansResult all = kmeans_cluster(input, 5, 3);
    EXPECT_EQ(all.labels, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(all.centroids, input);
}

TEST(Kmeans, FirstPassOnCentroidZeroStopsAtOnce) {
    // The previous labels count as all 0 before the first pass, so with k = 1
    // the run stops with the drawn vector itself (seed 0 draws 0 below 2: no
    // swap, vector 0 is the initial centroid).
    const KmeansResult result = kmeans_cluster(Vectors{{2.0, 0.0}, {0.0, 5.0}}, 1, 0);
    EXPECT_EQ(result.labels, (std::vector<std::size_t>{0, 0}));
    ASSERT_EQ(result.centroids.size(), 1u);
    EXPECT_EQ(result.centroids[0], (std::vector<double>{1.0, 0.0}));
}

TEST(Kmeans, UpdatesMoveCentroidsToTheMeanOfUnitVectors) {
    // Two directions, two vectors each; whichever two vectors start, the run
    // ends with one centroid per direction, the mean of its unit vectors.
    const Vectors input = {{1.0, 0.0}, {0.0, 2.0}, {3.0, 0.3}, {0.2, 4.0}};
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
        const KmeansResult result = kmeans_cluster(input, 2, seed);
        ASSERT_EQ(result.centroids.size(), 2u);
        if (result.labels[0] == result.labels[1]) continue;  // started on one direction twice
        EXPECT_EQ(result.labels[0], result.labels[2]);
        EXPECT_EQ(result.labels[1], result.labels[3]);
        const std::vector<double>& c = result.centroids[result.labels[0]];
        const double n = std::sqrt(9.0 + 0.09);
        EXPECT_DOUBLE_EQ(c[0], (1.0 + 3.0 * (1.0 / n)) / 2.0);
        EXPECT_DOUBLE_EQ(c[1], (0.0 + 0.3 * (1.0 / n)) / 2.0);
    }
}

TEST(Kmeans, EqualInitialCentroidsStopAfterTheFirstPass) {
    // Equal vectors: both initial centroids are equal, every vector ties onto
    // centroid 0 and the run stops with the initial centroids.
    const KmeansResult result = kmeans_cluster(Vectors{{1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}}, 2, 4);
    EXPECT_EQ(result.labels, (std::vector<std::size_t>{0, 0, 0}));
    ASSERT_EQ(result.centroids.size(), 2u);
    EXPECT_EQ(result.centroids[0], result.centroids[1]);
    EXPECT_DOUBLE_EQ(result.centroids[0][0], 1.0 / std::sqrt(2.0));
}

TEST(Kmeans, EmptiedClusterIsReseededAndLoopIsBounded) {
    // Many duplicates with k close to n force clusters to empty and be
    // re-seeded from the random sequence; whatever happens the run ends with
    // k centroids and valid labels.
    Vectors input;
    for (int i = 0; i < 12; ++i) input.push_back({i % 2 == 0 ? 1.0 : -1.0, 0.0});
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        const KmeansResult result = kmeans_cluster(input, 5, seed);
        ASSERT_EQ(result.centroids.size(), 5u);
        ASSERT_EQ(result.labels.size(), input.size());
        for (std::size_t label : result.labels) EXPECT_LT(label, 5u);
    }
}

TEST(Kmeans, BestOfTenFindsSeparatedGroups) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> noise(0.0, 0.05);
    const Vectors centres = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    Vectors input;
    for (int i = 0; i < 60; ++i) {
        std::vector<double> v = centres[static_cast<std::size_t>(i) % 3];
        for (double& x : v) x = 2.0 * (x + noise(rng));  // scale does not matter
        input.push_back(v);
    }
    const Vectors centroids = best_kmeans(input, 3);
    ASSERT_EQ(centroids.size(), 3u);
    // Every true centre has one centroid close to it.
    for (const auto& centre : centres) {
        double best = INFINITY;
        for (const auto& c : centroids) {
            double d = 0.0;
            for (std::size_t k = 0; k < 3; ++k) d += (c[k] - centre[k]) * (c[k] - centre[k]);
            best = std::min(best, d);
        }
        EXPECT_LT(best, 0.01);
    }
    // Deterministic.
    EXPECT_EQ(best_kmeans(input, 3), centroids);
}

}  // namespace
}  // namespace kit::diar
