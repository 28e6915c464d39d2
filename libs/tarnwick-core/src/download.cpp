/*
 * Downloads the files of a manifest one after another into a staging folder and hands each
 * finished file to the blob store. One curl handle serves the whole run. For each file, one_file
 * looks for a usable blob, then tries the addresses in order through one_attempt, which resumes a
 * partial staging file and hashes the result. Below it, fetch runs one Exchange per redirect hop,
 * and curl calls back into that object, whose phase decides whether body bytes are written,
 * dropped or refused. After a transfer the Exchange's error must be read before curl's own result
 * code.
 */
#include "tarnwick-core/download.hpp"
#include <kit-text/text.hpp>

#include "tarnwick-core/blobs.hpp"
#include "tarnwick-core/checks.hpp"
#include "tarnwick-core/curl_handles.hpp"
#include "tarnwick-core/locks.hpp"

#include "http_numbers.hpp"

#include <kit-text/numbers.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarnwick {

namespace {

constexpr std::size_t transfer_buffer = 256 * 1024;
// Shortest time between two progress reports of a transfer; the final report ignores it.
constexpr auto progress_interval = std::chrono::milliseconds(80);

using Clock = std::chrono::steady_clock;

// Accepts tab and the range from space to tilde. Header values with other bytes are not parsed at
// all.
bool visible_ascii(std::string_view value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
    }
    return true;
}

std::optional<std::uint64_t> content_length_value(const std::optional<std::string>& header) {
    if (!header || !visible_ascii(*header)) return std::nullopt;
    return detail::parse_header_number(trim(*header));
}

// A missing file and an empty one both give 0, which for the caller means starting from the first
// byte.
std::uint64_t file_size_or_zero(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// The file may still exist afterwards, so callers must not count on its removal: one_attempt reads
// the size again, or asks for a full answer that truncates the file.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Manifest digests may use upper-case hex digits.
bool digests_equal(std::string_view a, std::string_view b) { return kit::text::ascii_iequal(a, b); }

std::uint64_t round_saturating(double value) { return kit::text::saturating_u64(std::round(value)); }

// What the caller knows about the file and the model while one file downloads.
struct FileContext {
    // The references borrow from the running download_model_files call, so a context must not
    // outlive it.
    const fs::path& root;
    const ModelSpec& spec;
    const ModelFileSpec& file;
    const std::string& uid;
    const std::shared_ptr<std::atomic<bool>>& cancel;
    const FetchObserver& observer;
    const DownloadSettings& settings;
    CURL* curl;
    // Empty until one_file has found no usable blob.
    fs::path staging;
    std::size_t index = 0;
    std::uint64_t model_done = 0;   // bytes of earlier files
    std::uint64_t model_total = 0;  // sum of the manifest's sizes

    // A null flag means the download cannot be cancelled.
    bool cancelled() const { return cancel && cancel->load(); }
};

struct Response {
    long status = 0;
    std::optional<std::string> content_length, content_range, location;
};

// Headers lasts until the first body byte, or until fetch handles an answer without a body.
// Discard marks a redirect or a refused range, whose body is dropped without an error. Failed goes
// with a filled error field.
enum class Phase { Headers, Writing, Discard, Failed };

// One HTTP exchange: the headers of its (only) response, and the body
// streamed into the staging file once the status allows it.
struct Exchange {
    FileContext& ctx;
    std::string url;           // the attempt's address, for errors
    std::uint64_t offset = 0;  // the Range start sent, 0 for none
    bool sent_range = false;
    // A 206 is read as a part from `offset` (for offset 0 with or without a
    // Range sent, so a server that always answers 206 with the whole file
    // serves); the request after a refused range takes a 200 only.
    bool partial_allowed = true;
    Response response;
    Phase phase = Phase::Headers;
    std::optional<StoreError> error;
    // Open only while writing; -1 otherwise, which makes close_file harmless to repeat.
    int fd = -1;
    // Full size of the file, not of this response; 0 means unknown and turns the length checks
    // off.
    std::uint64_t expected = 0;
    // Counts the bytes already in the staging file when the transfer resumes.
    std::uint64_t file_bytes = 0;
    bool resumed = false;
    // Progress.
    TransferEstimator estimator;
    Clock::time_point sample_time{};
    TransferEstimate estimate;

    Exchange(FileContext& context, std::string address, std::uint64_t start, bool partial)
        : ctx(context), url(std::move(address)), offset(start), sent_range(start > 0), partial_allowed(partial) {}
    // The object owns a descriptor and curl holds its address during a transfer, so it must not be
    // copied.
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() { close_file(); }

    void close_file() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Records the cause and closes the file. Inside a curl callback the caller must then return 0
    // to stop the transfer.
    void fail(StoreError e) {
        close_file();
        error = std::move(e);
        phase = Phase::Failed;
    }

    void report(bool finished) {
        const auto now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - sample_time).count();
        const std::uint64_t done = ctx.model_done + file_bytes;
        // Manifest sizes may be 0, so the total is raised to cover this file: with 100 bytes done,
        // 50 expected and a manifest sum of 120, it becomes 150.
        const std::uint64_t total = std::max(ctx.model_total, ctx.model_done + expected);
        if (!finished && now - sample_time < progress_interval) return;
        estimate = transfer_estimate(estimator, done, total, seconds);
        sample_time = now;
        if (!ctx.observer) return;
        FetchProgress p;
        p.model_uid = ctx.uid;
        p.rel_path = ctx.file.rel_path;
        p.file_index = ctx.index;
        p.file_count = ctx.spec.files.size();
        p.file_done = file_bytes;
        p.file_total = expected;
        p.model_done = done;
        p.model_total = total;
        p.rate_bps = estimate.rate;
        p.seconds_left = estimate.seconds_left;
        p.resumed = resumed;
        ctx.observer(p);
    }

    bool open_staging(bool append) {
        // Append keeps the part already there for a resume; otherwise truncation drops what an
        // earlier attempt left.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        fd = ::open(ctx.staging.c_str(), flags, 0666);
        if (fd < 0) {
            fail(io_error(errno, fmt::format("cannot open {}", ctx.staging.string())));
            return false;
        }
        return true;
    }

    void start_transfer(std::uint64_t start_bytes) {
        phase = Phase::Writing;
        file_bytes = start_bytes;
        estimator = TransferEstimator{};
        // Resumed bytes must not count as speed: after a resume at 600, a first sample at 700
        // measures 100 bytes.
        estimator.sample_bytes = ctx.model_done + file_bytes;
        sample_time = Clock::now();
    }

    StoreError status_error() const {
        // Tests the attempt's first address, so an error after a redirect is still reported
        // against the address from the manifest.
        if (is_hub_url(url, ctx.settings.hub)) return hub_http_error(url, response.status, ctx.settings.hub);
        return store_error::Request{normalize_source_uri(url), fmt::format("HTTP {}", response.status)};
    }

    // The status decides what happens to the body, before a byte is written.
    void begin_body() {
        const long status = response.status;
        // A 304 or a redirect without Location gives nothing to follow and ends as a status error
        // below.
        if (status >= 300 && status < 400 && status != 304 && response.location) {
            phase = Phase::Discard;
            return;
        }
        if (status == 200) {
            // The manifest's size wins over the Content-Length header; with neither, the size
            // stays unknown.
            expected = ctx.file.bytes != 0 ? ctx.file.bytes : content_length_value(response.content_length).value_or(0);
            // A 200 carries the whole file even when a range was asked for, so the old part is
            // truncated.
            if (!open_staging(false)) return;
            start_transfer(0);
            return;
        }
        if (status == 206 && partial_allowed) {
            const std::uint64_t length = content_length_value(response.content_length).value_or(0);
            std::optional<std::uint64_t> total;
            if (response.content_range && visible_ascii(*response.content_range)) {
                // The range must be checked before the file is opened for appending, or bytes
                // could land at the wrong position.
                total = check_content_range(trim(*response.content_range), offset, ctx.file.bytes, length);
            }
            if (!total) {
                fail(store_error::Request{normalize_source_uri(url), "invalid Content-Range for resume"});
                return;
            }
            expected = *total;
            // The offset was taken from the staging file's size, so appending continues exactly
            // where the range starts.
            if (!open_staging(true)) return;
            resumed = true;
            start_transfer(offset);
            return;
        }
        // Left for one_attempt, which deletes the staging file and asks again without a range.
        if (status == 416 && sent_range) {
            phase = Phase::Discard;
            return;
        }
        fail(status_error());
    }

    // Any return value other than the block's size makes curl abort the transfer, so failures
    // return 0.
    std::size_t on_body(const char* data, std::size_t size) {
        // The first body block shows that the headers are complete and the status is final.
        if (phase == Phase::Headers) {
            long code = 0;
            curl_easy_getinfo(ctx.curl, CURLINFO_RESPONSE_CODE, &code);
            response.status = code;
            begin_body();
        }
        if (phase == Phase::Discard) return size;
        if (phase != Phase::Writing) return 0;
        if (ctx.cancelled()) {
            fail(store_error::Cancelled{});
            return 0;
        }
        // Counted before writing, so a block that passes the expected size is never written. With
        // 900 of 1000 bytes done, a block of 200 gives 1100 and fails.
        file_bytes += size;
        if (expected != 0 && file_bytes > expected) {
            close_file();
            // The next address uses the same staging file and would otherwise resume from this
            // wrong content.
            remove_quietly(ctx.staging);
            fail(store_error::SizeMismatch{ctx.staging.string(), file_bytes, expected});
            return 0;
        }
        std::size_t written = 0;
        // write may take only part of the block or be interrupted by a signal, so it repeats until
        // every byte is stored.
        while (written < size) {
            const ssize_t n = ::write(fd, data + written, size - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                fail(io_error(errno, fmt::format("cannot write {}", ctx.staging.string())));
                return 0;
            }
            if (n == 0) {
                fail(io_error(0, "failed to write whole buffer"));
                return 0;
            }
            written += static_cast<std::size_t>(n);
        }
        report(false);
        return size;
    }

    // curl passes one header line per call. The blank line that ends the headers has no colon and
    // is ignored.
    void on_header(std::string_view line) {
        while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {  // a new response: only the last one counts
            response = Response{};
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                long code = 0;
                // In "HTTP/1.1 200 OK" the three characters after the first space are the status.
                // If they are no number it stays 0, and curl's own value replaces it before the
                // status is used.
                const std::string_view rest = line.substr(space + 1, 3);
                std::from_chars(rest.data(), rest.data() + rest.size(), code);
                response.status = code;
            }
            return;
        }
        // Splitting at the first colon keeps later ones in the value, as a Location address needs.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string name = kit::text::ascii_lower(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (name == "content-length")
            response.content_length = std::move(value);
        else if (name == "content-range")
            response.content_range = std::move(value);
        else if (name == "location")
            response.location = std::move(value);
    }
};

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<Exchange*>(user)->on_body(data, size * count);
}

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Exchange*>(user)->on_header(std::string_view(data, size * count));
    return size * count;
}

// A nonzero result aborts the transfer. curl also calls this while no data arrives, so a stalled
// connection can still be cancelled.
int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const FileContext*>(user)->cancelled() ? 1 : 0;
}

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Setting an address on a handle that already holds one resolves it against the old one: path
    // /a/b with location c gives /a/c.
    if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
    // curl allocated the text, so it is copied and then released with curl_free.
    std::string out(text);
    curl_free(text);
    return out;
}

// Sends GET requests for `u` (following redirects one hop at a time, so that
// the token goes only to hub addresses) and streams the body of the final
// answer. 416 to a range request restarts once without a range.
StoreResult<void> fetch(FileContext& ctx, const std::string& u, std::uint64_t offset, bool partial_allowed,
                        Exchange*& out, std::unique_ptr<Exchange>& holder) {
    std::string current = u;
    for (long hop = 0;; ++hop) {
        // Each hop replaces the previous Exchange, so a pointer handed out earlier is invalid from
        // here on.
        holder = std::make_unique<Exchange>(ctx, u, offset, partial_allowed);
        Exchange& ex = *holder;
        out = &ex;
        std::unique_ptr<curl_slist, SlistDeleter> headers;
        auto append = [&headers](const std::string& line) {
            // Appending to a non-empty list returns the same head pointer. The owner must
            // therefore release it before the reset, which would otherwise free the list still in
            // use. On failure the old list stays.
            curl_slist* next = curl_slist_append(headers.get(), line.c_str());
            if (next != nullptr) {
                (void)headers.release();
                headers.reset(next);
            }
        };
        if (is_hub_url(current, ctx.settings.hub)) {
            if (auto token = find_hub_token(ctx.root)) append("Authorization: Bearer " + token->token);
        }
        // An open-ended range: with 600 bytes present it asks for bytes=600-.
        if (offset > 0) append(fmt::format("Range: bytes={}-", offset));
        curl_easy_setopt(ctx.curl, CURLOPT_URL, current.c_str());
        curl_easy_setopt(ctx.curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(ctx.curl, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(ctx.curl, CURLOPT_HEADERDATA, &ex);
        const CURLcode rc = curl_easy_perform(ctx.curl);
        // curl does not copy the list, so the shared handle must drop its pointer before the list
        // is freed.
        curl_easy_setopt(ctx.curl, CURLOPT_HTTPHEADER, nullptr);
        // Comes before the curl code, because a failure in a callback shows up there only as a
        // general write error.
        if (ex.error) return std::unexpected(*ex.error);
        if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(store_error::Cancelled{});
        if (rc != CURLE_OK) {
            // The partial file stays in place, so the next attempt can resume from it.
            if (ex.phase == Phase::Writing) {
                ex.close_file();
                return std::unexpected(io_error(0, fmt::format("download from {} interrupted: {}",
                                                               normalize_source_uri(u), curl_easy_strerror(rc))));
            }
            return std::unexpected(request_failed_error(u));
        }
        // Without a body the write callback never ran, so the status is handled here. This also
        // creates the staging file for an empty 200 answer.
        if (ex.phase == Phase::Headers) {
            long code = 0;
            curl_easy_getinfo(ctx.curl, CURLINFO_RESPONSE_CODE, &code);
            ex.response.status = code;
            ex.begin_body();
            if (ex.error) return std::unexpected(*ex.error);
        }
        if (ex.phase == Phase::Discard && ex.response.status >= 300 && ex.response.status < 400) {
            // With a limit of 2, the redirects at hops 0 and 1 are followed and one at hop 2
            // fails, since 3 exceeds 2.
            if (hop + 1 > ctx.settings.max_redirects) return std::unexpected(request_failed_error(u));
            // Location is set here, because a 3xx answer reaches Discard only when it has one.
            auto next = resolve_location(current, *ex.response.location);
            if (!next) return std::unexpected(request_failed_error(u));
            const std::string scheme = kit::text::ascii_lower(next->substr(0, next->find(':')));
            if (scheme != "https" && scheme != "http") return std::unexpected(request_failed_error(u));
            current = std::move(*next);
            continue;
        }
        // Success also covers a refused range, so the caller must still look at the phase.
        return {};
    }
}

StoreResult<FileDigest> one_attempt(FileContext& ctx, const std::string& u) {
    if (ctx.cancelled()) return std::unexpected(store_error::Cancelled{});
    const std::uint64_t existing = file_size_or_zero(ctx.staging);
    // A staging file that already has the manifest's size needs no request. Its digest decides
    // when the manifest has one; otherwise the size is enough.
    if (ctx.file.bytes != 0 && existing == ctx.file.bytes) {
        auto hashed = hash_file_sha256(ctx.staging);
        if (!hashed) return std::unexpected(hashed.error());
        if (ctx.cancelled()) return std::unexpected(store_error::Cancelled{});
        if (!ctx.file.sha256 || digests_equal(hashed->sha256, *ctx.file.sha256)) return *hashed;
        remove_quietly(ctx.staging);
    }
    // Read again because the file may just have been deleted.
    const std::uint64_t offset = file_size_or_zero(ctx.staging);

    Exchange* ex = nullptr;
    std::unique_ptr<Exchange> holder;
    if (auto ok = fetch(ctx, u, offset, true, ex, holder); !ok) return std::unexpected(ok.error());
    if (ex->phase == Phase::Discard && ex->response.status == 416) {
        remove_quietly(ctx.staging);
        // Partial answers are no longer accepted, so only a full 200 can fill the file.
        if (auto ok = fetch(ctx, u, 0, false, ex, holder); !ok) return std::unexpected(ok.error());
        if (ex->phase == Phase::Discard) return std::unexpected(ex->status_error());
    }
    if (ex->phase != Phase::Writing) return std::unexpected(ex->status_error());

    ex->close_file();
    ex->report(true);
    // A short file is kept, and the next address continues from its end.
    if (ex->expected != 0 && ex->file_bytes != ex->expected) {
        return std::unexpected(store_error::SizeMismatch{ctx.staging.string(), ex->file_bytes, ex->expected});
    }
    if (ctx.cancelled()) return std::unexpected(store_error::Cancelled{});
    auto hashed = hash_file_sha256(ctx.staging);
    if (!hashed) return std::unexpected(hashed.error());
    if (ctx.file.sha256 && !digests_equal(hashed->sha256, *ctx.file.sha256)) {
        // Resuming cannot repair wrong content, so the next attempt has to start from nothing.
        remove_quietly(ctx.staging);
        return std::unexpected(
            store_error::HashMismatch{ctx.file.rel_path, hashed->sha256, kit::text::ascii_lower(*ctx.file.sha256)});
    }
    return *hashed;
}

StoreResult<ModelFileRecord> one_file(FileContext& ctx) {
    if (ctx.cancelled()) return std::unexpected(store_error::Cancelled{});
    const auto urls = file_download_urls(ctx.spec, ctx.file);
    if (urls.empty()) return std::unexpected(invalid(fmt::format("no download URL for file '{}'", ctx.file.rel_path)));

    if (ctx.file.sha256) {
        const std::string digest = kit::text::ascii_lower(*ctx.file.sha256);
        const fs::path blob = blob_path(ctx.root, digest);
        struct stat st {};
        // lstat keeps a symbolic link from passing as a blob. A manifest size of 0 matches any
        // size.
        if (::lstat(blob.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            (ctx.file.bytes == 0 || static_cast<std::uint64_t>(st.st_size) == ctx.file.bytes)) {
            auto hashed = hash_file_sha256(blob);
            // The blob is hashed again, so damaged content leads to a new download instead of
            // being reused.
            if (hashed && digests_equal(hashed->sha256, digest)) {
                if (ctx.observer) {
                    FetchProgress p;
                    p.model_uid = ctx.uid;
                    p.rel_path = ctx.file.rel_path;
                    p.file_index = ctx.index;
                    p.file_count = ctx.spec.files.size();
                    p.file_done = p.file_total = hashed->bytes;
                    p.model_done = ctx.model_done + hashed->bytes;
                    p.model_total = std::max(ctx.model_total, p.model_done);
                    p.already_present = true;
                    ctx.observer(p);
                }
                // Nothing was fetched, so the first address in the list is recorded as the source.
                return ModelFileRecord{ctx.file.rel_path, digest, static_cast<std::int64_t>(hashed->bytes),
                                       urls.front()};
            }
        }
    }

    // The name depends on model and path, not on the address, so mirrors and later runs all resume
    // the same part file.
    ctx.staging = ctx.root / staging_folder_name / model_key(ctx.uid) / (model_key(ctx.file.rel_path) + ".part");
    std::optional<StoreError> last;
    for (const auto& u : urls) {
        auto attempt = one_attempt(ctx, u);
        if (attempt) {
            // A failure to store the blob ends the file at once, as another address would not
            // help.
            auto blob = put_blob(ctx.root, ctx.staging, attempt->sha256, attempt->bytes, BlobSource::move);
            if (!blob) return std::unexpected(blob.error());
            return ModelFileRecord{ctx.file.rel_path, attempt->sha256, static_cast<std::int64_t>(attempt->bytes), u};
        }
        // Cancelling stops here; other errors move on to the next address, and the last one is
        // returned if all fail.
        if (attempt.error().kind() == StoreErrorKind::Cancelled) return std::unexpected(attempt.error());
        last = attempt.error();
    }
    if (last) return std::unexpected(*last);
    return std::unexpected(invalid("no mirrors succeeded"));
}

}  // namespace

// Smooths the speed over successive samples and derives the time left. The state carries the
// average and the byte count of the last sample, so one state serves one transfer.
TransferEstimate transfer_estimate(TransferEstimator& state, std::uint64_t done, std::uint64_t total, double seconds) {
    // Very short intervals give erratic rates, and a falling byte count would wrap the unsigned
    // subtraction.
    if (seconds >= 0.05 && done >= state.sample_bytes) {
        const double rate = static_cast<double>(done - state.sample_bytes) / seconds;
        if (rate > 0) {
            // The first sample sets the rate; later ones are blended in. With a weight of 0.25,
            // 100 followed by 200 gives 125.
            state.rate = state.rate ? *state.rate * (1.0 - state.weight) + rate * state.weight : rate;
            state.sample_bytes = done;
        }
    }
    TransferEstimate out;
    // Below one byte per second neither value is given, which also avoids dividing by almost
    // nothing.
    if (state.rate && *state.rate >= 1.0) {
        out.rate = round_saturating(*state.rate);
        // Rounded to tenths: 1000 bytes left at 300 per second are 3.33 seconds, times ten 33, so
        // 3.3.
        out.seconds_left =
            done >= total
                ? 0.0
                : static_cast<double>(round_saturating(static_cast<double>(total - done) / *state.rate * 10.0)) / 10.0;
    }
    return out;
}

// Returns the records in manifest order. The first file that fails ends the run and leaves the
// staging folder behind for a later resume.
StoreResult<std::vector<ModelFileRecord>> download_model_files(const fs::path& root, const ModelSpec& spec,
                                                               const std::shared_ptr<std::atomic<bool>>& cancel,
                                                               const FetchObserver& observer,
                                                               const DownloadSettings& settings) {
    if (auto ok = check_manifest(spec); !ok) return std::unexpected(ok.error());
    const std::string uid = model_source_uri(spec);
    const fs::path staging_folder = root / staging_folder_name / model_key(uid);
    std::uint64_t model_total = 0;
    // Cannot overflow, since check_manifest has bounded the same sum.
    for (const auto& file : spec.files) model_total += file.bytes;
    std::error_code ec;
    fs::create_directories(staging_folder, ec);
    if (ec) return std::unexpected(io_error(ec, fmt::format("cannot create {}", staging_folder.string())));

    global_curl_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(io_error(0, "cannot start the HTTP client"));
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_s);
    // Under one byte per second for the read timeout aborts a transfer; its total duration has no
    // limit.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, settings.read_timeout_s);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by hand, see fetch()
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tarnwick/0.1");
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(transfer_buffer));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
    // curl calls the progress callback only when this is off, and cancelling a stalled transfer
    // depends on it.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_callback);
    if (settings.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str());

    std::vector<ModelFileRecord> records;
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < spec.files.size(); ++i) {
        FileContext ctx{root, spec, spec.files[i], uid, cancel, observer, settings, h, {}, i, done, model_total};
        // The context lives for one loop pass, so the handle needs the new address each time.
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
        auto record = one_file(ctx);
        if (!record) return std::unexpected(record.error());
        // Uses the real size, since the manifest may give 0.
        done += static_cast<std::uint64_t>(record->bytes);
        records.push_back(std::move(*record));
    }
    fs::remove_all(staging_folder, ec);
    return records;
}

}  // namespace tarnwick
