/*
 * Turns audio tracks, word lists and the results of the echo, folding and naming steps into named
 * numbers in a Metrics map. Block figures cut the call into stretches of equal length and end
 * their key with the block index, as in mic_peak_0. The record functions assign into the caller's
 * map, so recording again replaces the earlier figure, while naming_counters returns a fresh map.
 * Some keys are written only under a condition, so a reader has to allow for their absence.
 */
#include "vobi-core/transcript/assembly_metrics.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vobi {

namespace {

// Rounds up, so a partial last block still counts, and zero samples give zero blocks.
std::size_t block_count(std::size_t samples) { return (samples + metrics_block_samples - 1) / metrics_block_samples; }

// Goes by the start time alone, so a word that runs over a boundary belongs to the block where it
// starts. A NaN or negative start falls in no block.
std::uint64_t words_in_block(const std::vector<kit::asr::Word>& words, std::size_t block) {
    const double from = static_cast<double>(block) * metrics_block_seconds;
    const double to = from + metrics_block_seconds;
    return static_cast<std::uint64_t>(std::count_if(
        words.begin(), words.end(), [&](const kit::asr::Word& w) { return from <= w.start && w.start < to; }));
}

}  // namespace

double block_peak(std::span<const float> track, std::size_t block) {
    const std::size_t from = block * metrics_block_samples;
    if (from >= track.size()) return 0.0;
    const std::size_t to = std::min(track.size(), from + metrics_block_samples);
    float peak = 0.0f;
    for (std::size_t k = from; k < to; ++k) {
        const float v = std::abs(track[k]);
        if (v > peak) peak = v;  // NaN never compares greater
    }
    // The cap at 1.0 comes before the scaling to whole millionths: a peak of 0.5 gives 500000, and
    // a sample of 1.7 gives 1000000.
    return static_cast<double>(std::round(std::min(peak, 1.0f) * 1'000'000.0f));
}

void record_echo_metrics(Metrics& metrics, const EchoLag& lag, const EchoFilterResult& filtered,
                         std::size_t heard_words) {
    metrics["echo_lag"] = lag.seconds;
    metrics["echo_likeness"] = static_cast<double>(lag.likeness);
    metrics["echo_louder"] = static_cast<double>(filtered.louder);
    metrics["echo_louder_said"] = static_cast<double>(filtered.louder_said);
    metrics["mic_words_kept"] = static_cast<double>(filtered.kept.size());
    metrics["mic_words_heard"] = static_cast<double>(heard_words);
}

void record_block_metrics(Metrics& metrics, std::span<const float> microphone, std::span<const float> others,
                          const std::vector<kit::asr::Word>* microphone_words,
                          const std::vector<kit::asr::Word>& kept_words) {
    // The longer track sets the number of blocks; past the end of the shorter one block_peak gives
    // 0.
    const std::size_t blocks = block_count(std::max(microphone.size(), others.size()));
    for (std::size_t i = 0; i < blocks; ++i) {
        metrics[fmt::format("mic_peak_{}", i)] = block_peak(microphone, i);
        metrics[fmt::format("others_peak_{}", i)] = block_peak(others, i);
        // A null list and a list with no words in the block both record 0.
        metrics[fmt::format("mic_heard_words_{}", i)] =
            microphone_words != nullptr ? static_cast<double>(words_in_block(*microphone_words, i)) : 0.0;
        metrics[fmt::format("mic_kept_words_{}", i)] = static_cast<double>(words_in_block(kept_words, i));
    }
}

std::size_t speaker_count_blocks(const std::vector<kit::asr::Word>& others_words) {
    double last = 0.0;
    for (const kit::asr::Word& w : others_words) {
        if (std::isfinite(w.end) && w.end > last) last = w.end;
    }
    const double blocks = std::ceil(last / metrics_block_seconds);
    // The cap is tested on doubles before the cast, because converting a double too large for
    // std::size_t is undefined.
    return blocks >= static_cast<double>(max_speaker_count_blocks) ? max_speaker_count_blocks
                                                                   : static_cast<std::size_t>(blocks);
}

void record_speaker_counts(Metrics& metrics, std::string_view name,
                           const std::vector<kit::diar::SpeakerSegment>& segments, std::size_t blocks) {
    for (std::size_t i = 0; i < blocks; ++i) {
        const double from = static_cast<double>(i) * metrics_block_seconds;
        const double to = from + metrics_block_seconds;
        std::set<std::string_view> labels;
        for (const kit::diar::SpeakerSegment& s : segments) {
            // Any overlap counts, so a segment across a boundary adds its label to both blocks,
            // while one that ends exactly at the block's start is left out.
            if (s.start < to && s.end > from) labels.insert(s.label);
        }
        metrics[fmt::format("{}_speakers_{}", name, i)] = static_cast<double>(labels.size());
    }
}

void record_fold_metrics(const FoldedWords& folded, Metrics& metrics) {
    // With no folded voices nothing is written, so the keys are absent rather than zero.
    if (folded.quiet.empty() && folded.brief.empty()) return;
    metrics["voices_background"] = static_cast<double>(folded.quiet.size());
    metrics["voices_crumbs"] = static_cast<double>(folded.brief.size());
    metrics["words_set_aside"] = static_cast<double>(folded.dropped);
    if (folded.rescued != 0) metrics["words_back_to_main"] = static_cast<double>(folded.rescued);
}

Metrics naming_counters(const NamingFigures& figures, bool call_has_captions) {
    Metrics out;
    out["context_lag"] = figures.lag;
    out["context_correlation"] = figures.correlation;
    out["context_named"] = static_cast<double>(figures.named);
    if (figures.split) out["context_split"] = *figures.split;
    // The key appears only for calls with captions, which tells a count of zero apart from a call
    // that had none.
    if (call_has_captions) out["context_captioned"] = static_cast<double>(figures.captioned);
    return out;
}

}  // namespace vobi
