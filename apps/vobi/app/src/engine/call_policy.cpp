#include "vobi-app/engine/call_policy.hpp"

#include <vobi-core/records/seen_apps.hpp>

#include "vobi-app/engine/notifications.hpp"
#include "vobi-app/engine/recording_control.hpp"

namespace vobi::app {

namespace {

// How long each notice stays: a prompt long enough to answer, a notice of an
// automatic start long enough to undo it.
constexpr std::uint32_t prompt_timeout_ms = 10000;
constexpr std::uint32_t auto_start_timeout_ms = 5000;

// The engine never uses the cloud key, and must not make the desktop ask to
// unlock a keyring for it: a store that is never reached leaves the stored
// key as it is when the settings are written back.
class UnreachedSecretStore final : public SecretStore {
public:
    std::expected<std::optional<std::string>, Error> lookup() override { return std::unexpected(unreached()); }
    std::expected<void, Error> store(std::string_view) override { return std::unexpected(unreached()); }
    std::expected<void, Error> clear() override { return std::unexpected(unreached()); }

private:
    static Error unreached() { return invalid_input("vobi-app: the engine keeps no cloud key"); }
};

NotificationRequest notice(const RunState& state, const TrayHandle& tray, const CallApp& app, NoticeTexts texts,
                           std::vector<NotificationChoice> actions, std::uint32_t timeout_ms) {
    return NotificationRequest{.summary = std::move(texts.title),
                               .body = std::move(texts.body),
                               .actions = std::move(actions),
                               .app = app,
                               .timeout_ms = timeout_ms,
                               .events = state.events,
                               .tray = tray.requests};
}

}  // namespace

CallDecision decide_call_start(const Prefs& prefs, const CallApp& app) {
    if (!stream_matches_app(call_app_profile(), app)) return CallDecision::nothing;
    const auto policy = prefs.call_policies.find(app.key);
    if (policy != prefs.call_policies.end()) {
        switch (policy->second) {
            case CallPolicy::take_notes:
                return CallDecision::take_notes;
            case CallPolicy::ask:
                return CallDecision::ask;
            case CallPolicy::never:
                return CallDecision::nothing;
            case CallPolicy::default_:
                break;
        }
    }
    if (prefs.start == StartMode::never || prefs.other_apps == OtherAppsMode::never) return CallDecision::nothing;
    if (prefs.start == StartMode::always) return CallDecision::take_notes;
    return CallDecision::ask;
}

void on_call_started(RunState& state, const TrayHandle& tray, const CallApp& app) {
    const Prefs prefs = load_prefs_without_key(state.paths.support);
    const CallDecision decision = decide_call_start(prefs, app);
    UnreachedSecretStore secrets;
    (void)add_seen_call_app(state.paths.support, app, secrets);
    state.detected_call = app;
    if (state.recording) return;  // nothing more for this call while one records
    const kit::words::Words& words = state.words;
    switch (decision) {
        case CallDecision::ask:
            state.notices.show(notice(state, tray, app, call_prompt_texts(words, app.name),
                                      {{NoticeAction::take, kit::words::translate(words, "Take Notes")},
                                       {NoticeAction::ignore, kit::words::translate(words, "Not This One")}},
                                      prompt_timeout_ms));
            return;
        case CallDecision::take_notes:
            start_meeting(state, app);
            if (!state.recording) return;  // the start failed
            state.notices.show(notice(state, tray, app, auto_start_notice_texts(words, app.name),
                                      {{NoticeAction::stop, kit::words::translate(words, "Not This One")}},
                                      auto_start_timeout_ms));
            return;
        case CallDecision::nothing:
            return;
    }
}

}  // namespace vobi::app
