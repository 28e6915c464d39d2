#pragma once
// The store's small vocabulary: formats, modalities, quantization labels,
// default back ends, source texts, relative paths and shard names. Pure
// functions: no files, no state.

#include "tarnwick-core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

enum class ModelFormat { Gguf, Onnx, Coreml, Mlx, Safetensors, Other };
enum class ModelModality { Asr, Llm, Diarization, Tts, Embed, Vision, Other };

std::string_view format_word(ModelFormat format);        // "gguf", "onnx", ...
std::string_view modality_word(ModelModality modality);  // "asr", "llm", ...
ModelFormat parse_model_format(std::string_view text);
ModelModality parse_model_modality(std::string_view text);
ModelFormat format_from_file_name(std::string_view name);
std::optional<std::string> parse_quantization(std::string_view text);
std::vector<std::string> default_backends(ModelFormat format);

// Scheme, host and path only: no user information, query or fragment
// (file: and bundle: sources are only trimmed).
std::string normalize_source_uri(std::string_view text);
bool is_safe_relative_path(std::string_view path);
// Invalid "invalid slug '...'" or "invalid pinned_rev '...'".
StoreResult<void> check_view_identity(std::string_view slug, std::string_view pinned_rev);

struct ShardName {
    std::string prefix;
    std::uint32_t index = 0;
    std::uint32_t total = 0;
};
std::optional<ShardName> parse_shard_name(std::string_view stem);
std::optional<std::uint32_t> parse_shard_number(std::string_view text);

// Small text helpers shared by the store (ASCII case: kit-text).
std::string_view trim(std::string_view text);

}  // namespace tarnwick
