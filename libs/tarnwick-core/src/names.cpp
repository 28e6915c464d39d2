/*
 * Maps model words, file names, source URIs and path pieces to canonical forms, and checks the
 * names that end up as directories. The functions keep no state and can be called in any order.
 * Words go both ways: format_word and modality_word write what the parse functions read back, and
 * an unknown word becomes Other instead of an error. The identity check builds on
 * is_safe_relative_path, and shard names on parse_shard_number.
 */
#include "tarnwick-core/names.hpp"
#include <kit-text/text.hpp>

#include <fmt/format.h>

#include <array>

namespace tarnwick {


// The result is a view into the caller's text, so it must not outlive that text. Input of nothing
// but whitespace gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}


// The views point at string literals and stay valid for the whole run. Each word parses back to
// the same value through parse_model_format, so changing one here alone would make newly stored
// rows read as Other.
std::string_view format_word(ModelFormat format) {
    switch (format) {
        case ModelFormat::Gguf:
            return "gguf";
        case ModelFormat::Onnx:
            return "onnx";
        case ModelFormat::Coreml:
            return "coreml";
        case ModelFormat::Mlx:
            return "mlx";
        case ModelFormat::Safetensors:
            return "safetensors";
        case ModelFormat::Other:
            break;
    }
    return "other";
}

std::string_view modality_word(ModelModality modality) {
    switch (modality) {
        case ModelModality::Asr:
            return "asr";
        case ModelModality::Llm:
            return "llm";
        case ModelModality::Diarization:
            return "diarization";
        case ModelModality::Tts:
            return "tts";
        case ModelModality::Embed:
            return "embed";
        case ModelModality::Vision:
            return "vision";
        case ModelModality::Other:
            break;
    }
    return "other";
}

// Compares the whole word after lowercasing but does not trim, so "GGUF" matches while " gguf"
// gives Other.
ModelFormat parse_model_format(std::string_view text) {
    const std::string t = kit::text::ascii_lower(text);
    if (t == "gguf") return ModelFormat::Gguf;
    if (t == "onnx") return ModelFormat::Onnx;
    if (t == "coreml" || t == "mlmodelc") return ModelFormat::Coreml;
    if (t == "mlx") return ModelFormat::Mlx;
    if (t == "safetensors") return ModelFormat::Safetensors;
    return ModelFormat::Other;
}

// Several spellings collapse into one value: "STT" becomes Asr, which modality_word writes as
// "asr", so the original spelling is lost.
ModelModality parse_model_modality(std::string_view text) {
    const std::string t = kit::text::ascii_lower(text);
    if (t == "asr" || t == "stt" || t == "speech") return ModelModality::Asr;
    if (t == "llm" || t == "text" || t == "chat") return ModelModality::Llm;
    if (t == "diar" || t == "diarization") return ModelModality::Diarization;
    if (t == "tts" || t == "voice") return ModelModality::Tts;
    if (t == "embed" || t == "embedding" || t == "embeddings") return ModelModality::Embed;
    if (t == "vlm" || t == "image" || t == "vision") return ModelModality::Vision;
    return ModelModality::Other;
}

ModelFormat format_from_file_name(std::string_view name) {
    const std::string n = kit::text::ascii_lower(name);
    if (n.ends_with(".gguf")) return ModelFormat::Gguf;
    if (n.ends_with(".onnx")) return ModelFormat::Onnx;
    // Searched anywhere in the name, unlike the suffix tests, because a compiled Core ML model is
    // a directory: "enc.mlmodelc/weights.bin" has to count as Coreml too.
    if (n.find(".mlmodelc") != std::string::npos) return ModelFormat::Coreml;
    if (n.ends_with(".mlpackage")) return ModelFormat::Coreml;
    if (n.ends_with(".safetensors")) return ModelFormat::Safetensors;
    return ModelFormat::Other;
}

// Returns the first label in list order that occurs anywhere in the text, not the one that occurs
// first in the text. "Model-Q4_K_M" gives "q4_k_m", and "fp16-int8" gives "int8" because int8
// stands earlier in the list.
std::optional<std::string> parse_quantization(std::string_view text) {
    static constexpr std::array<std::string_view, 13> labels = {
        "q2_k", "q3_k_m", "q4_0", "q4_k_s", "q4_k_m", "q5_k_m", "q6_k", "q8_0", "int8", "int4", "fp16", "bf16", "fp32"};
    const std::string t = kit::text::ascii_lower(text);
    for (std::string_view label : labels) {
        if (t.find(label) != std::string::npos) return std::string(label);
    }
    return std::nullopt;
}

std::vector<std::string> default_backends(ModelFormat format) {
    switch (format) {
        case ModelFormat::Gguf:
            return {"metal", "cuda", "rocm", "vulkan", "cpu"};
        case ModelFormat::Onnx:
            return {"cpu", "cuda", "directml", "coreml"};
        case ModelFormat::Coreml:
            return {"coreml", "metal"};
        case ModelFormat::Mlx:
            return {"metal"};
        case ModelFormat::Safetensors:
        case ModelFormat::Other:
            break;
    }
    return {"cuda", "rocm", "metal", "cpu"};
}

// Text without a scheme, and file or bundle URIs, are only trimmed. For other schemes the user
// info, query and fragment are dropped: after the scheme, "u@h/p?q" becomes "h/p".
std::string normalize_source_uri(std::string_view text) {
    const std::string_view t = trim(text);
    const auto sep = t.find("://");
    if (sep == std::string_view::npos) return std::string(t);
    const std::string_view scheme = t.substr(0, sep);
    if (kit::text::ascii_iequal(scheme, "file") || kit::text::ascii_iequal(scheme, "bundle")) return std::string(t);
    std::string_view rest = t.substr(sep + 3);
    // The query has to go before the search for a slash; otherwise "h?a=/b" would split inside the
    // query and give the host "h?a=".
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    return fmt::format("{}://{}{}", scheme, host, path);
}

// Checks each part between slashes. An empty part fails, which rules out an empty path, a leading
// or trailing slash and "a//b". Nothing is looked up on disk.
bool is_safe_relative_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || path.find(':') != std::string_view::npos ||
        path.find('\\') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const auto end = path.find('/', start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (trim(part).empty() || part == "." || part == ".." || part.ends_with(' ') || part.ends_with('.')) {
            return false;
        }
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The slug may have several parts, but the revision must be a single one. Both also refuse ".."
// inside a part, so "a..b" fails here although is_safe_relative_path accepts it.
StoreResult<void> check_view_identity(std::string_view slug, std::string_view pinned_rev) {
    if (!is_safe_relative_path(slug) || slug.find("..") != std::string_view::npos) {
        return std::unexpected(invalid(fmt::format("invalid slug '{}'", slug)));
    }
    if (!is_safe_relative_path(pinned_rev) || pinned_rev.find('/') != std::string_view::npos ||
        pinned_rev.find("..") != std::string_view::npos) {
        return std::unexpected(invalid(fmt::format("invalid pinned_rev '{}'", pinned_rev)));
    }
    return {};
}

// Six digits at most keep the value at or below 999999, so the multiplication cannot overflow.
// Leading zeros are fine: "00003" gives 3.
std::optional<std::uint32_t> parse_shard_number(std::string_view text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// Reads from the right, so the prefix may itself contain dashes or "-of-".
// "my-model-00001-of-00003" gives prefix "my-model", index 1 and count 3. An empty prefix gives no
// result.
std::optional<ShardName> parse_shard_name(std::string_view stem) {
    const auto of = stem.rfind("-of-");
    if (of == std::string_view::npos) return std::nullopt;
    const std::string_view total = stem.substr(of + 4);
    const std::string_view before = stem.substr(0, of);
    const auto dash = before.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    const auto index = parse_shard_number(before.substr(dash + 1));
    const auto count = parse_shard_number(total);
    if (!index || !count) return std::nullopt;
    return ShardName{std::string(before.substr(0, dash)), *index, *count};
}

}  // namespace tarnwick
