/*
 * Turns the front end's embeddings into labelled speaker segments and one mean voice print per
 * speaker. cluster_speakers groups the finite embeddings by agglomerative clustering, refines the
 * grouping with VBx when projected features exist, and lets choose_speakers settle the centroids.
 * All embeddings, finite or not, are then matched to those centroids, and the matches fill a table
 * by window and local speaker from which the segments are rebuilt. Speaker indices stay numeric
 * until the end, where clustering_label turns them into the names used by both segments and voice
 * prints.
 */
#include "kit-diar/clustering.hpp"

#include "kit-diar/ahc.hpp"
#include "kit-diar/assignment.hpp"
#include "kit-diar/reconstruction.hpp"
#include "kit-diar/vbx.hpp"

#include <algorithm>
#include <cmath>

namespace kit::diar {
namespace {

bool all_finite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Sum of a speaker's segment voice prints over their common length, in
// 32-bit arithmetic, times 1 / count.
std::vector<float> mean_voice_print(const std::vector<const std::vector<float>*>& prints) {
    // The list must not be empty, both for front() and for the division below. cluster_speakers
    // creates a list only by pushing into it, so that holds.
    std::size_t length = prints.front()->size();
    for (const auto* p : prints) length = std::min(length, p->size());
    std::vector<float> sum(length, 0.0f);
    for (const auto* p : prints) {
        for (std::size_t d = 0; d < length; ++d) sum[d] += (*p)[d];
    }
    const float scale = 1.0f / static_cast<float>(prints.size());
    for (float& v : sum) v *= scale;
    return sum;
}

}  // namespace

// Labels count from 1, so index 0 becomes "vS1".
std::string clustering_label(std::size_t index) { return "vS" + std::to_string(index + 1); }

std::optional<ClusteringResult> cluster_speakers(const FrontEndOutput& front_end, std::span<const double> psi,
                                                 std::optional<std::uint8_t> expected_speakers) {
    const auto& embeddings = front_end.embeddings;
    if (embeddings.empty()) return std::nullopt;

    // The embeddings to cluster: the finite ones, or all when none is.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        if (all_finite(embeddings[i].embedding)) kept.push_back(i);
    }
    if (kept.empty()) {
        kept.resize(embeddings.size());
        for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = i;
    }
    // train and features run parallel to kept: position k in both is embedding kept[k], so a
    // label's position is not an embedding index.
    std::vector<std::vector<double>> train;
    std::vector<std::vector<double>> features;
    train.reserve(kept.size());
    features.reserve(kept.size());
    for (const std::size_t i : kept) {
        train.emplace_back(embeddings[i].embedding.begin(), embeddings[i].embedding.end());
        features.push_back(embeddings[i].rho);
    }

    const std::vector<std::size_t> labels = agglomerative_labels(train);
    std::optional<VbxResult> vbx;
    // The first rho's length sets the dimension for phi. Without rho vectors vbx stays empty, and
    // choose_speakers works from the agglomerative labels.
    if (!features.empty() && !features.front().empty()) {
        const std::vector<double> phi = vbx_phi(psi, features.front().size());
        vbx = vbx_resegment(features, phi, labels);
    }
    const std::optional<std::size_t> expected =
        expected_speakers ? std::optional<std::size_t>(*expected_speakers) : std::nullopt;
    const SpeakerChoice choice = choose_speakers(train, labels, vbx, expected);
    const std::size_t speakers = choice.centroids.size();

    // Every embedding is assigned, kept or not.
    const auto assigned =
        assign_to_centroids(embeddings, choice.centroids, speakers >= 2 && choice.mode == SpeakerMode::vbx);

    // A cell left empty means that this local speaker has no global speaker in that window.
    const std::size_t locals = front_end.local_speakers;
    std::vector<WindowAssignment> table(front_end.windows.size(), WindowAssignment(locals));
    for (std::size_t i = 0; i < embeddings.size() && i < assigned.size(); ++i) {
        const auto& e = embeddings[i];
        // The bounds are checked before the write because window and speaker come from the
        // embedding record, not from this table's own loop.
        if (assigned[i] && *assigned[i] < speakers && e.window < table.size() && e.speaker < locals)
            table[e.window][e.speaker] = assigned[i];
    }

    const std::vector<RawSegment> raw = reconstruct_segments({.windows = front_end.windows,
                                                              .frame_step = front_end.frame_step,
                                                              .frames_per_window = front_end.frames_per_window,
                                                              .local_speakers = locals,
                                                              .assignment = table,
                                                              .centroids = choice.centroids});

    ClusteringResult result;
    result.segments.reserve(raw.size());
    // The map is ordered, and its pointers refer to voice prints inside raw, which is const and
    // outlives them.
    std::map<std::size_t, std::vector<const std::vector<float>*>> prints;  // by speaker index
    for (const RawSegment& s : raw) {
        result.segments.push_back(
            {clustering_label(s.speaker), static_cast<double>(s.start), static_cast<double>(s.end)});
        prints[s.speaker].push_back(&s.voice_print);
    }
    result.spans.reserve(embeddings.size());
    // Spans are copied from all embeddings in their original order, including the non-finite ones
    // left out of clustering.
    for (const auto& e : embeddings) result.spans.push_back({e.embedding, e.start, e.end});
    for (const auto& [speaker, list] : prints) result.voice_prints[clustering_label(speaker)] = mean_voice_print(list);
    return result;
}

}  // namespace kit::diar
