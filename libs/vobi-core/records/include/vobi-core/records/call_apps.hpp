#pragma once
// Which microphone users are calls. A constant profile lists the application
// keys whose microphone use is never a call (this product, its sibling,
// recorders, streaming and audio tools) and gives the known call
// applications their display names. All comparisons are exact, byte for
// byte. The call-detection worker filters each recording client through
// `stream_matches_app`, names it with `find_stream_property` and keeps what
// it sees in a `CallDetectionState`.

#include "vobi-core/records/product.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vobi {

// Reverse-domain application ids the profile names (this product's own is
// `vobi_application_id` of product.hpp).
inline constexpr std::string_view quv_application_id = "app.vobi.Quv";
inline constexpr std::string_view easyeffects_application_id = "com.github.wwmm.easyeffects";
inline constexpr std::string_view teams_for_linux_application_id = "com.github.IsmaelMartinez.teams_for_linux";

struct KnownApp {
    std::string_view key;
    std::string_view display_name;
};

struct CallAppProfile {
    std::span<const std::string_view> not_calls;
    std::span<const KnownApp> known_apps;
};

// The built-in profile (14 keys that are never calls, 18 known applications).
const CallAppProfile& call_app_profile();

// An application as a recording client showed it.
struct CallApp {
    std::string name{};                // display name
    std::string key{};                 // identity used for matching
    std::optional<std::string> exe{};  // executable path when known

    bool operator==(const CallApp&) const = default;
};

// Kept by the call-detection worker under one lock; the worker adds its own
// timing beside these slots.
struct CallDetectionState {
    std::optional<CallApp> pending{};  // seen long enough, not handed on yet
    std::optional<CallApp> current{};  // seen by the latest rescan
};

// Whether `name` equals one of the entries.
bool list_contains_name(std::span<const std::string_view> list, std::string_view name);

// False when the application's key is one that is never a call.
bool stream_matches_app(const CallAppProfile& profile, std::string_view key);
bool stream_matches_app(const CallAppProfile& profile, const CallApp& app);

// The display name the profile gives the key, if any.
std::optional<std::string_view> find_stream_property(const CallAppProfile& profile, std::string_view key);

// True when an application is pending or a current one is present. Call
// with the state's lock held.
bool stream_record_changed(const CallDetectionState& state);

// Takes the pending application out of the state (nothing when none). Call
// with the state's lock held.
std::optional<CallApp> update_stream_record(CallDetectionState& state);

}  // namespace vobi
