#pragma once
// Uploads through the system's curl: one process per request, the body on its
// standard input, the HTTP status read from its standard output.
//
//   TelemetryTransport        posts usage batches to the events endpoint
//   curl_upload_arguments     the argument list of one upload
//   start_curl_upload         a running upload (crash envelopes keep these)
//   post_with_curl            an upload waited for: the status or none
//   parse_http_status         curl's "%{http_code}" output
//
// Nothing secret ever stands in curl's argument list, which every local user
// can read in the process list: the caller's headers go through a file only
// this user can read, removed when the upload is over, and the body through
// the pipe, never through the command line or the disk. Outside test mode
// only HTTPS is allowed and the endpoint is the one the build names; a test
// transport may post plain HTTP to an address of its choosing (a loopback
// server).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kit-process/process.hpp>

namespace vobi {

// What curl may speak: `release` only HTTPS, `test` HTTPS and HTTP.
enum class UploadMode : std::uint8_t { release, test };

// The whole request may take this long: batches are small, and a stalled
// server must not hold the diagnostics thread, or quitting, for longer.
inline constexpr int upload_time_limit_seconds = 15;

// The events endpoint of the build: its origin (a build setting, always
// https) followed by "/api/events".
std::string telemetry_events_endpoint();

// The part of a path every events endpoint ends with.
inline constexpr std::string_view events_path = "/api/events";

// A shareable call object: immutable once made, so the program and its
// diagnostics thread may use the same one at once.
class TelemetryTransport {
public:
    // Posts the body; the HTTP status (1 to 65535) or none when no answer
    // came. May be called again and again.
    std::optional<std::uint16_t> operator()(std::string_view body) const;

    const std::string& url() const { return url_; }
    const std::vector<std::string>& headers() const { return headers_; }
    UploadMode mode() const { return mode_; }

private:
    friend TelemetryTransport make_events_transport();
    friend TelemetryTransport make_test_events_transport(std::string_view origin);
    TelemetryTransport(std::string url, std::vector<std::string> headers, UploadMode mode)
        : url_(std::move(url)), headers_(std::move(headers)), mode_(mode) {}

    std::string url_;
    std::vector<std::string> headers_;
    UploadMode mode_;
};

// The build's endpoint over HTTPS, with "Content-Type: application/json".
TelemetryTransport make_events_transport();
// Test mode only: `origin` ("http://127.0.0.1:<port>") + "/api/events", and
// plain HTTP allowed.
TelemetryTransport make_test_events_transport(std::string_view origin);

// "-q" (first: no curl configuration file), "-sS", "--max-time" "15",
// "--proto" "=https" ("=https,http" in test mode), "-o" "/dev/null", "-w"
// "%{http_code}", "-X" "POST", "--data-binary" "@-", "-H" "Expect:", then
// "-H" "@<file>" when the caller has headers, then the URL.
std::vector<std::string> curl_upload_arguments(std::string_view url,
                                               const std::optional<std::filesystem::path>& header_file,
                                               UploadMode mode);

// None for anything but 1 to 65535 written in digits (an optional "+", white
// space around): curl prints "000" when no answer came.
std::optional<std::uint16_t> parse_http_status(std::string_view text);

// A file only this user can read, in a folder of its own; both removed when
// it goes away.
class PrivateFile {
public:
    static std::expected<PrivateFile, std::string> create(std::string_view name, std::string_view bytes);
    PrivateFile(PrivateFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateFile& operator=(PrivateFile&& other) noexcept;
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    ~PrivateFile();
    const std::filesystem::path& path() const { return path_; }

private:
    PrivateFile() = default;
    void remove();
    std::filesystem::path path_;  // empty once moved from
};

// A curl process that was handed its body and is sending it.
class CurlUpload {
public:
    pid_t pid() const { return child_.pid(); }
    // Waits for curl, reading what it prints: the status or none.
    std::optional<std::uint16_t> finish();
    // Without waiting: false once curl has ended (reaping it) or its state
    // cannot be read.
    bool running();
    // Waits for curl to end, its answer unread.
    void reap();

private:
    friend std::expected<CurlUpload, std::string> start_curl_upload(std::string_view, std::span<const std::string>,
                                                                    std::string_view, UploadMode);
    CurlUpload(kit::process::Child child, std::optional<PrivateFile> headers)
        : child_(std::move(child)), headers_(std::move(headers)) {}
    kit::process::Child child_;
    std::optional<PrivateFile> headers_;  // lives until curl is reaped
};

// Starts curl and writes the whole body to it. Errors: curl cannot start, a
// header holds a line break, the header file cannot be made, the body cannot
// be written (curl is then killed and reaped).
std::expected<CurlUpload, std::string> start_curl_upload(std::string_view url, std::span<const std::string> headers,
                                                         std::string_view body, UploadMode mode);

// `start_curl_upload` and `finish`; every error gives none. curl's exit
// status is not looked at: a server's answer is the status it printed.
std::optional<std::uint16_t> post_with_curl(std::string_view url, std::span<const std::string> headers,
                                            std::string_view body, UploadMode mode);

}  // namespace vobi
