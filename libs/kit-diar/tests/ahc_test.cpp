/*
 * Checks centroid-linkage clustering in two ways: against a slow reference that searches all pairs
 * for every merge, and against small cases with results worked out by hand. The reference and
 * centroid_linkage get the same seeded random vectors and must agree on the order, the nodes and
 * the exact height of the merges. The other tests cover the cut into labels, their numbering by
 * first appearance, and the fallback in which every embedding stands alone.
 */
#include "kit-diar/ahc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kit::diar {
namespace {

using Vectors = std::vector<std::vector<double>>;

std::vector<double> unit(const std::vector<double>& v) {
    double ss = 0.0;
    for (double x : v) ss += x * x;
    std::vector<double> out = v;
    // A zero vector is returned unchanged rather than divided by zero, which puts it at distance 1
    // from any unit vector.
    if (ss > 0.0) {
        const double scale = 1.0 / std::sqrt(ss);
        for (double& x : out) x *= scale;
    }
    return out;
}

// Textbook centroid linkage: always merge the globally closest pair of
// clusters. Same arithmetic per distance and centroid, so the heights must
// match bit for bit.
std::vector<AhcMerge> naive_centroid_linkage(const Vectors& embeddings) {
    const std::size_t n = embeddings.size();
    Vectors vectors;
    std::vector<double> sizes;
    std::vector<std::size_t> active;
    for (std::size_t i = 0; i < n; ++i) {
        vectors.push_back(unit(embeddings[i]));
        sizes.push_back(1.0);
        active.push_back(i);
    }
    std::vector<AhcMerge> merges;
    // Written as m + 1 < n because n - 1 would wrap around for an empty input.
    for (std::size_t m = 0; m + 1 < n; ++m) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t bi = 0, bj = 0;
        for (std::size_t x = 0; x < active.size(); ++x) {
            for (std::size_t y = x + 1; y < active.size(); ++y) {
                double d = 0.0;
                for (std::size_t k = 0; k < vectors[active[x]].size(); ++k) {
                    const double diff = vectors[active[x]][k] - vectors[active[y]][k];
                    d += diff * diff;
                }
                // Strictly smaller, so the first pair in scan order wins a tie.
                if (d < best) {
                    best = d;
                    bi = x;
                    bj = y;
                }
            }
        }
        const std::size_t a = active[bi], b = active[bj];
        std::vector<double> c(vectors[a].size());
        for (std::size_t k = 0; k < c.size(); ++k) {
            // The mean is weighted by cluster size and not scaled back to unit length. Merging a
            // cluster of two at 1.0 with a single vector at 0.0 gives 2 / 3. Centroids can
            // therefore move closer to a third cluster, and a later merge can be lower than an
            // earlier one.
            c[k] = (sizes[a] * vectors[a][k] + sizes[b] * vectors[b][k]) / (sizes[a] + sizes[b]);
        }
        vectors.push_back(c);
        sizes.push_back(sizes[a] + sizes[b]);
        merges.push_back({std::min(a, b), std::max(a, b), std::sqrt(best)});
        // bj is larger than bi, so it is erased first; the other order would shift the element at
        // bj.
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(bj));
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(bi));
        // Inputs are nodes 0 to n - 1 and merge m creates node n + m, which is also the index of
        // the centroid just pushed.
        active.push_back(n + m);
    }
    return merges;
}

Vectors random_vectors(std::size_t n, std::size_t dim, unsigned seed, std::size_t groups = 0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Vectors centres;
    for (std::size_t g = 0; g < groups; ++g) {
        std::vector<double> c(dim);
        for (double& x : c) x = normal(rng);
        centres.push_back(c);
    }
    Vectors out;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> v(dim);
        for (std::size_t d = 0; d < dim; ++d) {
            v[d] = groups == 0 ? normal(rng) : centres[i % groups][d] + 0.1 * normal(rng);
        }
        out.push_back(v);
    }
    return out;
}

TEST(AgglomerativeClustering, LinkageMatchesTheTextbookAlgorithm) {
    // Random directions, so many stale candidates and inversions along the way.
    for (const auto& [n, dim, seed] :
         {std::tuple{2, 3, 1u}, {3, 2, 2u}, {17, 4, 3u}, {120, 8, 4u}, {90, 13, 6u}, {200, 16, 5u}}) {
        const Vectors input = random_vectors(static_cast<std::size_t>(n), static_cast<std::size_t>(dim), seed);
        const AhcLinkage linkage = centroid_linkage(input);
        const std::vector<AhcMerge> expected = naive_centroid_linkage(input);
        ASSERT_FALSE(linkage.failed);
        ASSERT_EQ(linkage.merges.size(), expected.size());
        for (std::size_t m = 0; m < expected.size(); ++m) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " merge " << m);
            EXPECT_EQ(linkage.merges[m].smaller, expected[m].smaller);
            EXPECT_EQ(linkage.merges[m].larger, expected[m].larger);
            // Compares exactly on purpose: a change in the order of the floating-point operations
            // in either implementation can fail here.
            EXPECT_EQ(linkage.merges[m].height, expected[m].height);
        }
    }
}

TEST(AgglomerativeClustering, SeparatedGroupsGetOneLabelEach) {
    // 4 tight groups interleaved in input order: labels follow the first
    // appearance of each group.
    const Vectors input = random_vectors(400, 32, 7, 4);
    const std::vector<std::size_t> labels = agglomerative_labels(input);
    ASSERT_EQ(labels.size(), input.size());
    // The first four inputs come from groups 0 to 3, so those groups take labels 0 to 3 and input
    // i must carry i % 4.
    for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(labels[i], i % 4) << i;
}

TEST(AgglomerativeClustering, SmallCases) {
    struct Case {
        const char* name;
        Vectors input;
        std::vector<std::size_t> labels;
    };
    // Vectors are compared by direction: (1, 2) and (10, 20) are the same point once scaled, while
    // perpendicular ones are about 1.414 apart and stay separate. In the two failing cases even
    // the equal vectors get labels of their own, because one non-finite value spoils the whole
    // linkage.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"one", {{0.3, 0.4}}, {0}},
        {"empty embeddings", {{}, {}, {}}, {0, 0, 0}},
        {"two equal and one far", {{1.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}, {0, 0, 1}},
        {"far one first", {{0.0, 1.0}, {1.0, 0.0}, {1.0, 0.0}}, {0, 1, 1}},
        {"positive factor", {{1.0, 2.0}, {0.0, -1.0}, {10.0, 20.0}}, {0, 1, 0}},
        {"zero vector stays apart", {{0.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}}, {0, 1, 1}},
        {"two zero vectors join", {{0.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}}, {0, 1, 0}},
        {"NaN fails the linkage", {{1.0, 0.0}, {1.0, 0.0}, {std::nan(""), 0.0}}, {0, 1, 2}},
        {"infinity fails the linkage", {{1.0, 0.0}, {INFINITY, 0.0}, {1.0, 0.0}}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(agglomerative_labels(c.input), c.labels) << c.name;
    }
}

TEST(AgglomerativeClustering, CutLooksOnlyAtEachNodesOwnHeight) {
    // Four embeddings: merge 0 = {0, 1} (node 4), merge 1 = {2, 3} (node 5),
    // merge 2 = {4, 5} (root, node 6).
    auto linkage = [](double h0, double h1, double root) {
        return AhcLinkage{{{0, 1, h0}, {2, 3, h1}, {4, 5, root}}, false};
    };
    // These three cases place the cut between 0.6 and 0.7: a root at 0.6 keeps all four together,
    // and a child at 0.7 under a root at 0.9 falls apart into 2 and 3.
    EXPECT_EQ(cut_linkage(4, linkage(0.1, 0.2, 0.9)), (std::vector<std::size_t>{0, 0, 1, 1}));
    EXPECT_EQ(cut_linkage(4, linkage(0.1, 0.2, 0.6)), (std::vector<std::size_t>{0, 0, 0, 0}));
    EXPECT_EQ(cut_linkage(4, linkage(0.1, 0.7, 0.9)), (std::vector<std::size_t>{0, 0, 1, 2}));
    // Inversion: a parent at 0.5 over a child at 0.7 is one cluster.
    EXPECT_EQ(cut_linkage(4, linkage(0.7, 0.2, 0.5)), (std::vector<std::size_t>{0, 0, 0, 0}));
    // A NaN height has to count as not above the cut. A test for height > cut does that, while its
    // rewrite as !(height <= cut) would split the root.
    EXPECT_EQ(cut_linkage(4, linkage(0.7, 0.2, std::nan(""))), (std::vector<std::size_t>{0, 0, 0, 0}));
    // A root merging 3 with the rest: labels still count from embedding 0.
    EXPECT_EQ(cut_linkage(3, AhcLinkage{{{1, 2, 0.1}, {0, 3, 0.8}}, false}), (std::vector<std::size_t>{0, 1, 1}));
    // A failed or malformed linkage: every embedding alone.
    EXPECT_EQ(cut_linkage(3, AhcLinkage{{}, true}), (std::vector<std::size_t>{0, 1, 2}));
    // Malformed here means a merge of a node with itself: first an embedding, then in the next
    // case node 3, which merge 0 created.
    EXPECT_EQ(cut_linkage(3, AhcLinkage{{{0, 0, 0.1}, {1, 3, 0.2}}, false}), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(cut_linkage(3, AhcLinkage{{{0, 1, 0.1}, {3, 3, 0.2}}, false}), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(AgglomerativeClustering, HeightsAreEuclideanDistancesOfUnitVectors) {
    const AhcLinkage linkage = centroid_linkage(Vectors{{2.0, 0.0}, {0.0, 3.0}});
    ASSERT_EQ(linkage.merges.size(), 1u);
    EXPECT_EQ(linkage.merges[0].smaller, 0u);
    EXPECT_EQ(linkage.merges[0].larger, 1u);
    // The raw vectors are sqrt(13) apart, so sqrt(2) shows that the lengths 2 and 3 were removed
    // first. The comparison leaves room for rounding in that scaling.
    EXPECT_DOUBLE_EQ(linkage.merges[0].height, std::sqrt(2.0));
}

}  // namespace
}  // namespace kit::diar
