#pragma once
// How a program describes itself to usage telemetry, made once at start-up:
// the support folder, its application id (the test variant in test mode), the
// operating system and the two versions. With this alone an event can be
// queued, which is all the short command runs do; long-running programs also
// upload (pump.hpp).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vobi-core/telemetry/usage_events.hpp"

namespace vobi {

// A test run's events must never mix with real use: its id ends ".test",
// which the queue refuses outright.
enum class DiagnosticsMode : std::uint8_t { normal, test };

struct DiagnosticsContext {
    std::filesystem::path support_dir{};  // telemetry.json, telemetry.lock, settings.json
    std::string application_id{};         // the desktop id, ".test" appended in test mode
    std::string os{};                     // "linux"
    std::string app_version{};            // "0.2.5"
    std::string os_version{};             // the cleaned kernel release; empty when unreadable
};

// Reads /proc/sys/kernel/osrelease (an unreadable one leaves the version
// empty, which stops every usage row).
DiagnosticsContext make_diagnostics_context(const std::filesystem::path& support, std::string_view app_version,
                                            DiagnosticsMode mode);

// The longest leading run of digits and dots, trailing dots removed, after
// trimming: "6.8.0-45-generic\n" gives "6.8.0".
std::string clean_kernel_version(std::string_view release);

// `shareDiagnostics` of settings.json, read afresh at every call. Never asks
// the desktop's secret store, so telemetry can never make it prompt.
Sharing diagnostics_sharing_setting(const DiagnosticsContext& context);

// The facts every row carries, the setting included.
UsageContext diagnostics_event_context(const DiagnosticsContext& context);

// Queues the event; true when a row was queued. Errors count as false and
// are dropped: telemetry never bothers the user.
bool diagnostics_record_event(const DiagnosticsContext& context, const UsageEvent& event, double now);

}  // namespace vobi
