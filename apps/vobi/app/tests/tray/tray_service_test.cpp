// The tray thread against a stand-in desktop on the test's own session bus:
// what the item and its menu answer, which changes are signalled, picks,
// notices, and the engine without a bus.
#include "vobi-app/tray/tray_service.hpp"

#include <gtest/gtest.h>

#include "tray_test_kit.hpp"
#include "vobi-app/tray/tray_icon.hpp"

namespace {

using namespace tray_test;
using vobi::app::Notify;
using vobi::app::SetIcon;
using vobi::app::SetMenu;
using vobi::app::SetTooltip;
using vobi::app::TrayCaption;
using vobi::app::TrayChoice;
using vobi::app::TrayModel;
using vobi::app::TrayRequest;
using vobi::app::TrayRow;
using vobi::app::TraySender;
using vobi::app::TraySeparator;

using Picks = kit::audio::Receiver<std::string>;

// A started tray whose picks arrive on `picks`; the handler's sender lives
// with the tray thread, so `picks` closes when that thread has ended.
struct Tray {
    std::optional<TraySender> requests;
    Picks picks;
    std::optional<vobi::app::TrayService> service{};

    static Tray start(std::vector<TrayRow> rows = {}, std::string tooltip = "Vobi - Ready") {
        auto [pick_sender, pick_receiver] = kit::audio::make_channel<std::string>();
        auto [sender, receiver] = kit::audio::make_channel<TrayRequest>();
        TrayModel model{
            .id = "app.vobi.Vobi",
            .title = "Vobi",
            .tooltip = std::move(tooltip),
            .icon = vobi::app::draw_tray_icon(vobi::app::idle_mask),
            .rows = std::move(rows),
            .on_action = std::make_shared<const vobi::app::TrayActionHandler>(
                [s = std::move(pick_sender)](const std::string& id) { s.send(id); }),
        };
        auto service = vobi::app::spawn_tray(std::move(model), std::move(receiver));
        EXPECT_TRUE(service.has_value());
        return Tray{.requests = std::move(sender),
                    .picks = std::move(pick_receiver),
                    .service = service ? std::optional(std::move(*service)) : std::nullopt};
    }
    void send(TrayRequest request) const { EXPECT_TRUE(requests->send(std::move(request))); }
    // Drops the last sender and waits for the thread to end.
    bool stop() {
        requests.reset();
        while (picks.recv_for(patience)) {
        }
        return picks.closed();
    }
};

std::string registered_item(Peer& peer) {
    const json registered = peer.wait_event("registered");
    EXPECT_FALSE(registered.is_null()) << "no item registered";
    return registered.is_null() ? std::string() : registered.value("service", "");
}

const std::vector<TrayRow> all_kinds = {
    TrayCaption{.label = "Notes ready: plan_b"},
    TrayChoice{.id = "notes", .label = "All notes\u2026"},
    TraySeparator{},
    TrayChoice{.id = "quit", .label = "Quit Vobi"},
};

TEST(TrayService, AnswersWithTheModelAndTheFixedProperties) {
    Peer peer({"watcher"});
    Tray tray = Tray::start(all_kinds, "Vobi - Notes ready: plan_b");
    const std::string item = registered_item(peer);

    const json want = {
        {"AttentionIconName", ""},
        {"AttentionIconPixmap", json::array()},
        {"AttentionMovieName", ""},
        {"Category", "ApplicationStatus"},
        {"IconName", ""},
        {"IconPixmap", {{32, 32, hex(vobi::app::draw_tray_icon(vobi::app::idle_mask).argb)}}},
        {"IconThemePath", ""},
        {"Id", "app.vobi.Vobi"},
        {"ItemIsMenu", false},
        {"Menu", "/MenuBar"},
        {"OverlayIconName", ""},
        {"OverlayIconPixmap", json::array()},
        {"Status", "Active"},
        {"Title", "Vobi"},
        {"ToolTip", {"", json::array(), "Vobi", "Vobi - Notes ready: plan_b"}},
        {"WindowId", 0},
    };
    EXPECT_EQ(peer.properties(item), want);

    // Captions are greyed, choices enabled, separators typed; an underscore
    // is doubled so that it shows as itself.
    const json layout = {
        1,
        {0,
         {{"children-display", "submenu"}},
         {
             {1, {{"enabled", false}, {"label", "Notes ready: plan__b"}, {"visible", true}}, json::array()},
             {2, {{"enabled", true}, {"label", "All notes\u2026"}, {"visible", true}}, json::array()},
             {3, {{"type", "separator"}, {"visible", true}}, json::array()},
             {4, {{"enabled", true}, {"label", "Quit Vobi"}, {"visible", true}}, json::array()},
         }},
    };
    EXPECT_EQ(peer.layout(item), layout);
    EXPECT_TRUE(tray.stop());
}

TEST(TrayService, SignalsOnlyWhatDiffersFromWhatWasLastAnnounced) {
    Peer peer({"watcher"});
    Tray tray = Tray::start(all_kinds);
    const std::string item = registered_item(peer);

    // A refresh as the run loop sends it: icon, tool tip, menu.
    tray.send(SetIcon{.icon = vobi::app::draw_tray_icon(vobi::app::recording_mask)});
    tray.send(SetTooltip{.text = "Vobi - Taking notes \u00B7 0 min"});
    tray.send(SetMenu{.rows = {TrayChoice{.id = "stop", .label = "Stop taking notes"}}});
    EXPECT_EQ(peer.next_signal().value("member", ""), "NewIcon");
    EXPECT_EQ(peer.next_signal().value("member", ""), "NewToolTip");
    const json layout_updated = peer.next_signal();
    EXPECT_EQ(layout_updated.value("member", ""), "LayoutUpdated");
    EXPECT_EQ(layout_updated.value("args", json()), json({2, 0}));

    // The same icon and tool tip again signal nothing: the next signal is
    // the one menu change.
    tray.send(SetIcon{.icon = vobi::app::draw_tray_icon(vobi::app::recording_mask)});
    tray.send(SetTooltip{.text = "Vobi - Taking notes \u00B7 0 min"});
    tray.send(SetMenu{.rows = {}});
    const json next = peer.next_signal();
    EXPECT_EQ(next.value("member", ""), "LayoutUpdated");
    EXPECT_EQ(next.value("args", json()), json({3, 0}));

    const json properties = peer.properties(item);
    EXPECT_EQ(properties["ToolTip"][3], "Vobi - Taking notes \u00B7 0 min");
    EXPECT_EQ(properties["IconPixmap"][0][2], hex(vobi::app::draw_tray_icon(vobi::app::recording_mask).argb));
    // An empty menu is an empty menu.
    EXPECT_EQ(peer.layout(item), json({3, {0, {{"children-display", "submenu"}}, json::array()}}));
    EXPECT_TRUE(tray.stop());
}

TEST(TrayService, APickedChoiceCallsTheHandlerOnceAndNothingElseDoes) {
    Peer peer({"watcher"});
    Tray tray = Tray::start(all_kinds);
    const std::string item = registered_item(peer);
    peer.click(item, 1);  // the caption
    peer.click(item, 3);  // the separator
    peer.click(item, 4);  // "quit"
    EXPECT_EQ(tray.picks.recv_for(patience), std::optional<std::string>("quit"));
    // The thread ends with the last sender; nothing else was picked.
    tray.requests.reset();
    EXPECT_EQ(tray.picks.recv_for(patience), std::nullopt);
    EXPECT_TRUE(tray.picks.closed());
    // And the item has left the bus.
    EXPECT_EQ(peer.wait_event("name_lost").value("name", ""), item);
}

TEST(TrayService, RegistersWithAWatcherThatComesLaterAndServesEarlyRequests) {
    Tray tray = Tray::start(all_kinds);
    // Sent while nothing may have registered yet: served afterwards, in order.
    tray.send(SetTooltip{.text = "Vobi - first"});
    tray.send(SetTooltip{.text = "Vobi - second"});
    Peer peer({"watcher"});
    const std::string item = registered_item(peer);
    EXPECT_EQ(peer.properties(item)["ToolTip"][3], "Vobi - second");
    EXPECT_TRUE(tray.stop());
}

TEST(TrayService, NoticesCarryTheServiceArgumentsAndReplaceTheOneBefore) {
    Peer peer({"notifications"});
    Tray tray = Tray::start();
    struct Case {
        std::uint32_t timeout_ms;
        int expire;
    };
    // At least 501 ms stands; anything shorter, read as signed, becomes 500.
    const Case cases[] = {{300, 500}, {10000, 10000}, {501, 501}, {500, 500}, {0, 500}, {0x80000000u, 500}};
    int previous_id = 0;
    for (const Case& c : cases) {
        tray.send(Notify{.summary = "NOTES READY", .body = "Weekly sync", .timeout_ms = c.timeout_ms});
        const json notice = peer.wait_event("notify");
        ASSERT_FALSE(notice.is_null());
        EXPECT_EQ(notice["app_name"], "Vobi");
        EXPECT_EQ(notice["replaces_id"], previous_id);
        EXPECT_EQ(notice["app_icon"], "");
        EXPECT_EQ(notice["summary"], "NOTES READY");
        EXPECT_EQ(notice["body"], "Weekly sync");
        EXPECT_EQ(notice["actions"], json::array());
        EXPECT_EQ(notice["hints"], json({{"desktop-entry", "app.vobi.Vobi"}, {"transient", true}}));
        EXPECT_EQ(notice["expire_timeout"], c.expire) << c.timeout_ms;
        previous_id = notice["id"];
    }
    EXPECT_TRUE(tray.stop());
}

TEST(TrayService, EndsWhenItsSendersGoAsSoonAsItStarted) {
    // The item is exported and at once told to go: its thread must still end.
    for (int i = 0; i < 5; ++i) {
        Tray tray = Tray::start(all_kinds);
        EXPECT_TRUE(tray.stop()) << i;
    }
}

TEST(TrayService, RunsWithoutASessionBus) {
    testkit::ScopedEnv env;
    testkit::TempDir runtime;
    env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env.set("XDG_RUNTIME_DIR", runtime.path().string());  // no bus socket in it
    Tray tray = Tray::start(all_kinds);
    // Every request is taken and applied; the notice shows nothing; the
    // thread still ends when the senders are gone.
    tray.send(SetTooltip{.text = "Vobi - Ready for your next call"});
    tray.send(Notify{.summary = "Vobi", .body = "The voice models are ready.", .timeout_ms = 5000});
    tray.send(SetMenu{.rows = {}});
    EXPECT_TRUE(tray.stop());
}

}  // namespace
