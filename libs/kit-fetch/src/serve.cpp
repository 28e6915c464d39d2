#include "kit-fetch/serve.hpp"

namespace kit::fetch {

std::optional<ModelServer> find_model_server(const std::filesystem::path&, std::string_view) { return std::nullopt; }

std::expected<std::string, std::string> serve_chat_request(const ModelServer&, std::string_view,
                                                           const std::vector<kit::llm::ChatMessage>&,
                                                           const ServeOptions&) {
    return std::unexpected(std::string("tarnwick serve unreachable: not built"));
}

}  // namespace kit::fetch
