/*
 * Turns a folder of model files into one ready DiarizationModels value. The loader opens the
 * streaming model when its files are there, splits the embedding model into a trunk and a head,
 * opens the remaining sessions and reads the PLDA numbers from JSON. Those numbers pass through
 * two helpers: parse_plda_psi finds a base64 string in the JSON, and decode_base64_lenient turns
 * it into the bytes of 32-bit floats. The first step that fails ends the load with its
 * DiarizationError, so a caller gets a complete set or none.
 */
#include "kit-diar/models.hpp"

#include <kit-text/text.hpp>

#include "file_read.hpp"
#include "kit-diar/graph_cut.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstdint>

namespace kit::diar {
namespace {

// Maps one character of the standard base64 alphabet to its six-bit value, so 'a' gives 26 and '9'
// gives 61. The -1 result is the caller's sign to reject the text.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Collects six bits per character and writes three bytes after every fourth one. Line breaks,
// spaces and '=' are skipped wherever they stand, so padding is optional; another character
// outside the alphabet makes the result nullopt. Empty text gives an empty string, not an error.
std::optional<std::string> decode_base64_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
        const int value = base64_value(c);
        if (value < 0) return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>((group >> 16) & 0xff));
            out.push_back(static_cast<char>((group >> 8) & 0xff));
            out.push_back(static_cast<char>(group & 0xff));
            group = 0;
            count = 0;
        }
    }
    // A final group of two or three characters still holds one or two whole
    // bytes (a 128-value psi is 512 bytes, which base64 ends with such a
    // group); only the bits short of a byte are dropped.
    if (count == 2) {
        // Two characters hold 12 bits, of which the top eight form the byte: "TQ" is 19 and 16, so
        // group is 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, the letter M.
        out.push_back(static_cast<char>((group >> 4) & 0xff));
    } else if (count == 3) {
        // Three characters hold 18 bits: the top 16 make two bytes and the low two are dropped.
        out.push_back(static_cast<char>((group >> 10) & 0xff));
        out.push_back(static_cast<char>((group >> 2) & 0xff));
    }
    return out;
}

// Returns one double per four decoded bytes, so 512 bytes give 128 values. Malformed JSON, an
// absent key, a value that is not a string, bad base64 and an unusable byte count all come back as
// parameter errors rather than exceptions.
std::expected<std::vector<double>, DiarizationError> parse_plda_psi(std::string_view json_text) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(DiarizationError::parameter(e.what()));
    }
    // Walks down one key at a time, pointing into root instead of copying. The object check must
    // precede find, and a null pointer marks a path that broke off.
    const nlohmann::json* value = &root;
    for (const char* key : {"tensors", "psi", "data_base64"}) {
        if (!value->is_object()) {
            value = nullptr;
            break;
        }
        const auto it = value->find(key);
        if (it == value->end()) {
            value = nullptr;
            break;
        }
        value = &*it;
    }
    if (value == nullptr || !value->is_string())
        return std::unexpected(DiarizationError::parameter("no tensors.psi.data_base64"));

    const auto bytes = decode_base64_lenient(value->get_ref<const std::string&>());
    if (!bytes) return std::unexpected(DiarizationError::parameter("psi is not base64"));
    // Zero bytes are refused along with partial floats, so a successful result has at least one
    // value.
    if (bytes->empty() || bytes->size() % 4 != 0)
        return std::unexpected(DiarizationError::parameter(fmt::format("psi has {} bytes", bytes->size())));

    std::vector<double> psi(bytes->size() / 4);
    for (std::size_t i = 0; i < psi.size(); ++i) {
        // The bytes are assembled lowest first, which reads little-endian data the same way on any
        // host: 00 00 80 3f becomes 0x3f800000, which is 1.0.
        std::uint32_t bits = 0;
        for (std::size_t b = 0; b < 4; ++b)
            bits |= static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[i * 4 + b])) << (8 * b);
        psi[i] = static_cast<double>(std::bit_cast<float>(bits));
    }
    return psi;
}

std::expected<DiarizationModels, DiarizationError> load_diarization_models(const std::filesystem::path& folder,
                                                                           std::optional<unsigned> intra_op_threads) {
    std::optional<StreamingDiarizerModel> streaming;
    // Streaming is optional: with neither file present the field stays empty and loading goes on.
    // Once one of them exists, a failure to load it fails the whole call.
    if (regular_file_exists(folder / kStreamingModelInt8) || regular_file_exists(folder / kStreamingModelFloat)) {
        auto loaded = load_streaming_model(folder, intra_op_threads);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        streaming = std::move(*loaded);
    }

    const std::filesystem::path embedding_path = folder / "Embedding.onnx";
    if (!regular_file_exists(embedding_path))
        return std::unexpected(DiarizationError::missing_model(embedding_path.string()));
    const auto embedding = detail::read_whole_file(embedding_path);
    if (!embedding) return std::unexpected(DiarizationError::file(embedding_path.string(), embedding.error()));
    // The cut result holds the bytes of both halves and the name of the tensor between them, so it
    // has to live until both sessions are open and the name is moved out at the end.
    auto cut = split_embedding_model(*embedding);
    if (!cut) return std::unexpected(DiarizationError::not_cuttable(embedding_path.string()));

    auto segmentation = open_model_session(folder, "Segmentation.onnx", intra_op_threads);
    if (!segmentation) return std::unexpected(std::move(segmentation.error()));
    auto fbank = open_model_session(folder, "FBank.onnx", intra_op_threads);
    if (!fbank) return std::unexpected(std::move(fbank.error()));

    const SessionSettings settings = new_session_builder(intra_op_threads);
    const std::filesystem::path trunk_file = folder / "EmbeddingTrunk.int8.onnx";
    // Picks the trunk from three sources: the half cut from Embedding.onnx when there is no int8
    // file, the int8 file rewritten for float convolutions when that succeeds, or the int8 file
    // unchanged. The head comes from the cut in all three cases, so Embedding.onnx is needed even
    // beside an int8 trunk.
    auto trunk = [&]() -> std::expected<ModelSession, DiarizationError> {
        if (!regular_file_exists(trunk_file)) return ModelSession::from_memory(cut->trunk, settings);
        const auto bytes = detail::read_whole_file(trunk_file);
        if (!bytes) return std::unexpected(DiarizationError::file(trunk_file.string(), bytes.error()));
        // The same file's integers on the runtime's float convolutions; a
        // file not of that form opens as it is.
        if (auto fast = integer_convolutions_as_float(*bytes)) return ModelSession::from_memory(*fast, settings);
        return ModelSession::from_file(trunk_file, settings);
    }();
    if (!trunk) return std::unexpected(std::move(trunk.error()));
    auto head = ModelSession::from_memory(cut->head, settings);
    if (!head) return std::unexpected(std::move(head.error()));

    auto rho = open_model_session(folder, "PldaRho.onnx", intra_op_threads);
    if (!rho) return std::unexpected(std::move(rho.error()));

    const std::filesystem::path plda_path = folder / "plda-parameters.json";
    const auto plda = detail::read_whole_file(plda_path);
    if (!plda) return std::unexpected(DiarizationError::file(plda_path.string(), plda.error()));
    // Checked before parsing so that badly encoded text is reported as a file error with the path,
    // not as a parameter error.
    if (!kit::text::valid_utf8(*plda))
        return std::unexpected(DiarizationError::file(plda_path.string(), "stream did not contain valid UTF-8"));
    auto psi = parse_plda_psi(*plda);
    if (!psi) return std::unexpected(std::move(psi.error()));

    // The values are matched by position, so this order must follow the members of
    // DiarizationModels.
    return DiarizationModels{
        std::move(cut->cut_tensor), std::move(*segmentation), std::move(*fbank), std::move(*trunk),
        std::move(*head),           std::move(*rho),          std::move(*psi),   std::move(streaming)};
}

}  // namespace kit::diar
