#pragma once
// The records every diarization component shares: the speaker segment both
// diarizers report, and the one error type of model loading, the streaming
// diarizer and the clustering front end.

#include <string>
#include <system_error>

namespace kit::diar {

// One stretch of one speaker found by one diarizer. Labels are "n0".."n7"
// from the streaming diarizer and "vS1", "vS2", ... from the clustering one.
struct SpeakerSegment {
    std::string label;
    double start = 0.0;  // seconds from the start of the track
    double end = 0.0;    // exclusive

    friend bool operator==(const SpeakerSegment&, const SpeakerSegment&) = default;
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
