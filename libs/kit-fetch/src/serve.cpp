/*
 * Finds a local model server and sends it one chat completion. An address from the environment
 * wins; otherwise "serve.json" is read, its owner and permissions, form, process and address being
 * checked in turn, and a failed check ends the search with no server. The request function turns
 * messages and options into JSON and headers, runs a blocking curl transfer and picks the reply
 * text out of the answer, reporting failures as text. Both halves share the loopback test, which
 * decides whether a discovered address is accepted and whether the token is sent.
 */
#include "kit-fetch/serve.hpp"
#include <kit-process/unique_fd.hpp>

#include <kit-text/text.hpp>
#include <tarnwick-core/curl_handles.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>

namespace kit::fetch {

namespace {

// 10 MiB, or 10485760 bytes. Applied twice: by curl to a length the server announces, and by
// `on_body` to the bytes that actually arrive.
constexpr std::size_t max_reply_bytes = std::size_t{10} << 20;
// "serve.json" is a few hundred bytes; anything far larger is not one.
constexpr std::size_t max_discovery_bytes = std::size_t{1} << 20;
// Kept apart from the request's own limit, so an address where nothing answers fails quickly even
// when the reply may take minutes.
constexpr long connect_limit_ms = 400;
// Added to the limit told to the server: for 30000 ms curl gives up at 30500, which leaves the
// server time to report its own time-out.
constexpr long transfer_slack_ms = 500;

using tarnwick::CurlDeleter;
using tarnwick::CurlText;
using tarnwick::global_curl_init;
using tarnwick::SlistDeleter;
using tarnwick::UrlDeleter;

using Fd = kit::process::UniqueFd;

// The trimmed value of an environment variable, when it is set, valid UTF-8
// and not only white space.
std::optional<std::string> env_text(const char* name) {
    // The pointer belongs to the environment and the trimmed view points into it, so the result is
    // returned as a copy.
    const char* raw = std::getenv(name);
    if (!raw || !kit::text::valid_utf8(raw)) return std::nullopt;
    const std::string_view trimmed = kit::text::trim_white_space(raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string without_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

// The file's text, when it is a regular file of this user that neither the
// group nor others may write (a file anyone else can change could point us at
// a server of theirs).
std::optional<std::string> read_own_file(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from hanging on a FIFO without a writer, which would happen before the file type can be
    // checked.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    // The checks use the open descriptor, not the path, so the file examined is the one read even
    // if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Checked while reading rather than from the size in `st`, so a file that grows is caught
        // too. The text exceeds the limit by at most one buffer before it is refused.
        if (text.size() > max_discovery_bytes) return std::nullopt;
    }
    return text;
}

template <typename T>
std::optional<T> unsigned_of(const nlohmann::json& v) {
    // The parser stores non-negative integers as unsigned, so -1 and 1.0 fail here. The range test
    // refuses a port of 70000, which a bare cast to 16 bits would turn into 4464.
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(n);
}

// Fills one field from its JSON value; false when the value has the wrong type.
bool take_field(ServeDiscovery& d, std::size_t index, const nlohmann::json& v) {
    // `index` is the position in `field_names`, and also the position in the array form. A new or
    // moved field must be changed in both places.
    switch (index) {
        case 0:
        case 1:
        case 4: {
            if (!v.is_string()) return false;
            (index == 0 ? d.url : index == 1 ? d.bind : d.version) = v.get<std::string>();
            return true;
        }
        case 2: {
            const auto port = unsigned_of<std::uint16_t>(v);
            if (port) d.port = *port;
            return port.has_value();
        }
        case 3: {
            const auto pid = unsigned_of<std::uint32_t>(v);
            if (pid) d.pid = *pid;
            return pid.has_value();
        }
        case 5:
            if (!v.is_boolean()) return false;
            d.auth_required = v.get<bool>();
            return true;
        case 6:
            // An explicit null counts as absent and leaves the field empty; another value must be
            // an unsigned integer.
            if (v.is_null()) return true;
            d.started_at = unsigned_of<std::uint64_t>(v);
            return d.started_at.has_value();
        default:
            return false;
    }
}

constexpr std::string_view field_names[] = {"url", "bind", "port", "pid", "version", "auth_required", "started_at"};
// The first five names, "url" to "version", are required. The optional ones must therefore stay at
// the end, which is also what lets the array form leave them out.
constexpr std::size_t required_fields = 5;

// The host of an address as curl reads it (so that "user@host", percent
// escapes and numeric forms are read the same way the request would be).
std::optional<std::string> url_host(std::string_view url, std::string* scheme) {
    global_curl_init();
    const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    // With flags 0 curl does not guess a scheme, so an address without one gives no host.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* raw = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    // Takes ownership at once, so the host is freed even when reading the scheme fails below.
    const std::unique_ptr<char, CurlText> host(raw);
    if (scheme) {
        raw = nullptr;
        if (curl_url_get(handle.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
        const std::unique_ptr<char, CurlText> owned(raw);
        *scheme = owned.get();
    }
    return std::string(host.get());
}

bool host_is_loopback(std::string host) {
    // Lowers ASCII letters only, independent of the locale.
    std::transform(host.begin(), host.end(), host.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (host == "localhost" || host == "localhost.") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    // Curl returns an IPv6 host in brackets, which `inet_pton` does not accept. A zone such as
    // "%lo" is cut off for the same reason.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (const auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
        in6_addr v6{};
        if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// Filled by `on_body` during the transfer. The flag lets the caller tell an oversized reply from
// other write errors, since curl reports both alike.
struct Transfer {
    std::string body;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Tested before appending, so the body never grows beyond the limit. Returning a count other
    // than the one offered is what makes curl stop.
    if (t.body.size() + n > max_reply_bytes) {
        t.too_large = true;
        return 0;  // aborts the transfer
    }
    t.body.append(data, n);
    return n;
}

}  // namespace

std::optional<ServeDiscovery> read_serve_discovery(std::string_view text) {
    // Duplicate keys of the top object make the file invalid; the parser
    // would otherwise keep the last one silently.
    bool duplicate = false;
    // A stack with one set of keys per open object; size 1 means the outermost. For {"pid": 1,
    // "pid": 2} the second insert finds the key present and sets the flag, while repeats in nested
    // objects are ignored.
    std::vector<std::set<std::string>> keys;
    const nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event,
                                                        nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start)
            keys.emplace_back();
        else if (event == E::object_end)
            keys.pop_back();
        else if (event == E::key && keys.size() == 1 && !keys.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
        // Returning false would drop the value from the result; the callback only watches.
        return true;
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text, watch);  // strict: only white space may follow
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (duplicate) return std::nullopt;

    ServeDiscovery d;
    if (value.is_object()) {
        // Looks up the known names and so ignores unknown keys. A missing optional field keeps its
        // default.
        for (std::size_t i = 0; i < std::size(field_names); ++i) {
            const auto it = value.find(field_names[i]);
            if (it == value.end()) {
                if (i < required_fields) return std::nullopt;
                continue;
            }
            if (!take_field(d, i, *it)) return std::nullopt;
        }
        return d;
    }
    if (value.is_array()) {
        // Five to seven values are accepted. Unlike the object form, an extra element makes the
        // array invalid, since it has no name to be ignored by.
        if (value.size() < required_fields || value.size() > std::size(field_names)) return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i)
            if (!take_field(d, i, value[i])) return std::nullopt;
        return d;
    }
    return std::nullopt;
}

std::uint64_t serve_timeout_ms(std::optional<std::uint64_t> timeout_ms) {
    if (!timeout_ms) return 30000;
    // 10 becomes 50 and 600000 becomes 300000. A given 0 also becomes 50 and does not mean "no
    // limit", as it would for curl.
    return std::clamp<std::uint64_t>(*timeout_ms, 50, 300000);
}

bool serve_url_is_loopback(std::string_view url) {
    std::string scheme;
    const auto host = url_host(url, &scheme);
    // The host test must come first in the expression, because `host` may be empty; then `scheme`
    // is not meaningful either.
    return host && (scheme == "http" || scheme == "https") && host_is_loopback(*host);
}

std::optional<ModelServer> find_model_server(const std::filesystem::path& store_root, std::string_view app_id) {
    // The token comes from the environment in both cases; the discovery file has no field for one.
    const auto token = env_text("TARNWICK_AUTH_TOKEN");
    // An address the user set is used as it is, whatever its host.
    if (const auto url = env_text("TARNWICK_SERVE_URL"))
        return ModelServer{without_trailing_slashes(*url), std::string(app_id), token};

    const auto text = read_own_file(store_root / "serve.json");
    if (!text) return std::nullopt;
    const auto discovery = read_serve_discovery(*text);
    if (!discovery) return std::nullopt;
    // The server must be running and ours: a process of another user (EPERM)
    // is not. A pid beyond pid_t would turn into a process group for kill.
    if (discovery->pid == 0 || discovery->pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    // Signal 0 delivers nothing and just reports whether the process exists and may be signalled.
    // This catches a file left behind by a server that has ended.
    if (::kill(static_cast<pid_t>(discovery->pid), 0) != 0) return std::nullopt;
    const auto url = without_trailing_slashes(kit::text::trim_white_space(discovery->url));
    // Trimming may leave nothing, for example from "/". The loopback test runs on the same cleaned
    // text that becomes the base URL.
    if (url.empty() || !serve_url_is_loopback(url)) return std::nullopt;
    return ModelServer{url, std::string(app_id), token};
}

std::expected<std::string, std::string> serve_chat_request(const ModelServer& server, std::string_view model,
                                                           const std::vector<kit::llm::ChatMessage>& messages,
                                                           const ServeOptions& options) {
    // One clamped value serves both the header for the server and curl's own time limit, so the
    // two cannot drift apart.
    const std::uint64_t limit_ms = serve_timeout_ms(options.timeout_ms);

    nlohmann::ordered_json body;
    body["model"] = std::string(model);
    body["messages"] = nlohmann::ordered_json::array();
    for (const auto& m : messages) body["messages"].push_back({{"role", m.role}, {"content", m.content}});
    // The reply is parsed as a single JSON document below, which a streamed answer would not be.
    body["stream"] = false;
    if (options.temperature) {
        // JSON has no NaN or infinity, so such a temperature is sent as null; one that is not set
        // leaves the key out.
        if (std::isfinite(*options.temperature))
            body["temperature"] = *options.temperature;
        else
            body["temperature"] = nullptr;
    }
    if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
    if (options.grammar && !options.grammar->empty()) body["grammar"] = *options.grammar;
    if (options.cache_prompt) body["cache_prompt"] = *options.cache_prompt;
    if (options.enable_thinking) body["chat_template_kwargs"] = {{"enable_thinking", *options.enable_thinking}};
    std::string payload;
    // `dump` throws when a string is not valid UTF-8, which may come from a message, the model
    // name or the grammar.
    try {
        payload = body.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("serialize failed: {}", e.what()));
    }

    // Tested again here, because `server` is supplied by the caller and its address may be any
    // host. The result governs both the token and the proxy setting.
    const bool loopback = serve_url_is_loopback(server.base_url);
    std::vector<std::string> headers = {
        fmt::format("X-Tarnwick-App: {}", server.app_id),
        fmt::format("X-Tarnwick-Pid: {}", ::getpid()),
        fmt::format("X-Tarnwick-Timeout-Ms: {}", limit_ms),
    };
    // The token never leaves the machine, even to an address the user set.
    if (server.token && loopback) headers.push_back(fmt::format("Authorization: Bearer {}", *server.token));
    if (options.auto_pull) headers.emplace_back("X-Tarnwick-Auto-Pull: true");
    // Zero is treated like no value, and no header is sent.
    if (options.context_size && *options.context_size != 0)
        headers.push_back(fmt::format("X-Tarnwick-Ctx-Size: {}", *options.context_size));
    // Sent as a header as well as in the body; both come from the same option.
    if (options.cache_prompt)
        headers.push_back(fmt::format("X-Tarnwick-Cache-Prompt: {}", *options.cache_prompt ? "true" : "false"));
    headers.emplace_back("Content-Type: application/json");
    // No "Expect: 100-continue" wait on a large body.
    headers.emplace_back("Expect:");

    global_curl_init();
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("tarnwick serve unreachable: cannot start the HTTP client"));
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& h : headers) {
        // On failure curl returns null and leaves the existing list alone, so `list` still owns
        // and frees it.
        curl_slist* next = curl_slist_append(list.get(), h.c_str());
        if (!next) return std::unexpected(std::string("tarnwick serve unreachable: out of memory"));
        // Appending to a non-empty list returns the same head. Without the release, `reset` would
        // free the very list it has just taken over.
        static_cast<void>(list.release());
        list.reset(next);
    }

    const std::string url = server.base_url + "/v1/chat/completions";
    // Like `payload`, `list` and `error`, this must outlive the transfer: curl keeps pointers to
    // them and makes no copy.
    Transfer transfer;
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The loopback decision holds for this address alone, so a redirect is not followed. A 3xx
    // answer ends up as an HTTP error below.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for time-outs, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_ms) + transfer_slack_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms);
    // A proxy would carry a loopback request (and its token) off the machine.
    if (loopback) curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    // The explicit size keeps curl from measuring the body with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_reply_bytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

    const CURLcode rc = curl_easy_perform(h);
    // Stays 0 when no response line arrived, which separates an unreachable server from a broken
    // reply below.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        // Curl does not fill the buffer for each error, so the generic text for the code is the
        // fallback.
        const std::string detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
        // Must come before the general cases: when `on_body` stops the transfer, curl's own
        // message speaks only of a failed write.
        if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return std::unexpected(
                fmt::format("tarnwick serve read failed: reply larger than {} bytes", max_reply_bytes));
        // Once an answer has begun, what fails is the reading of its body.
        if (status != 0) return std::unexpected(fmt::format("tarnwick serve read failed: {}", detail));
        return std::unexpected(fmt::format("tarnwick serve unreachable: {}", detail));
    }
    // The body goes into the message, since it may hold the server's explanation; its size is
    // bounded by the reply limit.
    if (status < 200 || status > 299)
        return std::unexpected(fmt::format("tarnwick serve HTTP {}: {}", status, transfer.body));

    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(transfer.body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("invalid JSON: {}", e.what()));
    }
    static const nlohmann::json::json_pointer content_at("/choices/0/message/content");
    try {
        // `at` throws when a key or the first choice is missing. That case, and content that is
        // not a string, such as null, both fall through to the one message at the end.
        const auto& content = reply.at(content_at);
        if (content.is_string()) return content.get<std::string>();
    } catch (const nlohmann::json::exception&) {
    }
    return std::unexpected(std::string("missing choices[0].message.content"));
}

}  // namespace kit::fetch
