/*
 * Checks how an audio stream's key is judged to be a call or not, which display name it gets, and
 * how a detected call is handed over. The first three tests read one shared profile, made of a
 * list of keys that are not calls and a list of known apps. The last one steps a small state by
 * hand, where the order of the calls matters.
 */
#include "vobi-core/records/call_apps.hpp"

#include <gtest/gtest.h>

#include <set>

// Sizes and end entries are fixed here, so adding, removing or moving an entry at either end has
// to be matched in this test.
TEST(CallApps, ProfileTables) {
    const auto& profile = vobi::call_app_profile();
    ASSERT_EQ(profile.not_calls.size(), 14u);
    ASSERT_EQ(profile.known_apps.size(), 18u);
    EXPECT_EQ(profile.not_calls.front(), "vobi");
    EXPECT_EQ(profile.not_calls.back(), "reaper");
    EXPECT_EQ(profile.known_apps.front().key, "zoom");
    EXPECT_EQ(profile.known_apps.back().key, "whatsapp-for-linux");
    EXPECT_EQ(profile.known_apps.back().display_name, "WhatsApp");
    std::set<std::string_view> keys;
    for (const auto& app : profile.known_apps) keys.insert(app.key);
    EXPECT_EQ(keys.size(), 18u);  // no key listed twice
    // A key in both lists would be a known call app that never counts as a call.
    for (const auto key : profile.not_calls) EXPECT_FALSE(keys.contains(key)) << key;
}

TEST(CallApps, MatchingIsExact) {
    const auto& profile = vobi::call_app_profile();
    struct Case {
        std::string_view key;
        bool call;
    };
    // Whatever is not in the list counts as a call, even an empty key. Letter case and a trailing
    // space matter: "obs" is excluded, "OBS" and "obs " are not.
    const Case cases[] = {{"obs", false},
                          {"OBS", true},
                          {"vobi", false},
                          {vobi::vobi_application_id, false},
                          {vobi::quv_application_id, false},
                          {vobi::easyeffects_application_id, false},
                          {"org.gnome.SoundRecorder", false},
                          {"zoom", true},
                          {"firefox", true},
                          {"", true},
                          {"obs ", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(vobi::stream_matches_app(profile, c.key), c.call) << c.key;
        // The overload for an app must agree with the one for a key; the name "x" plays no part.
        EXPECT_EQ(vobi::stream_matches_app(profile, vobi::CallApp{.name = "x", .key = std::string(c.key)}), c.call);
    }
    EXPECT_TRUE(vobi::list_contains_name(profile.not_calls, "talon"));
    EXPECT_FALSE(vobi::list_contains_name({}, "talon"));
}

TEST(CallApps, DisplayNames) {
    const auto& profile = vobi::call_app_profile();
    // "firefox" counts as a call above and still has no display name here. "ZOOM" finds nothing,
    // so letter case is not ignored in general.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"Webex", "Webex"},
        {"webex", "Webex"},
        {"ZOOM", std::nullopt},
        {"us.zoom.Zoom", "Zoom"},
        {vobi::teams_for_linux_application_id, "Microsoft Teams"},
        {"im.riot.Riot", "Element"},
        {"org.telegram.desktop", "Telegram"},
        {"firefox", std::nullopt},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(vobi::find_stream_property(profile, key), name) << key;
}

TEST(CallApps, DetectionState) {
    vobi::CallDetectionState state;
    EXPECT_FALSE(vobi::stream_record_changed(state));
    EXPECT_EQ(vobi::update_stream_record(state), std::nullopt);

    const vobi::CallApp zoom{.name = "Zoom", .key = "zoom", .exe = "/usr/bin/zoom"};
    state.current = zoom;
    EXPECT_TRUE(vobi::stream_record_changed(state));
    // A current app alone makes the record count as changed, yet there is nothing to hand out.
    EXPECT_EQ(vobi::update_stream_record(state), std::nullopt);  // nothing pending
    EXPECT_EQ(state.current, zoom);                              // the current one stays

    state.current.reset();
    state.pending = zoom;
    EXPECT_TRUE(vobi::stream_record_changed(state));
    // Hands out the pending app and clears it, so the second call gives nothing and the state is
    // back to unchanged.
    EXPECT_EQ(vobi::update_stream_record(state), zoom);
    EXPECT_EQ(vobi::update_stream_record(state), std::nullopt);  // given once
    EXPECT_FALSE(vobi::stream_record_changed(state));
}
