/*
 * Gathers the facts about this program and system that diagnostics carry, and ties them to the
 * user's sharing choice. The context is built once, while the choice is loaded from the support
 * folder each time an event context is made, so a changed setting needs no new context.
 */
#include "vobi-diagnostics/diagnostics_context.hpp"

#include <kit-text/text.hpp>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/prefs.hpp"
#include "vobi-core/records/product.hpp"
#include "vobi-core/telemetry/queue.hpp"

namespace vobi {

DiagnosticsContext make_diagnostics_context(const std::filesystem::path& support, std::string_view app_version,
                                            DiagnosticsMode mode) {
    std::string id(vobi_application_id);
    if (mode == DiagnosticsMode::test) id += ".test";
    const auto release = read_whole_file("/proc/sys/kernel/osrelease");
    return DiagnosticsContext{
        .support_dir = support,
        .application_id = std::move(id),
        .os = "linux",
        .app_version = std::string(app_version),
        .os_version = clean_kernel_version(release.value_or(std::string{})),
    };
}

// Keeps the leading digits and dots: "6.8.0-45-generic" becomes "6.8.0", and "6.1.-x" becomes
// "6.1" once the trailing dot is cut. Text that starts with anything else gives an empty string.
std::string clean_kernel_version(std::string_view release) {
    const std::string_view trimmed = kit::text::trim_white_space(release);
    std::size_t end = 0;
    while (end < trimmed.size() && ((trimmed[end] >= '0' && trimmed[end] <= '9') || trimmed[end] == '.')) ++end;
    std::string_view kept = trimmed.substr(0, end);
    while (kept.ends_with('.')) kept.remove_suffix(1);
    return std::string(kept);
}

// Keeps "never asked" apart from "refused".
Sharing diagnostics_sharing_setting(const DiagnosticsContext& context) {
    const auto share = load_prefs_without_key(context.support_dir).share_diagnostics;
    if (!share) return Sharing::not_set;
    return *share ? Sharing::on : Sharing::off;
}

UsageContext diagnostics_event_context(const DiagnosticsContext& context) {
    return UsageContext{
        .platform = context.os,
        .application_id = context.application_id,
        .app_version = context.app_version,
        .os_version = context.os_version,
        .device_model = {},
        .distribution = Distribution::direct,
        .sharing = diagnostics_sharing_setting(context),
    };
}

// False covers both an error and an event that was not added; diagnostics_track_event wakes the
// pump only on true.
bool diagnostics_record_event(const DiagnosticsContext& context, const UsageEvent& event, double now) {
    const auto added = telemetry_enqueue(context.support_dir, event, diagnostics_event_context(context), now);
    return added.value_or(false);
}

}  // namespace vobi
