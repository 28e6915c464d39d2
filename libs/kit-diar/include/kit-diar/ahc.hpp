#pragma once
// Agglomerative clustering of speaker embeddings: centroid linkage on
// unit-length vectors, cut at a fixed height. It gives the initial speakers
// that VBx refines and falls back on.

#include <cstddef>
#include <span>
#include <vector>

namespace kit::diar {

// Merges above this Euclidean distance between centroids split clusters.
inline constexpr double kAhcCutHeight = 0.6;

// One merge of the linkage: node numbers below N are embeddings, merge m
// creates node N + m. `height` is the Euclidean distance of the two parts'
// centroids.
struct AhcMerge {
    std::size_t smaller = 0;
    std::size_t larger = 0;
    double height = 0.0;
};

// The full merge tree; `failed` when some distance was NaN (then `merges`
// holds only what was recorded before and must not be cut).
struct AhcLinkage {
    std::vector<AhcMerge> merges;
    bool failed = false;
};

// Centroid linkage over the length-normalised embeddings (N - 1 merges for
// N >= 2). Every embedding is read with the dimension of the first one.
[[nodiscard]] AhcLinkage centroid_linkage(std::span<const std::vector<double>> embeddings);

// Flat labels from a linkage over `count` embeddings: a merged node whose
// own height is at most `cut` (or NaN) is one cluster. Labels are 0, 1, ...
// in order of each cluster's lowest embedding.
[[nodiscard]] std::vector<std::size_t> cut_linkage(std::size_t count, const AhcLinkage& linkage,
                                                   double cut = kAhcCutHeight);

// One label per embedding: the initial speakers. Never fails: no input gives
// no labels, one embedding or empty embeddings give label 0 for all, a
// failed linkage makes every embedding its own cluster.
[[nodiscard]] std::vector<std::size_t> agglomerative_labels(std::span<const std::vector<double>> embeddings);

}  // namespace kit::diar
