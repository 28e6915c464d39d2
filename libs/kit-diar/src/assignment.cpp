/*
 * Maps local speaker embeddings to global speakers by cosine similarity, computed as dot products
 * of unit vectors. assign_to_centroids fills a similarity table, then either takes the best
 * centroid for each embedding alone or solves one minimum-cost matching per window, so that two
 * embeddings of a window cannot share a centroid. For the matching, similarities become integer
 * costs in a square matrix, which hungarian_min_cost hands to a helper that counts from 1.
 */
#include "kit-diar/assignment.hpp"
#include "kit-diar/hungarian.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <kit-text/numbers.hpp>

namespace kit::diar {
namespace {

constexpr std::int64_t kInfinity = 2305843009213693951;  // 2^61 - 1

// Widens to 64 bits before any arithmetic. A vector whose squared sum is zero or NaN comes back
// unscaled.
template <typename T>
std::vector<double> normalised(std::span<const T> values) {
    std::vector<double> out(values.begin(), values.end());
    double sum_sq = 0.0;
    for (const double v : out) sum_sq += v * v;
    if (sum_sq > 0.0) {
        const double scale = 1.0 / std::sqrt(sum_sq);
        for (double& v : out) v *= scale;
    }
    return out;
}

std::vector<double> similarities_to(const std::vector<double>& unit_embedding,
                                    const std::vector<std::vector<double>>& unit_centroids) {
    std::vector<double> row(unit_centroids.size(), 0.0);
    for (std::size_t k = 0; k < unit_centroids.size(); ++k) {
        const std::vector<double>& c = unit_centroids[k];
        // A centroid of another length keeps similarity 0.0 and can still be chosen.
        if (c.size() != unit_embedding.size()) continue;
        double dot = 0.0;
        for (std::size_t d = 0; d < c.size(); ++d) dot += unit_embedding[d] * c[d];
        row[k] = dot;
    }
    return row;
}

// round((largest - s) x scale), half away from zero, saturating; NaN is 0.
std::int64_t matching_cost(double largest, double s) {
    // The largest similarity costs 0 and lower ones more, so the least total cost means the
    // greatest total similarity, up to rounding.
    return kit::text::saturating_i64(std::round((largest - s) * kMatchingCostScale));
}

}  // namespace

std::vector<std::size_t> hungarian_min_cost(std::span<const std::int64_t> costs, std::size_t m) {
    std::vector<std::size_t> column_of_row(m, 0);
    // Too few costs for an m x m matrix give column 0 for every row.
    if (m == 0 || costs.size() < m * m) return column_of_row;
    auto cost = [&](std::size_t i, std::size_t j) { return costs[(i - 1) * m + (j - 1)]; };
    const std::vector<std::size_t> p = hungarian_rows_of_columns(m, cost, kInfinity);
    for (std::size_t j = 1; j <= m; ++j) {
        // p[j] is the row matched to column j, with 0 for none: p[1] = 2 and p[2] = 1 give {1, 0}.
        if (p[j] != 0) column_of_row[p[j] - 1] = j - 1;
    }
    return column_of_row;
}

std::vector<double> centroid_similarities(std::span<const float> embedding,
                                          std::span<const std::vector<double>> centroids) {
    std::vector<std::vector<double>> unit;
    unit.reserve(centroids.size());
    for (const auto& c : centroids) unit.push_back(normalised(std::span<const double>(c)));
    return similarities_to(normalised(embedding), unit);
}

std::vector<std::optional<std::size_t>> assign_to_centroids(std::span<const LocalSpeakerEmbedding> embeddings,
                                                            std::span<const std::vector<double>> centroids,
                                                            bool per_window_matching) {
    std::vector<std::optional<std::size_t>> assigned(embeddings.size());
    const std::size_t k_count = centroids.size();
    if (k_count == 0) return assigned;

    std::vector<std::vector<double>> unit_centroids;
    unit_centroids.reserve(k_count);
    for (const auto& c : centroids) unit_centroids.push_back(normalised(std::span<const double>(c)));
    std::vector<std::vector<double>> similarity;
    similarity.reserve(embeddings.size());
    for (const auto& e : embeddings)
        similarity.push_back(similarities_to(normalised(std::span<const float>(e.embedding)), unit_centroids));

    if (!per_window_matching) {
        for (std::size_t i = 0; i < embeddings.size(); ++i) {
            std::size_t best = 0;
            double best_similarity = -std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < k_count; ++k) {
                // The strict comparison lets the lowest index win a tie and NaN never win; an
                // embedding with only NaN similarities goes to centroid 0.
                if (similarity[i][k] > best_similarity) {
                    best_similarity = similarity[i][k];
                    best = k;
                }
            }
            assigned[i] = best;
        }
        return assigned;
    }

    std::map<std::size_t, std::vector<std::size_t>> windows;
    for (std::size_t i = 0; i < embeddings.size(); ++i) windows[embeddings[i].window].push_back(i);

    std::vector<std::int64_t> costs;
    for (const auto& [window, rows] : windows) {
        double largest = -std::numeric_limits<double>::infinity();
        double smallest = std::numeric_limits<double>::infinity();
        bool any_finite = false;
        for (const std::size_t i : rows) {
            for (const double s : similarity[i]) {
                if (!std::isfinite(s)) continue;
                any_finite = true;
                largest = std::max(largest, s);
                smallest = std::min(smallest, s);
            }
        }
        // A non-finite similarity is ranked 1 below the window's lowest finite one: beside 0.9 and
        // 0.4 it becomes -0.6 and costs 1.5 x scale, against 0 and 0.5 x scale. With no finite
        // value, all real pairs cost the same.
        double replacement = -1.0;
        if (any_finite) {
            replacement = smallest - 1.0;
        } else {
            largest = 0.0;
        }
        // The matching needs a square matrix, so missing rows or columns are padded with cost 0.
        // With three embeddings and two centroids, m is 3 and column 2 is padding.
        const std::size_t m = std::max(rows.size(), k_count);
        costs.assign(m * m, 0);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            for (std::size_t k = 0; k < k_count; ++k) {
                const double s = similarity[rows[r]][k];
                costs[r * m + k] = matching_cost(largest, std::isfinite(s) ? s : replacement);
            }
        }
        const std::vector<std::size_t> columns = hungarian_min_cost(costs, m);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // A row matched to a padding column stays unassigned, which happens when a window has
            // more embeddings than there are centroids.
            if (columns[r] < k_count) assigned[rows[r]] = columns[r];
        }
    }
    return assigned;
}

}  // namespace kit::diar
