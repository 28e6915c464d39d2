/*
 * Turns crash reports left in the support folder into envelopes and posts them with curl while
 * consent holds. apply_crash_reporting_setting is the switch: under the reporter's mutex it builds
 * or tears down the client, arms or disarms capture, then sends or drops pending reports. On its
 * way out a report is claimed, parsed, stamped with release and environment, edited by the
 * before_send hook and handed to the transport, which starts one curl per envelope without waiting
 * for the answer. Flushing or destroying the transport waits for those uploads, but only up to a
 * limit.
 */
#include "vobi-diagnostics/crash_reporter.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/telemetry/crash.hpp"
#include "vobi-core/telemetry/queue.hpp"
#include "vobi-diagnostics/crash_capture.hpp"

namespace vobi {

namespace fs = std::filesystem;

namespace {

// The version of the crash-report protocol the authentication line speaks.
constexpr int sentry_protocol_version = 7;

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes the transport's place when no DSN could be parsed: envelopes vanish and a flush succeeds
// at once, so the client has a transport to call in either case.
class DiscardingCrashTransport final : public CrashTransport {
public:
    void crash_transport_send(std::string) override {}
    bool crash_transport_flush(std::chrono::milliseconds) override { return true; }
};

// Accepts only non-empty text free of the forbidden characters and of bytes up to and including
// the space, line breaks among them. The cast matters where char is signed: the bytes of a
// non-ASCII letter would be negative there and be refused as well.
bool plain(std::string_view text, std::string_view forbidden) {
    return !text.empty() && text.find_first_of(forbidden) == std::string_view::npos &&
           std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

// The client fills what every event carries before the hook sees it.
void prepare_event(nlohmann::json& event, const CrashClientOptions& options, std::string_view version) {
    event["release"] = options.release;
    event["environment"] = options.environment;
    event["sdk"] = {{"name", crash_client_name}, {"version", version}};
}

void send_pending_reports(const CrashReporter& reporter, const CrashClient& client) {
    for (const fs::path& report : pending_crash_reports(reporter.context().support_dir)) {
        // Claimed by renaming, so two programs never send the same report.
        const fs::path claimed = fs::path(report).concat(".sending");
        std::error_code ec;
        fs::rename(report, claimed, ec);
        if (ec) continue;
        const auto text = read_whole_file(claimed);
        // Removed as soon as it is read, whatever comes next: a report that does not parse or that
        // the hook withholds is not tried again, and none is sent twice.
        fs::remove(claimed, ec);
        if (!text) continue;
        auto event = crash_report_event(*text);
        if (!event) continue;
        prepare_event(*event, client.options, reporter.context().app_version);
        // The hook checks consent again for each event, so it can return nothing even though the
        // client exists.
        auto edited = client.options.before_send(std::move(*event));
        if (edited) client.transport->crash_transport_send(crash_envelope(*edited));
    }
}

// Errors are ignored per file, so one report that cannot be removed does not keep the others.
void drop_pending_reports(const fs::path& support) {
    std::error_code ec;
    for (const fs::path& report : pending_crash_reports(support)) fs::remove(report, ec);
}

}  // namespace

// --- DSN and envelopes -------------------------------------------------------------

std::optional<Dsn> parse_dsn(std::string_view text, UploadMode mode) {
    Dsn dsn;
    const std::size_t colon = text.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    dsn.scheme = std::string(text.substr(0, colon));
    // Plain HTTP passes in test mode only; the comparison is exact, so an upper-case scheme is
    // refused too.
    if (dsn.scheme != "https" && !(dsn.scheme == "http" && mode == UploadMode::test)) return std::nullopt;
    std::string_view rest = text.substr(colon + 3);
    const std::size_t at = rest.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view keys = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const std::size_t key_colon = keys.find(':');
    // Without a colon, key_colon is npos and substr takes the whole of keys as the public key.
    dsn.public_key = std::string(keys.substr(0, key_colon));
    if (key_colon != std::string_view::npos) dsn.secret_key = std::string(keys.substr(key_colon + 1));
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    dsn.host = std::string(rest.substr(0, slash));
    const std::string_view path = rest.substr(slash);
    const std::size_t last = path.find_last_of('/');
    // The path begins at the first slash, so a last slash is sure to be found, and dsn.path both
    // starts and ends with one. crash_envelope_url relies on that.
    dsn.path = std::string(path.substr(0, last + 1));
    dsn.project = std::string(path.substr(last + 1));
    // Every part ends up in a URL or a header line: nothing that could end
    // one or start another.
    if (!plain(dsn.public_key, ":@/?#,\"") || !plain(dsn.host, "@/?#") || !plain(dsn.project, "/?#") ||
        (dsn.secret_key && !plain(*dsn.secret_key, ":@/?#,\"")) || !plain(dsn.path, "?#@")) {
        // Empty parts land here as well: a text ending in a slash has an empty project, and a
        // colon with nothing after it gives an empty secret.
        return std::nullopt;
    }
    return dsn;
}

// No slash goes between host, path and api, because the path brings both: h, /a/ and 5 become
// h/a/api/5/envelope/.
std::string crash_envelope_url(const Dsn& dsn) {
    return fmt::format("{}://{}{}api/{}/envelope/", dsn.scheme, dsn.host, dsn.path, dsn.project);
}

// A complete header line, name included, as start_curl_upload expects. The transport builds it
// once, so all its envelopes carry the same made_at.
std::string crash_auth_line(const Dsn& dsn, double made_at, std::string_view client_version) {
    std::string line = fmt::format(
        "X-Sentry-Auth: Sentry sentry_key={}, sentry_version={}, sentry_timestamp={}, "
        "sentry_client={}/{}",
        dsn.public_key, sentry_protocol_version, made_at, crash_client_name, client_version);
    if (dsn.secret_key) line += fmt::format(", sentry_secret={}", *dsn.secret_key);
    return line;
}

// Three lines: the envelope header, the item header and the payload. dump() without an indent
// escapes line breaks inside strings, so each part stays on its own line.
std::string crash_envelope(const nlohmann::json& event) {
    // Dumped once and reused, so that the length announced is that of the very bytes sent. It
    // counts bytes, not characters: an é adds two.
    const std::string payload = event.dump();
    nlohmann::json header = nlohmann::json::object();
    if (event.contains("event_id")) header["event_id"] = event["event_id"];
    const nlohmann::json item = {{"type", "event"}, {"length", payload.size()}};
    return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

// --- Transport -------------------------------------------------------------------

CurlCrashTransport::CurlCrashTransport(const Dsn& dsn, UploadMode mode, double made_at, std::string_view client_version)
    : url_(crash_envelope_url(dsn)),
      headers_{crash_auth_line(dsn, made_at, client_version), "Content-Type: application/x-sentry-envelope"},
      mode_(mode) {}

CurlCrashTransport::~CurlCrashTransport() { (void)crash_transport_flush(crash_close_limit); }

// Starts curl and returns without waiting for the answer. An upload that cannot be started is
// dropped without a word to the caller.
void CurlCrashTransport::crash_transport_send(std::string envelope) {
    const std::lock_guard lock(mutex_);
    // Calling running() on each upload also deletes the header files of those that have ended, so
    // neither the list nor the private folders pile up.
    std::erase_if(uploads_, [](CurlUpload& upload) { return !upload.running(); });
    auto started = start_curl_upload(url_, headers_, envelope, mode_);
    if (started) uploads_.push_back(std::move(*started));
}

std::size_t CurlCrashTransport::uploads_in_flight() {
    const std::lock_guard lock(mutex_);
    std::erase_if(uploads_, [](CurlUpload& upload) { return !upload.running(); });
    return uploads_.size();
}

// Waits at most limit for the uploads started so far. True means that their curl processes are
// done, not that the server accepted the envelopes.
bool CurlCrashTransport::crash_transport_flush(std::chrono::milliseconds limit) {
    std::vector<CurlUpload> taken;
    {
        const std::lock_guard lock(mutex_);
        // Taken out under the lock, then waited for without it, so other threads can go on
        // sending. Uploads started from here on are left for the next flush.
        taken.swap(uploads_);
    }
    if (taken.empty()) return true;
    std::promise<void> ended;
    std::future<void> signal = ended.get_future();
    // Waiting for a child has no time limit of its own here, so a thread does it and the promise
    // reports the end. The thread owns the uploads and the promise and uses nothing of this
    // object, which may therefore be destroyed while the thread still runs.
    std::thread waiter([uploads = std::move(taken), ended = std::move(ended)]() mutable {
        for (CurlUpload& upload : uploads) upload.reap();
        ended.set_value();
    });
    if (signal.wait_for(limit) == std::future_status::ready) {
        waiter.join();
        return true;
    }
    waiter.detach();  // it still reaps them; curl's own time limit ends each
    return false;
}

std::unique_ptr<CurlCrashTransport> new_curl_crash_transport(const Dsn& dsn, UploadMode mode,
                                                             std::string_view client_version) {
    return std::make_unique<CurlCrashTransport>(dsn, mode, wall_seconds(), client_version);
}

std::unique_ptr<CrashTransport> create_crash_transport(const CrashClientOptions& options,
                                                       const DiagnosticsContext& context) {
    if (!options.dsn) return std::make_unique<DiscardingCrashTransport>();
    return new_curl_crash_transport(*options.dsn, options.mode, context.app_version);
}

// --- Consent and the hook -------------------------------------------------------------

bool crash_reporting_allowed(const DiagnosticsContext& context) {
    return telemetry_allowed(diagnostics_event_context(context));
}

// Returns the event as it may leave the machine, or nothing when it is no object, consent is
// missing or the sanitizer rejects it.
std::optional<nlohmann::json> edit_crash_event(nlohmann::json event, const DiagnosticsContext& context) {
    if (!event.is_object() || !crash_reporting_allowed(context)) return std::nullopt;
    const AppChannel channel = telemetry_channel_of_app_id(context.application_id, Distribution::direct);
    // These fields are set before sanitizing, so they pass through the same filter as the rest of
    // the event.
    event["tags"]["channel"] = channel_name(channel.channel);
    const std::string os_name = context.os == "windows" ? "Windows" : "Linux";
    event["contexts"]["os"] = {{"name", os_name}, {"version", context.os_version}};
    event["contexts"]["app"] = {{"app_version", context.app_version}};
    event["contexts"]["device"] = {{"family", os_name}, {"arch", "x86_64"}};
    rename_symbolic_image_keys(event, SymbolicKeys::toward_sanitizer);
    auto clean = sanitize_crash_event(event);
    if (!clean) return std::nullopt;
    // Undoes the renaming done before the sanitizer; pruning comes after it and so works on the
    // original keys.
    rename_symbolic_image_keys(*clean, SymbolicKeys::back);
    prune_symbolic_images(*clean);
    // Added last, and only if absent, so that crash_envelope finds an event_id to copy into its
    // header.
    if (!clean->contains("event_id")) (*clean)["event_id"] = new_reference_value();
    return clean;
}

std::optional<nlohmann::json> CrashEventHook::operator()(nlohmann::json event) const {
    return edit_crash_event(std::move(event), context);
}

// --- The switch -------------------------------------------------------------------

CrashClientOptions crash_client_options(const CrashReporter& reporter, const CrashEndpoint& endpoint) {
    const AppChannel channel = telemetry_channel_of_app_id(reporter.context().application_id, Distribution::direct);
    return CrashClientOptions{
        .dsn = parse_dsn(endpoint.dsn, endpoint.mode),
        .mode = endpoint.mode,
        .release = fmt::format("{}@{}", crash_release_product, reporter.context().app_version),
        .environment = std::string(channel_name(channel.channel)),
        .before_send = CrashEventHook{.context = reporter.context()},
    };
}

CrashReporter::~CrashReporter() { close_crash_client(*this); }

// Says that a client exists, which is also so when its transport merely discards envelopes.
bool CrashReporter::on() {
    const std::lock_guard lock(mutex_);
    return client_.has_value();
}

// With no client there is nothing to wait for, hence true. The lock is held throughout, so a
// change of the setting on another thread can wait as long as limit.
bool CrashReporter::flush(std::chrono::milliseconds limit) {
    const std::lock_guard lock(mutex_);
    return !client_ || client_->transport->crash_transport_flush(limit);
}

std::shared_ptr<CrashReporter> init_crash_reporting(const DiagnosticsContext& context,
                                                    std::optional<CrashEndpoint> endpoint) {
    auto reporter = std::make_shared<CrashReporter>(context, std::move(endpoint));
    apply_crash_reporting_setting(*reporter);
    return reporter;
}

// Safe to repeat: the pump calls it before each pass, so a changed consent takes effect there.
// With the client already in place it only sends the reports that have turned up since.
void apply_crash_reporting_setting(CrashReporter& reporter) {
    const bool allowed = crash_reporting_allowed(reporter.context_);
    const bool wanted = reporter.endpoint_.has_value() && allowed;
    const std::lock_guard lock(reporter.mutex_);
    if (wanted && !reporter.client_) {
        // Returning when arming fails leaves client_ empty and the pending reports in place, so
        // the next call tries everything again.
        CrashClientOptions options = crash_client_options(reporter, *reporter.endpoint_);
        // Without a DSN nothing could be sent: capture stays disarmed.
        if (options.dsn && !arm_crash_capture(crash_report_dir(reporter.context_.support_dir))) return;
        auto transport = create_crash_transport(options, reporter.context_);
        reporter.client_.emplace(CrashClient{.options = std::move(options), .transport = std::move(transport)});
    } else if (!wanted && reporter.client_) {
        // Capture goes off before the client is closed and while the mutex is held, so no other
        // caller can arm it again in between.
        disarm_crash_capture();
        (void)reporter.client_->transport->crash_transport_shutdown(crash_close_limit);
        reporter.client_.reset();
    }
    if (reporter.client_) {
        // Reached when allowed is true but no endpoint is set, neither branch runs and the reports
        // stay on disk.
        send_pending_reports(reporter, *reporter.client_);
    } else if (!allowed) {
        // Reports kept under a consent since withdrawn must never go later.
        drop_pending_reports(reporter.context_.support_dir);
    }
}

// Unlike switching off, this leaves crash capture and pending reports as they are. A second call,
// such as the destructor's after an explicit close, finds no client and returns.
void close_crash_client(CrashReporter& reporter) {
    const std::lock_guard lock(reporter.mutex_);
    if (!reporter.client_) return;
    (void)reporter.client_->transport->crash_transport_shutdown(crash_close_limit);
    reporter.client_.reset();
}

}  // namespace vobi
