#pragma once
// The public model hub: which addresses are the hub's (only those ever get
// the user's token), where the token is found, the hub's error texts, and the
// check of a resumed partial answer.

#include "tarnwick-core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The hub's addresses: a setting; the defaults are the public hub.
struct HubSettings {
    std::string base = "https://huggingface.co";  // main host, no trailing "/"
    std::string short_base = "https://hf.co";     // short host
};

struct HubToken {
    std::string token;   // trimmed, never empty; never logged
    std::string source;  // "env", "tarnwick", "hf_cli"
};

std::optional<HubToken> find_hub_token(const std::optional<std::filesystem::path>& root);
bool is_hub_url(std::string_view url, const HubSettings& hub = {});
StoreError hub_http_error(std::string_view url, long status, const HubSettings& hub = {});
StoreError request_failed_error(std::string_view url);
std::optional<std::uint64_t> check_content_range(std::string_view value, std::uint64_t start,
                                                 std::uint64_t expected_total, std::uint64_t expected_length);

}  // namespace tarnwick
