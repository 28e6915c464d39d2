#pragma once
// The client of a local model server: finding it (environment or the
// discovery file "serve.json" in the model store root) and asking it for one
// chat completion.
//
//   find_model_server     the server to use, or none; never fails
//   serve_chat_request    one POST to /v1/chat/completions, the reply text
//   read_serve_discovery  the content of "serve.json", or none when invalid
//   serve_timeout_ms      the time limit of one request
//   serve_url_is_loopback whether an address names this machine's loopback
//
// A server is trusted only on loopback unless the user named it: an address
// from TARNWICK_SERVE_URL may be any host, one from "serve.json" must be
// loopback, and "serve.json" must be the user's own regular file, writable by
// nobody else. The access token is sent to loopback addresses only.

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

// "serve.json", written by the server. Also read as a JSON array of the
// values in this order.
struct ServeDiscovery {
    std::string url;
    std::string bind;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::string version;
    bool auth_required = false;
    std::optional<std::uint64_t> started_at;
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

// None when the text is not one JSON value of this form (white space may
// follow it), misses a required key or gives a key twice.
std::optional<ServeDiscovery> read_serve_discovery(std::string_view text);

// The given time-out within 50 to 300000 ms; 30000 without one.
std::uint64_t serve_timeout_ms(std::optional<std::uint64_t> timeout_ms);

// An http or https address whose host is "localhost", in 127.0.0.0/8 or ::1.
bool serve_url_is_loopback(std::string_view url);

std::optional<ModelServer> find_model_server(const std::filesystem::path& store_root, std::string_view app_id);

std::expected<std::string, std::string> serve_chat_request(const ModelServer& server, std::string_view model,
                                                           const std::vector<kit::llm::ChatMessage>& messages,
                                                           const ServeOptions& options);

}  // namespace kit::fetch
