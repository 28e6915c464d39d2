#pragma once
// The measurements the turn assembly reports: named numbers in the metrics
// map the processing pipeline passes in and reads afterwards. Writing a key
// again replaces its value; counts are written as doubles.
//
//   record_echo_metrics       lag, likeness and counts of the echo filter
//   record_block_metrics      peaks and microphone word counts per 600 s block
//   record_speaker_counts     distinct diarizer labels per 600 s block
//   record_fold_metrics       voices and words set aside by the fold
//   naming_counters           the naming stage's figures

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit-asr/records.hpp"
#include "kit-diar/records.hpp"
#include "vobi-core/transcript/echo.hpp"
#include "vobi-core/transcript/transcript_speakers.hpp"
#include "vobi-core/records/metrics.hpp"
#include "vobi-core/records/turns.hpp"

namespace vobi {

inline constexpr std::size_t metrics_block_samples = 9'600'000;
inline constexpr double metrics_block_seconds = 600.0;
inline constexpr std::size_t max_speaker_count_blocks = 144;

// The largest absolute sample of one block (NaN ignored, capped at 1.0) in
// millionths, rounded half away from zero in float; 0 past the track's end.
double block_peak(std::span<const float> track, std::size_t block);

void record_echo_metrics(Metrics& metrics, const EchoLag& lag, const EchoFilterResult& filtered,
                         std::size_t heard_words);

// "mic_peak_N", "others_peak_N", "mic_heard_words_N", "mic_kept_words_N" for
// every block of the longer track.
void record_block_metrics(Metrics& metrics, std::span<const float> microphone, std::span<const float> others,
                          const std::vector<kit::asr::Word>* microphone_words,
                          const std::vector<kit::asr::Word>& kept_words);

// Blocks for which speaker counts are written: ceil(largest finite end of the
// others words / 600), at most 144.
std::size_t speaker_count_blocks(const std::vector<kit::asr::Word>& others_words);
// "<name>_speakers_N" for blocks 0..blocks-1.
void record_speaker_counts(Metrics& metrics, std::string_view name,
                           const std::vector<kit::diar::SpeakerSegment>& segments, std::size_t blocks);

void record_fold_metrics(const FoldedWords& folded, Metrics& metrics);

// The naming stage's figures, as the naming service reports them.
struct NamingFigures {
    std::optional<double> split;
    double lag = 0.0;
    double correlation = 0.0;
    std::uint64_t named = 0;
    std::uint64_t captioned = 0;
};
// "context_captioned" only when the call had captions.
Metrics naming_counters(const NamingFigures& figures, bool call_has_captions);

}  // namespace vobi
