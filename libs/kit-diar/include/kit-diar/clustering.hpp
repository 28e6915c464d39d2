#pragma once
// The clustering diarizer's second half: from the front end's windows and
// window speaker embeddings to speaker segments on the track's time line,
// with a voice print per speaker.

#include "kit-diar/embedding.hpp"
#include "kit-diar/records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kit::diar {

// One front-end embedding and where it was found.
struct EmbeddingSpan {
    std::vector<float> embedding;
    double start = 0.0;  // seconds
    double end = 0.0;

    friend bool operator==(const EmbeddingSpan&, const EmbeddingSpan&) = default;
};

struct ClusteringResult {
    std::vector<SpeakerSegment> segments;                    // by start, never overlapping; "vS1", "vS2", ...
    std::vector<EmbeddingSpan> spans;                        // one per front-end embedding, kept or not
    std::map<std::string, std::vector<float>> voice_prints;  // per label with a segment, by label text

    friend bool operator==(const ClusteringResult&, const ClusteringResult&) = default;
};

// The label of global speaker `index`: "vS" + (index + 1).
std::string clustering_label(std::size_t index);

// Agglomerative clustering, VBx, the number of speakers (k-means when an
// expected number is not met), assignment and reconstruction. No result
// exactly when the front end found no embedding; never fails. Embeddings
// with a value that is not finite stay out of the clustering but are still
// assigned and listed.
std::optional<ClusteringResult> cluster_speakers(const FrontEndOutput& front_end, std::span<const double> psi,
                                                 std::optional<std::uint8_t> expected_speakers);

}  // namespace kit::diar
