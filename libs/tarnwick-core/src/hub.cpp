/*
 * Finds the access token for the model hub, recognises hub addresses, and turns HTTP results into
 * store errors or checked numbers. find_hub_token tries the environment, the store's own auth.json
 * and the hub client's token file in that order and tags the result with its source. A source that
 * is missing, blank or malformed yields nothing and the search moves on, so a broken file is not
 * reported as an error. The functions keep no state; tokens are looked up afresh on each call.
 */
#include "tarnwick-core/hub.hpp"
#include <kit-text/text.hpp>

#include "tarnwick-core/locks.hpp"
#include "tarnwick-core/names.hpp"

#include "http_numbers.hpp"
#include "whole_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tarnwick {

namespace {

std::optional<std::string> env_token(const char* name) {
    const char* value = std::getenv(name);
    // The UTF-8 test comes before trim, and a value that fails it is passed over like an unset
    // one.
    if (value == nullptr || !kit::text::valid_utf8(value)) return std::nullopt;
    const std::string_view t = trim(value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

using detail::read_whole;

std::optional<std::string> stored_auth_token(const std::optional<fs::path>& root) {
    fs::path folder;
    if (const char* auth_home = std::getenv("TARNWICK_AUTH_HOME"); auth_home != nullptr) {
        // Once the variable is set it decides alone: a relative or empty value means no stored
        // token, without falling back to the store root.
        if (*auth_home != '/') return std::nullopt;
        folder = auth_home;
    } else {
        folder = root ? *root : store_default_root();
    }
    const fs::path file = folder / "auth.json";
    struct stat st {};
    // lstat does not follow links, so an auth.json that is a symbolic link is turned down along
    // with folders and devices.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto text = read_whole(file);
    if (!text) return std::nullopt;
    // With exceptions off, a syntax error comes back as a discarded value, which the next line
    // tests. The object test must come before the lookup by key.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto it = json.find("hf_token");
    if (it == json.end() || !it->is_string()) return std::nullopt;
    const std::string_view t = trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The first variable that applies settles the path; if that file is missing or blank, the later
// variables are not tried. A blank HF_HOME counts as unset.
std::optional<std::string> hub_cli_token() {
    fs::path file;
    const char* hf_home = std::getenv("HF_HOME");
    if (hf_home != nullptr && !trim(hf_home).empty()) {
        file = fs::path(hf_home) / "token";
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        file = fs::path(home) / ".cache" / "huggingface" / "token";
    } else if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr) {
        file = fs::path(profile) / ".cache" / "huggingface" / "token";
    } else {
        return std::nullopt;
    }
    const auto text = read_whole(file);
    if (!text) return std::nullopt;
    const std::string_view t = trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// lower_url must already be in lower case, since only the base is lowered here. Trailing slashes
// are reduced to exactly one, so the match ends at a path boundary: base "host//" becomes "host/",
// which matches "host/m" but not "hostile/m".
bool begins_with_base(const std::string& lower_url, std::string_view base) {
    std::string prefix = kit::text::ascii_lower(base);
    while (prefix.ends_with('/')) prefix.pop_back();
    // An empty base must match nothing; otherwise the prefix would become "/".
    if (prefix.empty()) return false;
    prefix.push_back('/');
    return lower_url.starts_with(prefix);
}

}  // namespace

std::optional<HubToken> find_hub_token(const std::optional<fs::path>& root) {
    if (auto t = env_token("HF_TOKEN")) return HubToken{std::move(*t), "env"};
    if (auto t = env_token("HUGGING_FACE_HUB_TOKEN")) return HubToken{std::move(*t), "env"};
    if (auto t = stored_auth_token(root)) return HubToken{std::move(*t), "tarnwick"};
    if (auto t = hub_cli_token()) return HubToken{std::move(*t), "hf_cli"};
    return std::nullopt;
}

bool is_hub_url(std::string_view url, const HubSettings& hub) {
    const std::string lower = kit::text::ascii_lower(url);
    return begins_with_base(lower, hub.base) || begins_with_base(lower, hub.short_base);
}

// The messages for 401, 403 and 404 name the hub's base without its trailing slashes, while the
// requested address travels in the error in normalised form. A status without its own case gives
// just the number, as in "HTTP 500".
StoreError hub_http_error(std::string_view url, long status, const HubSettings& hub) {
    std::string base = hub.base;
    while (base.ends_with('/')) base.pop_back();
    std::string message;
    switch (status) {
        case 401:
            message = fmt::format(
                "Hugging Face authentication required (HTTP 401). Sign in with `tarnwick login "
                "--token -` or set HF_TOKEN, then retry ({}).",
                base);
            break;
        case 403:
            message = fmt::format(
                "Access denied to gated Hugging Face model (HTTP 403). Accept the model license at "
                "{} and sign in with `tarnwick login --token -`.",
                base);
            break;
        case 404:
            message = fmt::format("Model or file not found on Hugging Face (HTTP 404) at {}.", base);
            break;
        case 429:
            message =
                "Hugging Face rate limit reached (HTTP 429). Sign in with `tarnwick login --token -` or wait a "
                "moment and retry.";
            break;
        default:
            message = fmt::format("HTTP {}", status);
            break;
    }
    return store_error::Request{normalize_source_uri(url), std::move(message)};
}

StoreError request_failed_error(std::string_view url) {
    return store_error::Request{normalize_source_uri(url), "request failed, check the connection and download grant"};
}

// Returns the total size when the header describes the part that was asked for. "bytes
// 100-199/1000" with start 100 and expected length 100 gives 1000. An expected total or length of
// 0 means unknown and skips that comparison.
std::optional<std::uint64_t> check_content_range(std::string_view value, std::uint64_t start,
                                                 std::uint64_t expected_total, std::uint64_t expected_length) {
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view range = value.substr(0, slash);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = detail::parse_header_number(range.substr(0, dash));
    const auto last = detail::parse_header_number(range.substr(dash + 1));
    const auto total = detail::parse_header_number(value.substr(slash + 1));
    // A total of "*", which HTTP allows for an unknown size, is no number and so is refused here.
    if (!first || !last || !total) return std::nullopt;
    // These bounds come before the length test: with last at least start and below total, last -
    // start + 1 can neither wrap below zero nor overflow.
    if (*last >= *total || *first != start || *last < *first) return std::nullopt;
    if (expected_total != 0 && expected_total != *total) return std::nullopt;
    // Both ends of the range are inclusive, hence the + 1.
    if (expected_length != 0 && expected_length != *last - start + 1) return std::nullopt;
    return *total;
}

}  // namespace tarnwick
