#pragma once
// The choice between the two diarizers' segments, one voice print per label
// of the chosen diarizer, and the merge of streaming speakers down to the
// number of other people the call application listed.
//
//   choose_diarizer       chosen segments and voice prints, with metrics
//   borrowed_voice_prints streaming labels take the clustering label they overlap most
//   average_voice_prints  embeddings averaged per label, weighted by purity

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit-asr/records.hpp"
#include "kit-diar/records.hpp"
#include "vobi-core/transcript/assembly_labels.hpp"
#include "vobi-core/transcript/assembly_metrics.hpp"

namespace vobi {

// One speaker embedding of the clustering diarizer with the time it covers.
struct EmbeddingSpan {
    std::vector<float> embedding;
    double start = 0.0;
    double end = 0.0;
};

// The clustering diarizer's result as the assembly reads it.
struct ClusteringSegments {
    std::vector<kit::diar::SpeakerSegment> segments;  // "vS1", "vS2", ...
    std::vector<EmbeddingSpan> spans;
    LabelPrints voice_prints;
};

// The speaker naming service's merge of surplus voices: speaking seconds per
// label, voice prints per label and the bound -> the final label of every
// speaking label. Called only when more labels speak than the bound allows.
using MergeSurplusVoices = std::function<std::map<std::string, std::string>(
    const std::map<std::string, double>& speaking_seconds, const LabelPrints& voice_prints, std::uint64_t bound)>;

struct DiarizerChoice {
    std::vector<kit::diar::SpeakerSegment> segments;
    LabelPrints voice_prints;  // by diarizer label
    bool clustering = false;
    bool tail_fallback = false;
};

// The streaming segments unless the others words run on past their end
// (30 s after the last one) into clustering segments, or the streaming
// diarizer used all eight slots. Writes the diarizer metrics.
DiarizerChoice choose_diarizer(const std::vector<kit::diar::SpeakerSegment>& streaming,
                               const ClusteringSegments* clustering, const std::vector<kit::asr::Word>& others_words,
                               std::optional<std::uint64_t> context_bound, std::span<const float> others,
                               const MergeSurplusVoices& merge_surplus_voices, Metrics& metrics);

LabelPrints borrowed_voice_prints(const std::vector<kit::diar::SpeakerSegment>& streaming,
                                  const ClusteringSegments& clustering);

LabelPrints average_voice_prints(const std::vector<kit::diar::SpeakerSegment>& chosen,
                                 const std::vector<EmbeddingSpan>& spans);

}  // namespace vobi
