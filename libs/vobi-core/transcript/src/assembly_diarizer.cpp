/*
 * Decides whether the streaming or the clustering segments describe the others track, and supplies
 * voice prints under the labels of that choice. Clustering wins when streaming stops too early or
 * has used at least eight labels. Otherwise the streaming segments stay, borrow prints from the
 * clustering by shared time, and may be merged down to a speaker bound. Prints are averaged last,
 * from embedding spans, because the averaging has to see the merged labels, while the merge itself
 * needs the borrowed prints.
 */
#include "vobi-core/transcript/assembly_diarizer.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "vobi-core/transcript/transcript_speakers.hpp"

namespace vobi {

using kit::diar::SpeakerSegment;

namespace {

constexpr double tail_seconds = 30.0;
constexpr std::size_t streaming_slots = 8;

// Negative for spans that lie apart and 0 for spans that only touch, so callers test for more than
// 0: 1 to 3 s against 2 to 5 s gives 1, and 1 to 2 s against 4 to 5 s gives -2.
double overlap(double a0, double a1, double b0, double b1) { return std::min(a1, b1) - std::max(a0, b0); }

// The label with the largest sum, first in byte order among equals.
const std::string* best_label(const std::map<std::string, double>& sums) {
    // The result points at a key inside the map and is valid only as long as that map. It is null
    // only for an empty map.
    const std::string* best = nullptr;
    double best_sum = 0.0;
    for (const auto& [label, sum] : sums) {
        if (best == nullptr || sum > best_sum) {
            best = &label;
            best_sum = sum;
        }
    }
    return best;
}

// Tells whether words go on well after the last streaming segment while the clustering still hears
// a voice there. With a last streaming end of 100 s, a word from 131 to 132 s that overlaps a
// clustering segment gives true; a word starting at exactly 130 s does not count. Without
// streaming segments the limit is 30 s.
bool tail_runs_into_clustering(const std::vector<SpeakerSegment>& streaming, const ClusteringSegments* clustering,
                               const std::vector<kit::asr::Word>& words) {
    if (clustering == nullptr) return false;
    double last_end = 0.0;
    for (const SpeakerSegment& s : streaming) {
        if (std::isfinite(s.end) && s.end > last_end) last_end = s.end;
    }
    const double tail = last_end + tail_seconds;
    for (const kit::asr::Word& w : words) {
        if (!(w.start > tail)) continue;
        for (const SpeakerSegment& c : clustering->segments) {
            if (w.end > c.start && c.end > w.start) return true;
        }
    }
    return false;
}

// Relabels the chosen segments so at most `bound` speaking voices remain.
void apply_speaker_bound(DiarizerChoice& choice, const std::vector<SpeakerSegment>& streaming,
                         const std::vector<kit::asr::Word>& others_words, std::uint64_t bound,
                         std::span<const float> others, const MergeSurplusVoices& merge, Metrics& metrics) {
    // Words carry the raw diarizer labels here, since the merge result is applied to segments that
    // still hold those labels.
    std::vector<SpeakerWord> words;
    words.reserve(others_words.size());
    for (const kit::asr::Word& w : others_words) {
        words.push_back({w.text, w.start, w.end, speaker_for_span(streaming, streaming, w.start, w.end)});
    }
    const std::set<std::string> quiet = quiet_speaker_labels(words, others);
    std::map<std::string, double> speaking;
    for (const SpeakerWord& w : words) {
        // Quiet speakers do not count towards the bound, so bleed from a louder voice cannot force
        // two real voices together.
        if (!quiet.contains(w.speaker)) speaking[w.speaker] += w.end - w.start;
    }
    // At or below the bound the segments keep their labels and no "context_merged" figure is
    // written.
    if (speaking.size() <= bound || !merge) return;
    const std::map<std::string, std::string> final_labels = merge(speaking, choice.voice_prints, bound);
    for (SpeakerSegment& s : choice.segments) {
        const auto it = final_labels.find(s.label);
        // A label the merge does not mention stays as it is.
        if (it != final_labels.end()) s.label = it->second;
    }
    std::set<std::string> distinct;
    for (const auto& [label, final_label] : final_labels) distinct.insert(final_label);
    // Five speaking voices mapped to three distinct final labels give 2.
    metrics["context_merged"] = static_cast<double>(speaking.size()) - static_cast<double>(distinct.size());
}

}  // namespace

// Gives each streaming label the print of the clustering label it shares the most time with. Only
// that best match is tried: if it has no print, or nothing overlaps, the streaming label goes
// without one.
LabelPrints borrowed_voice_prints(const std::vector<SpeakerSegment>& streaming, const ClusteringSegments& clustering) {
    std::map<std::string, std::map<std::string, double>> sums;  // streaming label -> clustering label -> overlap
    for (const SpeakerSegment& s : streaming) {
        sums.try_emplace(s.label);
        for (const SpeakerSegment& c : clustering.segments) {
            const double o = overlap(s.start, s.end, c.start, c.end);
            if (o > 0.0) sums[s.label][c.label] += o;
        }
    }
    LabelPrints out;
    for (const auto& [label, by_clustering] : sums) {
        const std::string* best = best_label(by_clustering);
        if (best == nullptr) continue;
        const auto print = clustering.voice_prints.find(*best);
        if (print != clustering.voice_prints.end()) out[label] = print->second;
    }
    return out;
}

// Averages the embeddings of each label, weighted by how purely a span belongs to it. A span
// counts only for the label that covers most of it.
LabelPrints average_voice_prints(const std::vector<SpeakerSegment>& chosen, const std::vector<EmbeddingSpan>& spans) {
    LabelPrints out;
    if (chosen.empty() || spans.empty()) return out;
    struct Acc {
        std::vector<double> sum;
        double weight = 0.0;
    };
    std::map<std::string, Acc> accs;
    for (const EmbeddingSpan& e : spans) {
        const double d = e.end - e.start;
        if (!(d > 0.0) || e.embedding.empty()) continue;
        // One NaN or infinite component would spoil the whole sum of its label, so such an
        // embedding is passed over.
        if (!std::all_of(e.embedding.begin(), e.embedding.end(), [](float v) { return std::isfinite(v); })) continue;
        std::map<std::string, double> sums;
        for (const SpeakerSegment& s : chosen) {
            const double o = overlap(s.start, s.end, e.start, e.end);
            if (o > 0.0) sums[s.label] += o;
        }
        const std::string* best = best_label(sums);
        if (best == nullptr) continue;
        double total = 0.0;
        for (const auto& [label, sum] : sums) total += sum;
        const double best_sum = sums.at(*best);
        // Time under other labels is subtracted and uncovered time dilutes the rest: in a 4 s span
        // with 3 s of A and 1 s of B, A gets (3 - 1) / 4 = 0.5. The cap is needed because
        // overlapping segments of one label count their shared time twice.
        const double purity = std::min((best_sum - (total - best_sum)) / d, 1.0);
        if (!(purity > 0.0)) continue;
        Acc& acc = accs[*best];
        // The first accepted embedding fixes the length for its label, and later ones of another
        // length are skipped. Its weight is above 0, so the division below never meets a zero
        // weight.
        if (acc.sum.empty() && acc.weight == 0.0) acc.sum.assign(e.embedding.size(), 0.0);
        if (acc.sum.size() != e.embedding.size()) continue;
        for (std::size_t k = 0; k < acc.sum.size(); ++k) acc.sum[k] += static_cast<double>(e.embedding[k]) * purity;
        acc.weight += purity;
    }
    for (const auto& [label, acc] : accs) {
        std::vector<float> print(acc.sum.size());
        for (std::size_t k = 0; k < print.size(); ++k) print[k] = static_cast<float>(acc.sum[k] / acc.weight);
        out.emplace(label, std::move(print));
    }
    return out;
}

DiarizerChoice choose_diarizer(const std::vector<SpeakerSegment>& streaming, const ClusteringSegments* clustering,
                               const std::vector<kit::asr::Word>& others_words,
                               std::optional<std::uint64_t> context_bound, std::span<const float> others,
                               const MergeSurplusVoices& merge_surplus_voices, Metrics& metrics) {
    std::set<std::string> labels;
    for (const SpeakerSegment& s : streaming) labels.insert(s.label);

    // Both diarizers are counted over the same blocks and before the choice, so their figures can
    // be compared whichever one wins.
    const std::size_t blocks = speaker_count_blocks(others_words);
    record_speaker_counts(metrics, "nemo", streaming, blocks);
    record_speaker_counts(metrics, "vbx", clustering != nullptr ? clustering->segments : std::vector<SpeakerSegment>{},
                          blocks);

    DiarizerChoice choice;
    // True only with a clustering present, which is what makes the dereference below valid.
    choice.tail_fallback = tail_runs_into_clustering(streaming, clustering, others_words);
    choice.clustering = choice.tail_fallback ||
                        (labels.size() >= streaming_slots && clustering != nullptr && !clustering->segments.empty());
    if (choice.clustering) {
        choice.segments = clustering->segments;
        choice.voice_prints = clustering->voice_prints;
        metrics["diarizer_vbx"] = 1.0;
        if (choice.tail_fallback) metrics["diarizer_tail_fallback"] = 1.0;
        // Leaving here means the speaker bound is not applied to clustering segments.
        return choice;
    }

    choice.segments = streaming;
    if (clustering != nullptr) choice.voice_prints = borrowed_voice_prints(streaming, *clustering);
    if (context_bound) {
        apply_speaker_bound(choice, streaming, others_words, *context_bound, others, merge_surplus_voices, metrics);
    }
    if (clustering != nullptr && !clustering->spans.empty()) {
        // Replaces the borrowed prints as a whole, so a label without a usable span ends up with
        // no print.
        choice.voice_prints = average_voice_prints(choice.segments, clustering->spans);
    }
    return choice;
}

}  // namespace vobi
