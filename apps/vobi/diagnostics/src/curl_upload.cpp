/*
 * Posts request bodies by running the curl program, so that callers need only a URL, header lines
 * and bytes. start_curl_upload writes the headers to a private file, spawns curl, feeds it the
 * body through a pipe and returns a CurlUpload that owns both the child and the file. The caller
 * then either calls finish for the HTTP status, or polls running and calls reap when the answer
 * does not matter. The header file has to exist until curl has ended, and each of these paths
 * deletes it only then.
 */
#include "vobi-diagnostics/curl_upload.hpp"

#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <kit-process/unique_fd.hpp>
#include <kit-text/text.hpp>

namespace vobi {

namespace fs = std::filesystem;

namespace {

#ifndef VOBI_TELEMETRY_ORIGIN
#error "VOBI_TELEMETRY_ORIGIN names the build's telemetry service"
#endif
constexpr std::string_view telemetry_origin = VOBI_TELEMETRY_ORIGIN;
// Checked at compile time, so a build with a plain HTTP origin fails instead of sending events in
// the clear.
static_assert(telemetry_origin.starts_with("https://"), "usage events go over HTTPS only");

// Where a private file may go: the user's runtime folder (0700, memory-backed
// on most systems), else the temporary folder.
fs::path private_base() {
    // Tried in order; a value that is unset, relative or not an existing folder is passed over.
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(name);
        struct stat st {};
        if (value != nullptr && *value == '/' && ::stat(value, &st) == 0 && S_ISDIR(st.st_mode)) return value;
    }
    return "/tmp";
}

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::string telemetry_events_endpoint() { return std::string(telemetry_origin) + std::string(events_path); }

TelemetryTransport make_events_transport() {
    return TelemetryTransport(telemetry_events_endpoint(), {"Content-Type: application/json"}, UploadMode::release);
}

// Test mode lets curl use plain HTTP, so the origin may be a local server without a certificate.
TelemetryTransport make_test_events_transport(std::string_view origin) {
    return TelemetryTransport(std::string(origin) + std::string(events_path), {"Content-Type: application/json"},
                              UploadMode::test);
}

std::optional<std::uint16_t> TelemetryTransport::operator()(std::string_view body) const {
    return post_with_curl(url_, headers_, body, mode_);
}

std::vector<std::string> curl_upload_arguments(std::string_view url, const std::optional<fs::path>& header_file,
                                               UploadMode mode) {
    // -q has to come first, or curl reads the user's own configuration file. The response body
    // goes to /dev/null, which leaves the status code from -w as the only output to parse. The
    // empty Expect header stops curl from waiting for a go-ahead before it sends a large body.
    std::vector<std::string> args = {
        "-q",
        "-sS",
        "--max-time",
        std::to_string(upload_time_limit_seconds),
        "--proto",
        mode == UploadMode::release ? "=https" : "=https,http",
        "-o",
        "/dev/null",
        "-w",
        "%{http_code}",
        "-X",
        "POST",
        "--data-binary",
        "@-",
        "-H",
        "Expect:",
    };
    // Passed as @file because other processes can see a program's arguments, and the crash headers
    // hold keys.
    if (header_file) {
        args.emplace_back("-H");
        args.push_back("@" + header_file->string());
    }
    args.emplace_back(url);
    return args;
}

// Gives 204 for "204" or "+204". curl prints 000 when no response came, which counts as none, as
// does 70000, which does not fit 16 bits.
std::optional<std::uint16_t> parse_http_status(std::string_view text) {
    std::string_view t = kit::text::trim_white_space(text);
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint16_t status = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), status);
    if (r.ec != std::errc{} || r.ptr != t.data() + t.size() || status == 0) return std::nullopt;
    return status;
}

// --- Private files -------------------------------------------------------------

std::expected<PrivateFile, std::string> PrivateFile::create(std::string_view name, std::string_view bytes) {
    // mkdtemp overwrites the X's in place, so it needs a writable string, and folder holds the
    // real name afterwards.
    std::string folder = (private_base() / "vobi-upload-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {  // made 0700
        return std::unexpected(fmt::format("vobi-diagnostics: cannot make a private folder: {}", os_text(errno)));
    }
    PrivateFile file;
    // Set before the file is opened: from here on each early return destroys file, which removes
    // the new folder too.
    file.path_ = fs::path(folder) / std::string(name);
    const kit::process::UniqueFd fd(::open(file.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return std::unexpected(
            fmt::format("vobi-diagnostics: cannot create {}: {}", file.path_.string(), os_text(errno)));
    }
    std::size_t done = 0;
    // write may take fewer bytes than offered, so done moves on by what was taken. A call
    // interrupted by a signal is repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return std::unexpected(
                fmt::format("vobi-diagnostics: cannot write {}: {}", file.path_.string(), os_text(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return file;
}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
    // Without this test a self-assignment would delete the file it is meant to keep. Emptying the
    // other path leaves one owner to delete the file.
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

PrivateFile::~PrivateFile() { remove(); }

void PrivateFile::remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
    // Goes after the file, since only an empty folder can be removed. Clearing the path then makes
    // a second call do nothing.
    fs::remove(path_.parent_path(), ignored);
    path_.clear();
}

// --- Uploads -------------------------------------------------------------------

std::expected<CurlUpload, std::string> start_curl_upload(std::string_view url, std::span<const std::string> headers,
                                                         std::string_view body, UploadMode mode) {
    std::optional<PrivateFile> header_file;
    if (!headers.empty()) {
        std::string lines;
        for (const std::string& h : headers) {
            // A line break would smuggle in a header of its own.
            if (h.find_first_of("\r\n") != std::string::npos) {
                // Refused before anything is created, so no file or process is left to clean up.
                return std::unexpected(std::string("vobi-diagnostics: a request header holds a line break"));
            }
            lines += h;
            lines += '\n';
        }
        auto made = PrivateFile::create("headers", lines);
        if (!made) return std::unexpected(std::move(made.error()));
        header_file = std::move(*made);
    }
    kit::process::Command command{
        .program = "curl",
        .args = curl_upload_arguments(url, header_file ? std::optional(header_file->path()) : std::nullopt, mode),
        .stdin_mode = kit::process::Stdio::pipe,
        .stdout_mode = kit::process::Stdio::pipe,
        .stderr_mode = kit::process::Stdio::null,
    };
    auto child = kit::process::spawn(command);
    if (!child) return std::unexpected(child.error().message);
    auto input = child->take_stdin();
    // The body goes through the pipe before this function returns, so the caller's bytes need not
    // outlive the call.
    auto written = input->write_all(body);
    input->close();  // curl sends once its input ends
    // A curl that did not get the whole body is killed and then waited for, so that it does not
    // stay behind as a zombie.
    if (!written) {
        (void)child->kill(SIGKILL);
        (void)child->wait();
        return std::unexpected(written.error().message);
    }
    return CurlUpload(std::move(*child), std::move(header_file));
}

// Blocks until curl ends. The output is read to its end before the wait, and the printed status
// alone decides the result; curl's exit code is not looked at.
std::optional<std::uint16_t> CurlUpload::finish() {
    auto output = child_.take_stdout();
    if (!output) return std::nullopt;
    auto printed = output->read_to_end();
    auto ended = child_.wait();
    headers_.reset();
    if (!printed || !ended) return std::nullopt;
    return parse_http_status(kit::text::lossy_utf8(*printed));
}

// Never blocks. A failed try_wait counts as ended, so a child that cannot be queried does not stay
// in a caller's list forever.
bool CurlUpload::running() {
    auto ended = child_.try_wait();
    if (ended && !*ended) return true;
    headers_.reset();
    return false;
}

// Leaves the output unread; the few digits curl prints fit in the pipe, so they cannot hold it up.
void CurlUpload::reap() {
    (void)child_.wait();
    headers_.reset();
}

std::optional<std::uint16_t> post_with_curl(std::string_view url, std::span<const std::string> headers,
                                            std::string_view body, UploadMode mode) {
    auto upload = start_curl_upload(url, headers, body, mode);
    if (!upload) return std::nullopt;
    return upload->finish();
}

}  // namespace vobi
