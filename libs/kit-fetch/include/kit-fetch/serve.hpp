#pragma once
// The client of a local model server: finding it (environment or the
// discovery file "serve.json" in the model store root) and asking it for one
// chat completion.
//
//   find_model_server    the server to use, or none; never fails
//   serve_chat_request   one POST to /v1/chat/completions, the reply text

#include <kit-llm/llm.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit::fetch {

struct ModelServer {
    std::string base_url;  // without a trailing "/"
    std::string app_id;
    std::optional<std::string> token;
};

struct ServeOptions {
    std::optional<double> temperature;
    std::optional<std::uint64_t> max_tokens;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::string> grammar;
    std::optional<std::uint32_t> context_size;
    bool auto_pull = false;
    std::optional<bool> enable_thinking;
    std::optional<bool> cache_prompt;
};

std::optional<ModelServer> find_model_server(const std::filesystem::path& store_root, std::string_view app_id);

std::expected<std::string, std::string> serve_chat_request(const ModelServer& server, std::string_view model,
                                                           const std::vector<kit::llm::ChatMessage>& messages,
                                                           const ServeOptions& options);

}  // namespace kit::fetch
