/*
 * Tells which app keys may count as a call and what name to show for them, by exact lookup in two
 * constant tables joined in one profile. The detection state belongs to the caller; the last two
 * functions look at it or take the pending app out of it.
 */
#include "vobi-core/records/call_apps.hpp"

#include <algorithm>
#include <utility>

namespace vobi {
namespace {

constexpr std::string_view not_calls[] = {
    "vobi",
    "quv",
    vobi_application_id,
    quv_application_id,
    "gnome-sound-recorder",
    "org.gnome.SoundRecorder",
    "obs",
    "com.obsproject.Studio",
    "audacity",
    "org.audacityteam.Audacity",
    "easyeffects",
    easyeffects_application_id,
    "talon",
    "reaper",
};

// Keys are compared whole and with case, which is why "webex" and "Webex" each have a row.
constexpr KnownApp known_apps[] = {
    {"zoom", "Zoom"},
    {"us.zoom.Zoom", "Zoom"},
    {"teams", "Microsoft Teams"},
    {"teams-for-linux", "Microsoft Teams"},
    {teams_for_linux_application_id, "Microsoft Teams"},
    {"slack", "Slack"},
    {"com.slack.Slack", "Slack"},
    {"discord", "Discord"},
    {"com.discordapp.Discord", "Discord"},
    {"webex", "Webex"},
    {"Webex", "Webex"},
    {"telegram-desktop", "Telegram"},
    {"org.telegram.desktop", "Telegram"},
    {"signal-desktop", "Signal"},
    {"org.signal.Signal", "Signal"},
    {"element-desktop", "Element"},
    {"im.riot.Riot", "Element"},
    {"whatsapp-for-linux", "WhatsApp"},
};

constexpr CallAppProfile profile{not_calls, known_apps};

}  // namespace

const CallAppProfile& call_app_profile() { return profile; }

bool list_contains_name(std::span<const std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Only the exclusion list decides, so a key found in neither table still matches and simply has no
// display name.
bool stream_matches_app(const CallAppProfile& profile, std::string_view key) {
    return !list_contains_name(profile.not_calls, key);
}

bool stream_matches_app(const CallAppProfile& profile, const CallApp& app) {
    return stream_matches_app(profile, app.key);
}

std::optional<std::string_view> find_stream_property(const CallAppProfile& profile, std::string_view key) {
    for (const auto& app : profile.known_apps)
        if (app.key == key) return app.display_name;
    return std::nullopt;
}

bool stream_record_changed(const CallDetectionState& state) {
    return state.pending.has_value() || state.current.has_value();
}

// The exchange empties `pending`, so a pending app is handed out once and a second call gives
// nothing; `current` stays as it was.
std::optional<CallApp> update_stream_record(CallDetectionState& state) {
    return std::exchange(state.pending, std::nullopt);
}

}  // namespace vobi
