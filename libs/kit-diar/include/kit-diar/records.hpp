#pragma once
// The records every diarization component shares: the speaker segment both
// diarizers report, and the one error type of model loading, the streaming
// diarizer and the clustering front end.

#include <array>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

namespace kit::diar {

// One stretch of one speaker found by one diarizer. Labels are "n0".."n7"
// from the streaming diarizer and "vS1", "vS2", ... from the clustering one.
struct SpeakerSegment {
    std::string label;
    double start = 0.0;  // seconds from the start of the track
    double end = 0.0;    // exclusive

    friend bool operator==(const SpeakerSegment&, const SpeakerSegment&) = default;
};

inline constexpr std::size_t kLocalSpeakers = 3;  // per segmentation window

// One segmentation window of the clustering diarizer.
struct SegmentationWindow {
    // One row per frame (589 for the model's windows); column s is local
    // speaker s, each 0.0 or 1.0.
    std::vector<std::array<float, kLocalSpeakers>> activity;
    double start = 0.0;  // seconds: start sample / 16000

    friend bool operator==(const SegmentationWindow&, const SegmentationWindow&) = default;
};

// The speaker embedding of one local speaker of one window.
struct LocalSpeakerEmbedding {
    std::vector<float> embedding;  // 256 values of the head's "embedding"
    std::vector<double> rho;       // 128 values of "rho", widened
    std::size_t window = 0;        // index in the front end's window list
    std::size_t speaker = 0;       // local speaker 0, 1 or 2
    double start = 0.0;            // window start + first active frame x frame step
    double end = 0.0;              // window start + (last active frame + 1) x frame step
};

struct DiarizationError {
    enum class Kind {
        runtime,          // ONNX Runtime's message
        file,             // a path and a system error
        missing_model,    // a path
        parameter,        // a text
        not_cuttable,     // a path
        session_poisoned  // nothing
    };

    Kind kind = Kind::runtime;
    std::string path;    // file, missing_model, not_cuttable
    std::string detail;  // runtime message, system error text or parameter text

    static DiarizationError runtime(std::string message);
    static DiarizationError file(std::string path, const std::error_code& error);
    static DiarizationError file(std::string path, std::string system_text);
    static DiarizationError missing_model(std::string path);
    static DiarizationError parameter(std::string text);
    static DiarizationError not_cuttable(std::string path);
    static DiarizationError session_poisoned();

    friend bool operator==(const DiarizationError&, const DiarizationError&) = default;
};

// The only form in which an error leaves the diarization components.
std::string diarization_error_text(const DiarizationError& error);

}  // namespace kit::diar
