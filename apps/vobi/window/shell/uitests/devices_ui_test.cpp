// The settings window's Devices tab in the real window under Xvfb, on a real
// sync store: the devices of a library (this one, an active one, a removed
// one), removing a device after the confirmation, the voices switch, and the
// add-device sheet whose QR code zbarimg reads back from a screenshot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vobi-core/lan/device_rows.hpp>
#include <vobi-core/lan/identity.hpp>
#include <vobi-core/lan/paired_devices.hpp>
#include <vobi-core/lan/pairing_link.hpp>
#include <vobi-core/records/hex_text.hpp>
#include <vobi-core/sync/sync_store.hpp>

#include <algorithm>
#include <chrono>

#include "harness.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;
using uitest::Harness;

namespace {

using uitest::script;

// Wall-clock time since the epoch, with fractions. The fixtures subtract ages from it, so the
// times they store lie in the past.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A library of three devices: this one ("desk"), a phone synced two hours
// ago, and a laptop that was removed.
struct Library {
    // Kept in the support directory, so a window opened on the same directory has this identity.
    // The two below are key pairs held in memory.
    vobi::lan::SyncIdentity me;
    vobi::lan::SyncIdentity phone;
    vobi::lan::SyncIdentity laptop;
};

// A peer's name that holds markup, shown as text.
constexpr std::string_view name_canary = "<img src=x onerror=\"window.pwned=1\">";

// `with_stranger` adds a tablet that never synced, named with markup.
Library make_library(const fs::path& support, bool with_stranger = false) {
    // All three results are unwrapped at once; the store steps that follow need every device id
    // and secret.
    Library library{*vobi::lan::load_or_create_identity(support), *vobi::lan::new_device_keypair(),
                    *vobi::lan::new_device_keypair()};
    const double now = seconds_now();
    auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(support), library.me.device_id);
    EXPECT_TRUE(store.has_value());
    // The ages in this function form one timeline: the library is founded 9000 seconds ago,
    // devices join at 8000, the laptop is removed at 7500 and the phone syncs at 7300. Keep that
    // order when changing a number, so that a removal is later than the join it undoes.
    EXPECT_TRUE(vobi::lan::sync_found_library(*store, library.me,
                                              {.name = "desk", .platform = "linux", .version = "0.2.5"}, now - 9000));
    // Puts a device into the library by writing its rows straight into this store, with no pairing
    // over the network. The rows carry the public key derived from the device's secret, not the
    // secret itself.
    const auto join = [&](const vobi::lan::SyncIdentity& device, vobi::lan::DeviceInfo info) {
        const auto rows = vobi::lan::make_device_rows(
            device.device_id, vobi::lan::x25519_public_key(device.noise_secret.span()), info, library.me.device_id);
        EXPECT_TRUE(vobi::sync::sync_apply_local(*store, rows, now - 8000));
    };
    join(library.phone, {.name = "Phone", .platform = "ios", .version = "1.0"});
    join(library.laptop, {.name = "Old laptop", .platform = "linux", .version = "0.2.5"});
    // The tablet gets no last-sync entry, which is why its row reads "Not synced yet" with the
    // state "never". Its key pair is not kept, so a test can find it by its name but not by its
    // id.
    if (with_stranger) {
        join(*vobi::lan::new_device_keypair(), {.name = std::string(name_canary), .platform = "android", .version = "1"});
    }
    EXPECT_TRUE(vobi::lan::sync_remove_paired_device(*store, library.me, library.laptop.device_id, now - 7500));
    // The last sync is a meta entry keyed by a prefix and the device id in hex. 7300 seconds is
    // two hours and 100 seconds, so the row says "2h" and has almost an hour before it would turn
    // to three.
    EXPECT_TRUE(vobi::sync::sync_meta_set(
        *store, std::string(vobi::sync::meta_key::last_sync_prefix) + vobi::encode_hex(library.phone.device_id),
        std::to_string(now - 7300)));
    return library;
}

// The ids of the devices the store counts as paired, this device among them and removed ones left
// out. It opens the store anew on each call, so it sees what the window's side has written and not
// what the page shows.
std::set<vobi::sync::DeviceId> paired(const fs::path& support, const Library& library) {
    auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(support), library.me.device_id);
    auto devices = vobi::lan::sync_load_paired_devices(*store, library.me);
    std::set<vobi::sync::DeviceId> ids;
    for (const auto& [id, device] : devices->devices) ids.insert(id);
    return ids;
}

int window_height(Harness& h) {
    int width = 0, height = 0;
    gtk_window_get_size(h.shell().window("main"), &width, &height);
    return height;
}

// The tab is chosen in the settings file before the window opens, so the page starts on it without
// a click. A failed ASSERT leaves just this helper, not the test that called it.
void open_devices_tab(Harness& h) {
    testkit::write_file(h.support() / "settings.json", R"({"settingsTab":"devices"})");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
}

// Waits for the add button, then gives each device row as title, detail, state, icon kind and
// button text. The button text is null for a row without one, as this device's row is.
constexpr std::string_view read_rows = R"JS(
    await waitFor(() => document.querySelector('[data-pane="devices"] #add-device'));
    return [...document.querySelectorAll('.row.device')].map((r) => [r.querySelector('.row-title').textContent,
      r.querySelector('.row-detail').textContent, r.dataset.state,
      r.querySelector('.device-icon').classList.contains('phone') ? 'phone' : 'computer',
      r.querySelector('button')?.textContent ?? null]);
)JS";

// The whole list is compared at once, which also fixes the order of the rows and shows that "Old
// laptop" has none.
TEST(DevicesTab, ListsThisDeviceAndTheActiveOneButNotTheRemovedOne) {
    for (const WindowTheme theme : {WindowTheme::light, WindowTheme::dark}) {
        Harness h(theme);
        const Library library = make_library(h.support(), true);
        open_devices_tab(h);
        using nlohmann::json;
        // The expected text is built as JSON and dumped, so the quotes inside the markup name are
        // escaped just as in the page's answer.
        EXPECT_EQ(h.run_js("main", script(read_rows)),
                  json::array({json::array({"desk", "This PC", "me", "computer", nullptr}),
                               json::array({name_canary, "Not synced yet", "never", "phone", "Remove…"}),
                               json::array({"Phone", "Synced 2h ago", "synced", "phone", "Remove…"})})
                      .dump());
        // Had the name been parsed as markup, there would be an img element and its onerror would
        // have set window.pwned. An unset value is turned into null to have a place in the JSON.
        EXPECT_EQ(h.run_js("main", "return [document.querySelectorAll('#pane img').length, window.pwned ?? null];"),
                  "[0,null]");
        // With other devices listed the introduction is gone, and the pane holds one switch, the
        // one for voices.
        EXPECT_EQ(h.run_js("main", R"JS(
            return [document.querySelector('.devices-says'), document.querySelector('.group-title').textContent,
                    document.querySelectorAll('[data-pane="devices"] .switch').length];
        )JS"),
                  R"([null,"Devices",1])");
        h.snapshot("main", theme == WindowTheme::dark ? "settings-devices-dark" : "settings-devices-light");
        EXPECT_EQ(h.run_js("main", "return window.__violations;"), "[]");
    }
}

// A library of one is shown as if there were none: no row even for this device and no voices
// switch, just the introduction and the add button.
TEST(DevicesTab, AStoreWithOnlyThisDeviceShowsTheIntroduction) {
    Harness h;
    const auto me = vobi::lan::load_or_create_identity(h.support());
    {
        // The inner block ends the test's own handle on the store before the window opens.
        auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(h.support()), me->device_id);
        ASSERT_TRUE(vobi::lan::sync_found_library(*store, *me, {.name = "desk", .platform = "linux", .version = "0.2.5"}, seconds_now()));
    }
    open_devices_tab(h);
    EXPECT_EQ(h.run_js("main", script(R"JS(
        await waitFor(() => document.querySelector('.devices-says'));
        return [document.querySelector('.devices-says').textContent.startsWith('Sync your notes'),
                document.querySelectorAll('.row.device').length, document.querySelectorAll('.switch').length,
                document.getElementById('add-device').textContent];
    )JS")),
              R"([true,0,0,"Add a device…"])");
}

// One window goes through three rounds: Escape, Cancel, then the confirmed removal. The first two
// must leave both the store and the page's row in place, since the next round clicks the same
// row's button again.
TEST(DevicesTab, RemovingADeviceAsksFirstAndTheCancelLeavesIt) {
    Harness h;
    const Library library = make_library(h.support());
    open_devices_tab(h);
    // Run for its wait alone: the next script clicks a row's button without waiting for the rows
    // to be drawn.
    h.run_js("main", script(read_rows));
    // Cancel has the focus; Escape and Cancel both close without removing.
    EXPECT_EQ(h.run_js("main", script(R"JS(
        const ask = async () => {
          document.querySelector('.row.device[data-state="synced"] button').click();
          await waitFor(() => document.querySelector('[role="dialog"]'));
          return document.querySelector('[role="dialog"]');
        };
        let dialog = await ask();
        const seen = [dialog.querySelector('.sheet-title').textContent, document.activeElement.id,
                      document.getElementById('remove-confirm').textContent];
        dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
        seen.push(document.querySelector('[role="dialog"]') === null);
        dialog = await ask();
        document.getElementById('remove-cancel').click();
        seen.push(document.querySelector('[role="dialog"]') === null, document.activeElement.textContent);
        return seen;
    )JS")),
              R"(["Remove Phone?","remove-cancel","Remove",true,true,"Remove…"])");
    EXPECT_EQ(paired(h.support(), library).count(library.phone.device_id), 1u);
    // A removal that was asked for but failed would leave the store unchanged too, so the count of
    // requests is checked as well.
    EXPECT_EQ(h.count("main:devices_remove"), 0);

    // The question is opened in a script of its own, so that it is still on screen for the
    // snapshot; the next script confirms it.
    h.run_js("main", script(R"JS(
        document.querySelector('.row.device[data-state="synced"] button').click();
        await waitFor(() => document.getElementById('remove-confirm'));
        return 0;
    )JS"));
    h.snapshot("main", "settings-devices-remove");
    // With the phone gone this device is alone, so the introduction comes back. Its appearance is
    // the sign that the removal is done and the tab redrawn.
    EXPECT_EQ(h.run_js("main", script(R"JS(
        document.getElementById('remove-confirm').click();
        await waitFor(() => document.querySelector('.devices-says'));
        return [document.querySelectorAll('.row.device').length, document.querySelector('[role="dialog"]')];
    )JS")),
              "[0,null]");
    EXPECT_EQ(paired(h.support(), library), (std::set<vobi::sync::DeviceId>{library.me.device_id}));
}

// Needs a library with another device, because the switch is not drawn for a device on its own.
// Nothing is stored for it beforehand and it starts on, so one click turns it off.
TEST(DevicesTab, TheVoicesSwitchIsStored) {
    Harness h;
    const Library library = make_library(h.support());
    open_devices_tab(h);
    EXPECT_EQ(h.run_js("main", script(R"JS(
        await waitFor(() => document.querySelector('[data-pane="devices"] .switch'));
        document.querySelector('[data-pane="devices"] .switch').click();
        await waitFor(() => document.querySelector('.switch').getAttribute('aria-checked') === 'false');
        return document.querySelector('.switch').getAttribute('aria-label');
    )JS")),
              R"("Recognize voices on all my devices")");
    // The page's switch could turn without anything being written, so the value is read back
    // through a separate handle on the store.
    auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(h.support()), library.me.device_id);
    EXPECT_EQ(*vobi::sync::sync_meta_get(*store, "voices"), "off");
}

// A redraw asked by the window's focus shows the new status and keeps the
// focus on the control that had it.
TEST(DevicesTab, ARedrawKeepsTheFocusedButton) {
    Harness h;
    const Library library = make_library(h.support());
    open_devices_tab(h);
    h.run_js("main", script(R"JS(
        await waitFor(() => document.querySelector('.row.device[data-state="synced"] button'));
        document.querySelector('.row.device[data-state="synced"] button').focus();
        return 0;
    )JS"));
    {
        // Overwrites the phone's last sync behind the page's back, under the same key the fixture
        // used. The row on screen still says "2h", so the wait for "4h" below cannot be met by the
        // old drawing; the extra minute keeps the age clear of the hour's edge.
        auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(h.support()), library.me.device_id);
        ASSERT_TRUE(vobi::sync::sync_meta_set(
            *store, std::string(vobi::sync::meta_key::last_sync_prefix) + vobi::encode_hex(library.phone.device_id),
            std::to_string(seconds_now() - 4 * 3600 - 60)));
    }
    // The focused element must be a different one than before, which proves that the row was
    // rebuilt, and yet carry the same device id, which proves that the focus was put back on the
    // phone's button.
    EXPECT_EQ(h.run_js("main", script(R"JS(
        const before = document.activeElement;
        window.dispatchEvent(new Event('focus'));
        await waitFor(() => document.querySelector('.row.device[data-state="synced"] .row-detail').textContent ===
          'Synced 4h ago');
        return [document.activeElement !== before, document.activeElement.dataset.device ?? null];
    )JS")),
              nlohmann::json::array({true, vobi::encode_hex(library.phone.device_id)}).dump());
}

// zbarimg's reading of a picture: the bytes of the code found, as they are.
std::string decoded(const fs::path& png) {
    // Raw output leaves out the code's type name and the binary setting keeps its bytes
    // unconverted, so the result can go straight to the link parser.
    return testkit::run({"zbarimg", "--quiet", "--nodbus", "--raw", "-Sbinary", "--oneshot", png.string()}).out;
}

// Follows the link all the way: drawn by the page, photographed, read by an outside program and
// parsed, then compared with the identity on disk. Both themes are tried because the code must be
// readable from the picture in each.
TEST(DevicesTab, TheAddDeviceSheetShowsThePairingLinkAsAQrCode) {
    for (const WindowTheme theme : {WindowTheme::light, WindowTheme::dark}) {
        Harness h(theme);
        open_devices_tab(h);
        // The resize listener is added before the first check, so the promise is settled whether
        // the window has already grown or grows later.
        EXPECT_EQ(h.run_js("main", script(R"JS(
            await waitFor(() => document.getElementById('add-device'));
            document.getElementById('add-device').click();
            await waitFor(() => document.getElementById('pairing-qr'));
            // The window grows to hold the sheet.
            const fits = () => document.querySelector('.sheet-body.pairing .sheet-actions').getBoundingClientRect()
              .bottom <= window.innerHeight;
            await new Promise((resolve) => {
              const check = () => fits() && resolve();
              window.addEventListener('resize', check);
              check();
            });
            const code = document.getElementById('pairing-qr').getBoundingClientRect();
            return [document.querySelector('.sheet-title').textContent, Math.round(code.width),
                    Math.round(code.height), code.bottom <= window.innerHeight,
                    document.querySelectorAll('.sheet-body.pairing p').length, document.activeElement.textContent];
        )JS")),
                  R"(["Add a device",196,196,true,3,"Cancel"])");
        // The page saw the window grow; the picture is taken once the window
        // itself has the height the frame asked for and a frame was painted.
        const int want = std::clamp(
            std::stoi(h.run_js("main", "return Math.ceil(document.getElementById('frame').getBoundingClientRect().height);")),
            220, 820);
        // The frame's height is rounded up and kept between 220 and 820: 640.3 gives 641, while
        // 900 gives 820. Waiting for exactly that height keeps the picture from being taken
        // halfway through the resize.
        ASSERT_TRUE(h.spin_until([&] { return window_height(h) == want; })) << window_height(h) << " for " << want;
        // The first callback runs before its frame is painted; the second comes with the next
        // frame, when the first has had its turn.
        h.run_js("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 0;");
        const fs::path shot =
            h.snapshot("main", theme == WindowTheme::dark ? "settings-devices-pairing-dark" : "settings-devices-pairing");
        const std::string text = decoded(shot);
        const auto offer = vobi::lan::parse_pairing_link(text);
        ASSERT_TRUE(offer.has_value()) << text;
        // The link is this machine's: its noise key and the default port.
        const auto me = vobi::lan::read_sync_identity(h.support());
        ASSERT_TRUE(me.has_value());
        // The link must carry the public half of the key, so it is derived again from the stored
        // secret for the comparison.
        EXPECT_EQ(offer->key, vobi::lan::x25519_public_key(me->noise_secret.span()));
        EXPECT_EQ(offer->port, 52421);

        // The first button of the sheet is Cancel. Closing the sheet hands the focus back to the
        // button that opened it.
        EXPECT_EQ(h.run_js("main", script(R"JS(
            document.querySelector('.sheet-actions button').click();
            await waitFor(() => !document.querySelector('[role="dialog"]'));
            return document.activeElement.id;
        )JS")),
                  R"("add-device")");
    }
}

}  // namespace
