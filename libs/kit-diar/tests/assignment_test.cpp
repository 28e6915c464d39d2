/*
 * Checks the matching solver first, then the cosine similarities, then the assignment of
 * embeddings to centroids that the other tests exercise in both modes. The solver is held against
 * a brute-force search over every permutation, so its expected totals need no hand-made tables.
 * The assignment tests build short vectors, turn them into embedding records and compare one
 * optional centroid index per record, in input order. The final flag of the assignment call
 * decides whether records of one window compete for centroids or choose independently.
 */
#include "kit-diar/assignment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace kit::diar {
namespace {

using Vectors = std::vector<std::vector<double>>;

// Costs are row-major, m by m, and cols[i] is the column given to row i. With m = 2, costs {1, 2,
// 3, 4} and cols {1, 0}, the sum is costs[1] + costs[2] = 5.
std::int64_t matching_total(const std::vector<std::int64_t>& costs, std::size_t m,
                            const std::vector<std::size_t>& cols) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < m; ++i) sum += costs[i * m + cols[i]];
    return sum;
}

TEST(Hungarian, FindsTheMinimumOfEveryPermutation) {
    std::mt19937_64 rng(3);
    for (std::size_t m = 1; m <= 6; ++m) {
        for (int round = 0; round < 30; ++round) {
            // Even rounds draw from 0 to 5, so equal costs and several optimal matchings are
            // common; odd rounds use a wide range where ties are rare.
            std::uniform_int_distribution<std::int64_t> value(0, round % 2 == 0 ? 5 : 3000000);
            std::vector<std::int64_t> costs(m * m);
            for (auto& c : costs) c = value(rng);
            const std::vector<std::size_t> cols = hungarian_min_cost(costs, m);
            std::vector<std::size_t> sorted = cols;
            std::sort(sorted.begin(), sorted.end());
            std::vector<std::size_t> identity(m);
            std::iota(identity.begin(), identity.end(), std::size_t{0});
            // Sorted, the columns must read 0 to m - 1: each column used exactly once. This must
            // hold before the total means anything, since reusing a cheap column could undercut
            // the true minimum.
            ASSERT_EQ(sorted, identity) << "not a permutation";
            std::int64_t best = INT64_MAX;
            // next_permutation returns false only after the last ordering, so starting from the
            // ascending one visits all m! of them, 720 for m = 6.
            do {
                best = std::min(best, matching_total(costs, m, identity));
            } while (std::next_permutation(identity.begin(), identity.end()));
            // Totals are compared, not columns, because tied costs allow different matchings with
            // the same minimum.
            EXPECT_EQ(matching_total(costs, m, cols), best);
        }
    }
}

TEST(Hungarian, TiesGoToTheLowestColumn) {
    EXPECT_EQ(hungarian_min_cost(std::vector<std::int64_t>(9, 0), 3), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(hungarian_min_cost(std::vector<std::int64_t>(4, 1000000), 2), (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(hungarian_min_cost({}, 0).empty());
}

struct Owned {
    std::size_t window;
    std::vector<float> values;
};

// Results come back in the order of `owned`, so assigned[i] in the tests below belongs to
// owned[i]. rho stays empty; these cases depend on the embedding and the window alone.
std::vector<LocalSpeakerEmbedding> views(const std::vector<Owned>& owned) {
    std::vector<LocalSpeakerEmbedding> out;
    for (const Owned& o : owned) out.push_back({.embedding = o.values, .rho = {}, .window = o.window});
    return out;
}

TEST(Assignment, Similarities) {
    const Vectors centroids = {{2.0, 0.0}, {0.0, 0.0}, {1.0, 1.0}, {1.0, 0.0, 0.0}};
    // Both lengths are divided out: {3, 0} against {2, 0} is 6 / (3 * 2) = 1, and against {1, 1}
    // it is 3 / (3 * sqrt 2).
    const std::vector<double> s = centroid_similarities(std::vector<float>{3.0F, 0.0F}, centroids);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0], 1.0);
    EXPECT_EQ(s[1], 0.0);  // zero centroid stays zero
    EXPECT_DOUBLE_EQ(s[2], 1.0 / std::sqrt(2.0));
    EXPECT_EQ(s[3], 0.0);  // other length
}

TEST(Assignment, BestMatchTakesTheFirstMostSimilar) {
    const Vectors centroids = {{1.0, 0.0}, {0.0, 1.0}, {1.0, 0.0}};
    const std::vector<Owned> owned = {
        {0, {1.0F, 0.1F}},                          // centroid 0 (and 2 equally): first wins
        {0, {0.1F, 1.0F}},                          // centroid 1, same window is no constraint here
        {1, {0.2F, 1.0F}},       {2, {NAN, 1.0F}},  // all similarities NaN: still assigned, speaker 0
        {3, {1.0F, 0.0F, 0.0F}},                    // other length: all similarities 0, speaker 0
    };
    const auto assigned = assign_to_centroids(views(owned), centroids, false);
    ASSERT_EQ(assigned.size(), owned.size());
    EXPECT_EQ(assigned[0], 0u);
    EXPECT_EQ(assigned[1], 1u);
    EXPECT_EQ(assigned[2], 1u);
    EXPECT_EQ(assigned[3], 0u);
    EXPECT_EQ(assigned[4], 0u);
}

TEST(Assignment, PerWindowMatchingKeepsLocalSpeakersApart) {
    const Vectors centroids = {{1.0, 0.0}, {0.0, 1.0}};
    const std::vector<Owned> owned = {
        // Window 5: both closest to centroid 0; the better one keeps it.
        {5, {1.0F, 0.3F}},
        {5, {1.0F, 0.05F}},
        // Window 2 (listed later, matched on its own): three speakers, two
        // centroids; the one left over gets none.
        {2, {0.0F, 1.0F}},
        {2, {1.0F, 0.0F}},
        {2, {0.7F, 0.7F}},
        // Window 7: all NaN; every real cost is equal, so the tie rules give
        // row i column i.
        {7, {NAN, NAN}},
        {7, {NAN, 0.0F}},
        // Window 9: alone, takes its best centroid.
        {9, {0.0F, 2.0F}},
    };
    // In window 5 the first row has similarities of about 0.958 and 0.287, the second 0.999 and
    // 0.050. Giving centroid 0 to the second row totals 1.286, against 1.008 the other way round,
    // so the first row is pushed to centroid 1 although it prefers 0.
    const auto assigned = assign_to_centroids(views(owned), centroids, true);
    ASSERT_EQ(assigned.size(), owned.size());
    EXPECT_EQ(assigned[0], 1u);
    EXPECT_EQ(assigned[1], 0u);
    EXPECT_EQ(assigned[2], 1u);
    EXPECT_EQ(assigned[3], 0u);
    EXPECT_EQ(assigned[4], std::nullopt);
    EXPECT_EQ(assigned[5], 0u);
    EXPECT_EQ(assigned[6], 1u);
    EXPECT_EQ(assigned[7], 1u);
}

// Even without centroids the result keeps one entry per embedding, so callers can still index it
// by record.
TEST(Assignment, NoCentroidsAssignsNothing) {
    const std::vector<Owned> owned = {{0, {1.0F}}};
    for (bool matching : {false, true}) {
        EXPECT_EQ(assign_to_centroids(views(owned), Vectors{}, matching),
                  (std::vector<std::optional<std::size_t>>{std::nullopt}));
    }
}

}  // namespace
}  // namespace kit::diar
