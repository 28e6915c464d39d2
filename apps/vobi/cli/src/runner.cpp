/*
 * Turns each diarizer's run into a value of its own, a variant for the streaming one and an
 * expected for the clustering, and only then merges the two into one result. The two timing
 * helpers measure and translate errors but leave the metrics alone; run_nemotron_diarizer writes
 * those on the calling thread once both tasks have ended. It looks at the streaming outcome first,
 * so the order in which failures are reported does not depend on the schedule. transcribe_track
 * stands apart and shares no state with them.
 */
#include "vobi-cli/runner.hpp"

#include "kit-asr/transcribe.hpp"
#include "kit-diar/embedding.hpp"
#include "kit-diar/models.hpp"
#include "kit-diar/streaming.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <variant>

namespace vobi {
namespace {

using Clock = std::chrono::steady_clock;
using kit::diar::DiarizationError;
using kit::diar::DiarizationModels;

inline constexpr std::size_t kShortestTranscribedTrack = 8000;  // half a second

// What the streaming task gives: nothing (not run, no model), segments with
// their seconds, or a failure text.
struct StreamingNothing {};
struct StreamingSegments {
    std::vector<kit::diar::SpeakerSegment> segments;
    double seconds = 0.0;
};
using StreamingOutcome = std::variant<StreamingNothing, StreamingSegments, std::string>;

// An empty result is a success in which there was no speaker embedding to cluster; a failed front
// end is the unexpected side of ClusteringOutcome instead.
struct ClusteringTimed {
    std::optional<kit::diar::ClusteringResult> result;
    double seconds = 0.0;
};
using ClusteringOutcome = std::expected<ClusteringTimed, std::string>;

StreamingOutcome time_streaming_diarizer(DiarizationModels& models, const DiarizerRunOptions& options,
                                         std::span<const float> samples) {
    if (options.skip_streaming) return StreamingNothing{};
    const auto begin = Clock::now();
    if (!models.streaming) return StreamingNothing{};
    auto segments = kit::diar::run_streaming_diarizer(*models.streaming, samples);
    if (segments) return StreamingSegments{std::move(*segments), elapsed_seconds(begin, Clock::now())};
    // A missing model reported only by the run itself counts like one absent from the set, so the
    // clustering stands in; every other kind becomes a failure text and fails the whole run.
    if (segments.error().kind == DiarizationError::Kind::missing_model) return StreamingNothing{};
    return kit::diar::diarization_error_text(segments.error());
}

ClusteringOutcome time_clustering_diarizer(DiarizationModels& models, std::span<const float> samples,
                                           std::optional<std::uint8_t> expected_speakers) {
    const auto begin = Clock::now();
    auto front_end = kit::diar::segment_and_embed(models, samples);
    if (!front_end) return std::unexpected(kit::diar::diarization_error_text(front_end.error()));
    ClusteringTimed timed;
    // The first star opens the expected, the second the optional inside it. An empty optional
    // skips the clustering but still gets its time below, since the front end did run.
    if (front_end->has_value()) timed.result = kit::diar::cluster_speakers(**front_end, models.psi, expected_speakers);
    timed.seconds = elapsed_seconds(begin, Clock::now());
    return timed;
}

// The streaming task on a thread of its own while the clustering runs here.
// An abnormal end of that thread is "Nemotron panicked". When no thread can
// be started, the streaming task runs here after the clustering: the results
// are the same, only the timing overlaps no longer.
std::pair<StreamingOutcome, ClusteringOutcome> run_in_parallel(DiarizationModels& models,
                                                               const DiarizerRunOptions& options,
                                                               std::span<const float> samples) {
    // Declared before the worker because the thread writes into it by reference: should the
    // clustering below throw, the jthread is destroyed first and its destructor joins, so the
    // target outlives the writer.
    StreamingOutcome streaming = StreamingNothing{};
    std::optional<std::jthread> worker;
    try {
        worker.emplace([&streaming, &models, &options, samples] {
            try {
                streaming = time_streaming_diarizer(models, options, samples);
            } catch (...) {
                streaming = std::string("Nemotron panicked");
            }
        });
    } catch (const std::system_error&) {
        worker.reset();
    }
    ClusteringOutcome clustering = time_clustering_diarizer(models, samples, options.expected_speakers);
    if (worker) {
        // The join must come before streaming is read; it is what orders the worker's write before
        // the return below.
        worker->join();
    } else {
        streaming = time_streaming_diarizer(models, options, samples);
    }
    return {std::move(streaming), std::move(clustering)};
}

}  // namespace

double elapsed_seconds(Clock::time_point earlier, Clock::time_point later) {
    if (!(later > earlier)) return 0.0;
    const auto duration = later - earlier;
    // For 2,000,000,001 ns, whole is 2 and nanos is the remaining 1, which gives 2 + 1 / 1e9
    // seconds.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(duration - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::expected<DiarizationRuns, std::string> run_nemotron_diarizer(const std::filesystem::path& model_folder,
                                                                  std::span<const float> samples,
                                                                  const DiarizerRunOptions& options, Metrics& metrics) {
    auto models = kit::diar::load_diarization_models(model_folder, options.intra_op_threads);
    if (!models) return std::unexpected(kit::diar::diarization_error_text(models.error()));

    StreamingOutcome streaming = StreamingNothing{};
    ClusteringOutcome clustering = std::unexpected(std::string());
    switch (options.schedule) {
        case DiarizerSchedule::one_after_another:
            streaming = time_streaming_diarizer(*models, options, samples);
            clustering = time_clustering_diarizer(*models, samples, options.expected_speakers);
            break;
        case DiarizerSchedule::side_by_side:
            std::tie(streaming, clustering) = run_in_parallel(*models, options, samples);
            break;
    }

    // Checked before any metric is written, so a streaming failure leaves the caller's metrics as
    // they were, and the clustering's outcome is dropped even when it succeeded.
    if (auto* failure = std::get_if<std::string>(&streaming)) return std::unexpected(std::move(*failure));
    if (auto* found = std::get_if<StreamingSegments>(&streaming)) {
        // Written before the clustering is examined, so the streaming time survives a clustering
        // failure.
        metrics["nemotron"] = found->seconds;
        if (!clustering) return std::unexpected(std::move(clustering.error()));
        metrics["vbx"] = clustering->seconds;
        return DiarizationRuns{std::move(found->segments), std::move(clustering->result)};
    }
    if (!clustering) return std::unexpected(std::move(clustering.error()));
    metrics["vbx"] = clustering->seconds;
    metrics["diarizer_vbx_only"] = 1.0;
    DiarizationRuns runs;
    // The copy has to precede the move on the next line, after which the segments could no longer
    // be read from here.
    if (clustering->result) runs.streaming_segments = clustering->result->segments;
    runs.clustering = std::move(clustering->result);
    return runs;
}

std::expected<std::vector<kit::asr::Word>, std::string> transcribe_track(const kit::asr::SpeechModel& model,
                                                                         std::span<const float> samples,
                                                                         const std::optional<std::string>& primary_code,
                                                                         std::span<const std::string> codes,
                                                                         std::span<const std::string> hint_words) {
    // At 16 kHz, 8000 samples are exactly 0.5 s and still return no words; 8001 is the shortest
    // length that reaches the model.
    if (samples.size() <= kShortestTranscribedTrack) return std::vector<kit::asr::Word>{};
    auto transcription = kit::asr::asr_transcribe(model, samples, primary_code, codes, hint_words);
    if (!transcription) return std::unexpected("speech model: " + transcription.error());
    return std::move(transcription->words);
}

}  // namespace vobi
