/*
 * Builds error values through one named function per kind, filling just the path or detail that
 * kind uses, and turns such a value into a line of text for the user.
 */
#include "kit-diar/records.hpp"

#include <utility>

namespace kit::diar {

DiarizationError DiarizationError::runtime(std::string message) { return {Kind::runtime, {}, std::move(message)}; }

// The system code is turned into its message at once, so the record keeps text and not the code.
DiarizationError DiarizationError::file(std::string path, const std::error_code& error) {
    return {Kind::file, std::move(path), error.message()};
}

DiarizationError DiarizationError::file(std::string path, std::string system_text) {
    return {Kind::file, std::move(path), std::move(system_text)};
}

DiarizationError DiarizationError::missing_model(std::string path) {
    return {Kind::missing_model, std::move(path), {}};
}

DiarizationError DiarizationError::parameter(std::string text) { return {Kind::parameter, {}, std::move(text)}; }

DiarizationError DiarizationError::not_cuttable(std::string path) { return {Kind::not_cuttable, std::move(path), {}}; }

DiarizationError DiarizationError::session_poisoned() { return {Kind::session_poisoned, {}, {}}; }

// Each kind reads only the fields its factory filled, so a kind that begins to carry a path or
// detail needs a change both there and here.
std::string diarization_error_text(const DiarizationError& error) {
    switch (error.kind) {
        case DiarizationError::Kind::runtime:
            return "ONNX Runtime: " + error.detail;
        case DiarizationError::Kind::file:
            return error.path + ": " + error.detail;
        case DiarizationError::Kind::missing_model:
            return "model file missing: " + error.path;
        case DiarizationError::Kind::parameter:
            return "PLDA parameters: " + error.detail;
        case DiarizationError::Kind::not_cuttable:
            return error.path + ": not the graph kit-diar cuts in two";
        case DiarizationError::Kind::session_poisoned:
            return "a model session panicked";
    }
    // Reached only if kind holds a value outside the listed cases; without it the function would
    // end with no return value.
    return "a model session panicked";
}

}  // namespace kit::diar
