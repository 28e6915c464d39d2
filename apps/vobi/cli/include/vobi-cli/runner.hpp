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
#include "vobi-core/records/metrics.hpp"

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

struct DiarizationRuns {
    // The streaming diarizer's segments; when it did not run, a copy of the
    // clustering segments (empty without a clustering result).
    std::vector<kit::diar::SpeakerSegment> streaming_segments;
    // Absent when the clustering had no speaker embedding to work on.
    std::optional<kit::diar::ClusteringResult> clustering;

    friend bool operator==(const DiarizationRuns&, const DiarizationRuns&) = default;
};

// How the two diarizers share the time.
enum class DiarizerSchedule {
    one_after_another,  // both on the calling thread, streaming first
    side_by_side,       // the streaming diarizer on a thread of its own meanwhile
};

// Every member carries its default, so that a designated initializer may
// leave any of them out.
struct DiarizerRunOptions {
    // Handed to the model set loading; absent keeps the runtime's default.
    std::optional<unsigned> intra_op_threads = std::nullopt;
    // Leaves the streaming diarizer out, exactly as if its model were absent.
    bool skip_streaming = false;
    // Handed to the clustering.
    std::optional<std::uint8_t> expected_speakers = std::nullopt;
    DiarizerSchedule schedule = DiarizerSchedule::one_after_another;
};

// Both diarizers over 16 kHz samples. Writes "nemotron", "vbx" and
// "diarizer_vbx_only" as they apply; failures are message texts.
std::expected<DiarizationRuns, std::string> run_nemotron_diarizer(const std::filesystem::path& model_folder,
                                                                  std::span<const float> samples,
                                                                  const DiarizerRunOptions& options, Metrics& metrics);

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
