#pragma once
// The diarization model set: every model of the speaker-model folder opened
// once per run, the embedding model cut into trunk and head, the PLDA psi
// values and the optional streaming diarizer.

#include "kit-diar/model_session.hpp"
#include "kit-diar/records.hpp"
#include "kit-diar/streaming.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit::diar {

struct DiarizationModels {
    std::string cut_tensor;  // output of the trunk, first input of the head
    ModelSession segmentation;
    ModelSession fbank;
    ModelSession trunk;
    ModelSession head;
    ModelSession rho;
    std::vector<double> psi;
    std::optional<StreamingDiarizerModel> streaming;
};

std::expected<DiarizationModels, DiarizationError> load_diarization_models(const std::filesystem::path& folder,
                                                                           std::optional<unsigned> intra_op_threads);

// psi from the text of plda-parameters.json ("tensors" -> "psi" ->
// "data_base64": base64 of little-endian float32 values).
std::expected<std::vector<double>, DiarizationError> parse_plda_psi(std::string_view json_text);

// Lenient base64: line breaks, spaces and "=" are skipped anywhere, the bits
// of a short last group that make no whole byte are dropped; none for any
// other character.
std::optional<std::string> decode_base64_lenient(std::string_view text);

}  // namespace kit::diar
