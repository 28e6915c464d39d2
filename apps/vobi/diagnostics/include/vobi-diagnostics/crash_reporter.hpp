#pragma once
// The crash-report switch, the hook every crash event passes, and the
// transport that posts envelopes with curl.
//
// Reporting is on only while a crash-report endpoint is configured and the
// consent rule allows; both programs start without an endpoint, so there it
// stays off. While it is on, crash capture is armed (crash_capture.hpp) and
// every pass of the switch sends the reports that crashed runs left behind:
// each through `edit_crash_event` (consent again, fixed contexts, the
// allow-list) and then as one envelope to its own curl process.
//
// The endpoint comes only from the caller, never from the environment: the
// environment must not choose where crash data goes. Outside test mode it
// must be https. The authentication line, secret key included, travels in
// curl's private header file, never in its argument list.
//
//   init_crash_reporting / apply_crash_reporting_setting / close_crash_client
//   crash_reporting_allowed   the consent rule
//   parse_dsn, crash_envelope_url, crash_auth_line, crash_envelope
//   CrashTransport: crash_transport_send, crash_transport_flush, crash_transport_shutdown
//   CurlCrashTransport, new_curl_crash_transport, create_crash_transport
//   CrashEventHook, edit_crash_event

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vobi-diagnostics/curl_upload.hpp"
#include "vobi-diagnostics/diagnostics_context.hpp"

namespace vobi {

// The crash client's name and version, sent in every envelope's
// authentication.
inline constexpr std::string_view crash_client_name = "sentry.vobi";
// The product identifier releases are named by (lower-case, as crash
// services want it).
inline constexpr std::string_view crash_release_product = "app.vobi.linux";
// How long closing a client waits for envelopes still being posted.
inline constexpr std::chrono::seconds crash_close_limit{2};

struct CrashEndpoint {
    std::string dsn{};
    UploadMode mode = UploadMode::release;  // `test`: plain HTTP to a loopback server
};

// "<scheme>://<public key>[:<secret key>]@<host>[:<port>]/[<path>/]<project>"
struct Dsn {
    std::string scheme{};
    std::string public_key{};
    std::optional<std::string> secret_key{};
    std::string host{};  // with its port
    std::string path{};  // between the host and the project, "/" at both ends
    std::string project{};
};
// None when the text is no DSN, or names plain HTTP outside test mode.
std::optional<Dsn> parse_dsn(std::string_view text, UploadMode mode);
// "<scheme>://<host><path>api/<project>/envelope/"
std::string crash_envelope_url(const Dsn& dsn);
// "X-Sentry-Auth: Sentry sentry_key=..., sentry_version=7,
// sentry_timestamp=<made_at>, sentry_client=sentry.vobi/<version>" and
// ", sentry_secret=..." when the DSN has one.
std::string crash_auth_line(const Dsn& dsn, double made_at, std::string_view client_version);
// A header line with the event id, an item header with the payload's
// length, the event JSON and a line feed.
std::string crash_envelope(const nlohmann::json& event);

// Where envelopes go.
class CrashTransport {
public:
    virtual ~CrashTransport() = default;
    virtual void crash_transport_send(std::string envelope) = 0;
    // True when every upload ended within the limit.
    virtual bool crash_transport_flush(std::chrono::milliseconds limit) = 0;
    bool crash_transport_shutdown(std::chrono::milliseconds limit) { return crash_transport_flush(limit); }
};

// One curl process per envelope, not waited for; ended ones are reaped at
// the next send, the rest by flush.
class CurlCrashTransport final : public CrashTransport {
public:
    CurlCrashTransport(const Dsn& dsn, UploadMode mode, double made_at, std::string_view client_version);
    ~CurlCrashTransport() override;
    void crash_transport_send(std::string envelope) override;
    bool crash_transport_flush(std::chrono::milliseconds limit) override;

    const std::string& url() const { return url_; }
    const std::vector<std::string>& headers() const { return headers_; }
    std::size_t uploads_in_flight();

private:
    std::string url_;
    std::vector<std::string> headers_;
    UploadMode mode_;
    std::mutex mutex_;
    std::vector<CurlUpload> uploads_;
};

// A transport for the DSN's envelope endpoint, its authentication made now.
std::unique_ptr<CurlCrashTransport> new_curl_crash_transport(const Dsn& dsn, UploadMode mode,
                                                             std::string_view client_version);

// The event to send, or none: consent again, the channel tag, the os, app
// and device contexts replaced, then the allow-list.
std::optional<nlohmann::json> edit_crash_event(nlohmann::json event, const DiagnosticsContext& context);

// The hook every event passes last before it is sent: `edit_crash_event`
// with a context of its own.
struct CrashEventHook {
    DiagnosticsContext context;
    std::optional<nlohmann::json> operator()(nlohmann::json event) const;
};

struct CrashClientOptions {
    std::optional<Dsn> dsn{};
    UploadMode mode = UploadMode::release;
    std::string release{};      // "app.vobi.linux@0.2.5"
    std::string environment{};  // the channel's word
    CrashEventHook before_send{};
};

// A discarding transport when the options carry no DSN.
std::unique_ptr<CrashTransport> create_crash_transport(const CrashClientOptions& options,
                                                       const DiagnosticsContext& context);

// Not for a test identifier; otherwise shareDiagnostics on, or not set on
// the beta and preview channels. Reads the settings now.
bool crash_reporting_allowed(const DiagnosticsContext& context);

struct CrashClient {
    CrashClientOptions options;
    std::unique_ptr<CrashTransport> transport;
};

class CrashReporter {
public:
    CrashReporter(DiagnosticsContext context, std::optional<CrashEndpoint> endpoint)
        : context_(std::move(context)), endpoint_(std::move(endpoint)) {}
    ~CrashReporter();  // close_crash_client
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    const DiagnosticsContext& context() const { return context_; }
    const std::optional<CrashEndpoint>& endpoint() const { return endpoint_; }
    bool on();
    // Waits for the envelopes being posted, at most `limit`.
    bool flush(std::chrono::milliseconds limit);

private:
    friend void apply_crash_reporting_setting(CrashReporter& reporter);
    friend void close_crash_client(CrashReporter& reporter);
    DiagnosticsContext context_;
    std::optional<CrashEndpoint> endpoint_;
    std::mutex mutex_;
    std::optional<CrashClient> client_;
};

CrashClientOptions crash_client_options(const CrashReporter& reporter, const CrashEndpoint& endpoint);

// Makes the reporter and applies the switch once.
std::shared_ptr<CrashReporter> init_crash_reporting(const DiagnosticsContext& context,
                                                    std::optional<CrashEndpoint> endpoint);
// Follows the settings: turns on (a new client, capture armed) or off
// (capture disarmed, the client closed), then deals with waiting reports:
// sent while on, removed while consent is missing.
void apply_crash_reporting_setting(CrashReporter& reporter);
void close_crash_client(CrashReporter& reporter);

}  // namespace vobi
