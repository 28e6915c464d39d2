#pragma once
// The diarizer runner: the one entry through which the processing pipeline
// diarizes the others track. It loads the diarization model set, runs the
// streaming and the clustering diarizer over the same samples, times both
// into the caller's metrics and returns both results side by side (the turn
// assembly chooses between them). Also the pipeline's wrapper around speech
// recognition for one track.

#include "kit-asr/model.hpp"
#include "kit-asr/records.hpp"
#include "kit-diar/clustering.hpp"
#include "kit-diar/records.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vobi {

// Metrics of a processing run; writing a key again replaces its value.
using RunMetrics = std::map<std::string, double>;

struct DiarizationRuns {
    // The streaming diarizer's segments; when it did not run, a copy of the
    // clustering segments (empty without a clustering result).
    std::vector<kit::diar::SpeakerSegment> streaming_segments;
    // Absent when the clustering had no speaker embedding to work on.
    std::optional<kit::diar::ClusteringResult> clustering;

    friend bool operator==(const DiarizationRuns&, const DiarizationRuns&) = default;
};

// Both diarizers over 16 kHz samples. `one_after_another` runs them on the
// calling thread, streaming first; otherwise the streaming diarizer runs on a
// thread of its own meanwhile. Writes "nemotron", "vbx" and
// "diarizer_vbx_only" as they apply; failures are message texts.
std::expected<DiarizationRuns, std::string> run_nemotron_diarizer(const std::filesystem::path& model_folder,
                                                                  std::optional<unsigned> intra_op_threads,
                                                                  bool skip_streaming, std::span<const float> samples,
                                                                  std::optional<std::uint8_t> expected_speakers,
                                                                  bool one_after_another, RunMetrics& metrics);

// Recognised words of one track; half a second or less gives none without
// touching the model. Failures read "speech model: " and the model's text.
std::expected<std::vector<kit::asr::Word>, std::string> transcribe_track(const kit::asr::SpeechModel& model,
                                                                         std::span<const float> samples,
                                                                         const std::optional<std::string>& primary_code,
                                                                         std::span<const std::string> codes,
                                                                         std::span<const std::string> hint_words);

// Seconds from `earlier` to `later` (whole seconds plus nanoseconds / 1e9);
// 0.0 when `later` is not after `earlier`.
double elapsed_seconds(std::chrono::steady_clock::time_point earlier, std::chrono::steady_clock::time_point later);

}  // namespace vobi
