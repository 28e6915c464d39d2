// The Devices tab: the pane built from rows as a table of cases, and its
// commands through the dispatcher on a real support folder and store.
#include <gtest/gtest.h>
#include <kit-sql/sqlite.hpp>
#include <testkit/testkit.hpp>
#include <vobi-core/lan/device_rows.hpp>
#include <vobi-core/lan/pairing_link.hpp>
#include <vobi-core/records/hex_text.hpp>
#include <vobi-core/sync/sync_store.hpp>

#include <cerrno>
#include <cstring>

#include "views_fixture.hpp"
#include "vobi-window/devices_pane.hpp"
#include "vobi-window/dispatcher.hpp"
#include "vobi-window/state.hpp"

using namespace vobi::window;
using nlohmann::json;

namespace {

// A fixed clock handed to the pane, so an age in a case is exact: now - 119 is always 119 seconds
// ago.
constexpr double now = 1'760'000'000;

// All 32 bytes are the same, so the hex text repeats one pair: id_of(9) is "0909…" and its first
// two characters are enough to tell the devices apart.
std::array<std::uint8_t, 32> id_of(std::uint8_t n) {
    std::array<std::uint8_t, 32> id{};
    id.fill(n);
    return id;
}

using views_fixture::english;

// This device has the highest id used in the ordering case and a name in the middle, so it can
// come first there only because is_self is set.
DeviceRowInput me_row() {
    return DeviceRowInput{.synced_at = std::nullopt,
                          .seen_at = std::nullopt,
                          .name = "desk",
                          .id = id_of(9),
                          .is_self = true,
                          .kind = DeviceKind::pc};
}
// The one time given fills both synced_at and seen_at; without it the device has never been in
// contact.
DeviceRowInput other(std::uint8_t n, std::string name, std::optional<double> synced_at = std::nullopt) {
    return DeviceRowInput{.synced_at = synced_at,
                          .seen_at = synced_at,
                          .name = std::move(name),
                          .id = id_of(n),
                          .is_self = false,
                          .kind = DeviceKind::pc};
}

TEST(DevicesPane, WithoutAnotherDeviceOnlyTheIntroductionShows) {
    // An empty list and a list with only this device must look the same. Voices stays null
    // although the switch is passed as on, and asking to remove this device's own id opens no
    // confirmation.
    for (const auto& rows : {std::vector<DeviceRowInput>{}, std::vector<DeviceRowInput>{me_row()}}) {
        const json pane = build_devices_pane(english(), rows, true, now, id_of(9));
        EXPECT_TRUE(pane.at("rows").empty());
        EXPECT_TRUE(pane.at("says").is_string());
        EXPECT_TRUE(pane.at("voices").is_null());
        EXPECT_TRUE(pane.at("confirm").is_null());
        EXPECT_EQ(pane.at("add").at("id"), "add");
    }
}

TEST(DevicesPane, RowsPutThisDeviceFirstThenNamesWithoutCaseThenIds) {
    // Given out of order on purpose. After this device come "A", "b" and the two "Same" rows;
    // plain byte order would put "b" after "Same". The equal names are settled by id, 1 before 2.
    const json pane =
        build_devices_pane(english(), {other(3, "b"), other(2, "Same"), me_row(), other(1, "Same"), other(4, "A")},
                           false, now, std::nullopt);
    std::vector<std::string> order;
    for (const json& row : pane.at("rows")) order.push_back(row.at("device").get<std::string>().substr(0, 2));
    EXPECT_EQ(order, (std::vector<std::string>{"09", "04", "03", "01", "02"}));
    EXPECT_EQ(pane.at("rows")[0].at("state"), "me");
    // This device offers no remove button, while the rows of other devices do.
    EXPECT_TRUE(pane.at("rows")[0].at("remove").is_null());
    EXPECT_EQ(pane.at("rows")[1].at("remove").at("text"), "Remove…");
    EXPECT_TRUE(pane.at("says").is_null());
    EXPECT_EQ(pane.at("voices").at("on"), false);
}

TEST(DevicesPane, AgesAndStatesFollowTheLastContact) {
    struct Case {
        std::optional<double> ago;
        std::string_view language;
        std::string state;
        std::string status;
    };
    // Ages are cut down to whole units and never fall below one minute: 119 seconds is 1m, 86399
    // seconds is 23h. A contact 50 seconds in the future also reads 1m. 60 days are 60 × 86400 =
    // 5184000 seconds: exactly that much is silent, one second less is still synced at 59d.
    const Case cases[] = {
        {30, "en", "synced", "Synced 1m ago"},         {119, "en", "synced", "Synced 1m ago"},
        {120, "en", "synced", "Synced 2m ago"},        {3600, "en", "synced", "Synced 1h ago"},
        {86399, "en", "synced", "Synced 23h ago"},     {86400, "en", "synced", "Synced 1d ago"},
        {-50, "en", "synced", "Synced 1m ago"},        {5'184'000, "en", "silent", "Not seen for 60 days"},
        {5'183'999, "en", "synced", "Synced 59d ago"}, {std::nullopt, "en", "never", "Not synced yet"},
    };
    for (const Case& c : cases) {
        // No age stands for no contact at all, and must stay an empty value instead of becoming a
        // time.
        const auto at = c.ago ? std::optional<double>(now - *c.ago) : std::nullopt;
        // This device is always row 0, so the one under test is row 1.
        const json pane = build_devices_pane(english(), {me_row(), other(1, "x", at)}, true, now, std::nullopt);
        EXPECT_EQ(pane.at("rows")[1].at("state"), c.state) << c.status;
        EXPECT_EQ(pane.at("rows")[1].at("status"), c.status);
    }
    // The day count picks singular or plural by the number. In format_duration_unit the last
    // argument chooses hours when true and minutes when false.
    EXPECT_EQ(day_count_text("pt", 1), "1 dia");
    EXPECT_EQ(day_count_text("pt", 2), "2 dias");
    EXPECT_EQ(format_duration_unit("es", 2, true), "2 h");
    EXPECT_EQ(format_duration_unit("ko", 3, false), "3분");
}

TEST(DevicesPane, OnlyAnotherListedDeviceGetsAConfirmation) {
    const auto rows = std::vector<DeviceRowInput>{me_row(), other(1, "phone")};
    const json asked = build_devices_pane(english(), rows, true, now, id_of(1));
    EXPECT_EQ(asked.at("confirm").at("device"), vobi::encode_hex(id_of(1)));
    EXPECT_EQ(asked.at("confirm").at("title"), "Remove phone?");
    EXPECT_EQ(asked.at("confirm").at("buttons")[0].at("role"), "destructive");
    // 9 is this device's own id and 7 is in no row; neither may open a confirmation, even though
    // the pane is asked for one.
    for (const auto& removing : {id_of(9), id_of(7)}) {
        EXPECT_TRUE(build_devices_pane(english(), rows, true, now, removing).at("confirm").is_null());
    }
}

// Runs the commands through the dispatcher as the settings page would, against a fresh support
// folder for each test.
struct DeviceCommands : testing::Test {
    testkit::TempDir dir;
    // Filled from dir, so dir has to stay declared above it: members are built in the order of
    // their declaration.
    Vobi state = [this] {
        Vobi s;
        s.support = dir.path();
        s.words = english();
        return s;
    }();
    NoWindows host;

    CommandReply call(std::string_view name, std::string args) {
        return views_fixture::dispatched(state, host, name, std::move(args), "settings");
    }
    // A failed command is reported with its text and gives a null value, on which a later `at`
    // throws and ends the test.
    json ok(std::string_view name, std::string args) {
        const auto reply = call(name, std::move(args));
        EXPECT_TRUE(reply) << name << ": " << (reply ? "" : reply.error());
        return reply ? json::parse(*reply) : json();
    }
};

TEST_F(DeviceCommands, AddCodeFoundsTheLibraryOnceAndEachSheetHasItsOwnCode) {
    // Looking at the pane must not create an identity as a side effect; only the add command below
    // does.
    EXPECT_TRUE(ok("devices_pane", R"({"removing":null})").at("rows").empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "sync/identity.key"));  // no store, nothing made

    const json first = ok("devices_add_code", "{}");
    EXPECT_EQ(first.at("title"), kit::words::translate(english(), "Add a Device"));
    const json& pairing = first.at("pairing");
    EXPECT_EQ(pairing.at("state"), "code");
    EXPECT_EQ(pairing.at("buttons").size(), 1U);
    EXPECT_EQ(pairing.at("notes")[0], kit::words::translate(english(), "This code works once, for 10 minutes."));
    const auto offer = vobi::lan::parse_pairing_link(pairing.at("qr").get<std::string>());
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->port, 52421);
    // Read after the command, because that is what made the identity. The store is then opened
    // with the same device id.
    const auto identity = vobi::lan::read_sync_identity(dir.path());
    auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(dir.path()), identity->device_id);
    // Two layers: the outer star takes the result of the read, and the value inside is empty when
    // the key has no row, which the next line checks.
    const auto library = *vobi::sync::sync_meta_get(*store, "library");
    ASSERT_TRUE(library);

    // A second sheet gets a new code but must keep the library founded by the first; a new library
    // id here would part this device from those already paired.
    const json second = ok("devices_add_code", "{}");
    EXPECT_NE(second.at("pairing").at("qr"), pairing.at("qr"));
    EXPECT_EQ(*vobi::sync::sync_meta_get(*store, "library"), library);
}

TEST_F(DeviceCommands, AStoreWhoseLibraryCannotBeReadShowsNoCode) {
    // Founds the store first, so that there is a library row to damage.
    ok("devices_add_code", "{}");
    const auto identity = vobi::lan::read_sync_identity(dir.path());
    const auto path = vobi::sync::sync_store_path(dir.path());
    {
        // A damaged store: its meta rows read, all but "library", which
        // fails as a damaged page would.
        auto db = kit::sql::Database::open(path);
        // The statements below put a view named meta over a copy of the table. SQLite's json()
        // raises an error on the malformed '{', so only a select of the "library" row fails, while
        // the other keys come through the ELSE branch. The block closes this connection before the
        // store is opened again.
        ASSERT_TRUE(db);
        ASSERT_TRUE(
            db->exec("CREATE TABLE meta_rows AS SELECT key, value FROM meta; DROP TABLE meta;"
                     "UPDATE meta_rows SET value = '{' WHERE key = 'library';"
                     "CREATE VIEW meta AS SELECT key, CASE WHEN key = 'library' THEN json(value) "
                     "ELSE value END AS value FROM meta_rows;"));
    }
    // Opening still has to succeed, so that the failure comes from reading the library row and not
    // from the store as a whole.
    auto store = vobi::sync::sync_store_open_at(path, identity->device_id);
    ASSERT_TRUE(store) << store.error().message();
    const auto read = vobi::sync::sync_meta_get(*store, "library");
    ASSERT_FALSE(read);
    // The command must pass on the message of the read as it is. Treating the failed read as a
    // missing library would found a second one over the first.
    const auto refused = call("devices_add_code", "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), read.error().message());
    EXPECT_TRUE(refused.error().starts_with("sqlite: ")) << refused.error();
}

TEST_F(DeviceCommands, APlainFileWhereTheSyncFolderGoesIsNamedInTheFailure) {
    // A plain file takes the name the folder needs, so creating the folder fails with ENOTDIR. The
    // expected text is built with strerror because the wording belongs to the system.
    testkit::write_file(dir / "sync", "not a folder");
    const std::string expected = std::string("vobi-core-lan: create sync dir: ") + std::strerror(ENOTDIR);
    // Both commands need the store, so both must stop at the folder with the same message.
    for (const auto& [name, args] : {std::pair<std::string_view, std::string>{"devices_add_code", "{}"},
                                     {"devices_set_voices", R"({"on":false})"}}) {
        const auto refused = call(name, args);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), expected) << name;
    }
    // Neither command may replace the user's file, and the pane must still answer, with no rows,
    // since it only reads.
    EXPECT_EQ(testkit::read_file(dir / "sync"), "not a folder");
    EXPECT_TRUE(ok("devices_pane", R"({"removing":null})").at("rows").empty());
}

TEST_F(DeviceCommands, RemoveTakesAnotherDeviceOutAndRefusesBadOrOwnIds) {
    ok("devices_add_code", "{}");
    const auto identity = vobi::lan::read_sync_identity(dir.path());
    {
        // The phone is written straight into the store in place of a real pairing. Its public key
        // is derived from this device's own secret, which is enough for a row that is only listed
        // and removed. The block closes the store before the commands run.
        auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(dir.path()), identity->device_id);
        const auto rows = vobi::lan::make_device_rows(
            id_of(1), vobi::lan::x25519_public_key(identity->noise_secret.span()),
            {.name = "phone", .platform = "ios", .version = "1", .proto = 1, .rank = 1}, identity->device_id);
        ASSERT_TRUE(vobi::sync::sync_apply_local(*store, rows, now));
    }
    const std::string phone = vobi::encode_hex(id_of(1));
    const json pane = ok("devices_pane", R"({"removing":")" + phone + R"("})");
    ASSERT_EQ(pane.at("rows").size(), 2U);
    // The kind comes from the stored platform: "ios" is shown as a phone.
    EXPECT_EQ(pane.at("rows")[1].at("kind"), "phone");
    EXPECT_EQ(pane.at("confirm").at("device"), phone);
    // An id that is not hex simply gives no confirmation in the pane, while the remove command
    // below refuses it with an error.
    EXPECT_TRUE(ok("devices_pane", R"({"removing":"xyz"})").at("confirm").is_null());

    // Text that is no id and this device's own valid id are refused with the same words.
    for (const std::string& bad : {std::string("xyz"), vobi::encode_hex(identity->device_id)}) {
        const auto refused = call("devices_remove", R"({"device":")" + bad + R"("})");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "invalid device id");
    }
    // With the phone gone only this device is left, and the pane goes back to the introduction
    // without rows.
    EXPECT_TRUE(ok("devices_remove", R"({"device":")" + phone + R"("})").at("rows").empty());
}

TEST_F(DeviceCommands, TheVoicesSwitchIsStoredAndShownBack) {
    ok("devices_add_code", "{}");
    const auto identity = vobi::lan::read_sync_identity(dir.path());
    {
        // Another device has to be listed, because the pane's voices part is null without one.
        auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(dir.path()), identity->device_id);
        const auto rows = vobi::lan::make_device_rows(
            id_of(1), vobi::lan::x25519_public_key(identity->noise_secret.span()),
            {.name = "phone", .platform = "ios", .version = "1", .proto = 1, .rank = 1}, identity->device_id);
        ASSERT_TRUE(vobi::sync::sync_apply_local(*store, rows, now));
    }
    struct Case {
        bool on;
        std::string stored;
    };
    // Off comes first and on second, so the second case has to overwrite a stored value rather
    // than match a default.
    for (const Case& c : {Case{false, "off"}, Case{true, "on"}}) {
        const json pane = ok("devices_set_voices", c.on ? R"({"on":true})" : R"({"on":false})");
        EXPECT_EQ(pane.at("voices").at("on"), c.on);
        // Opened anew after each command, so the check reads what was written to the store and not
        // just what the pane replied. The switch is kept as the text "on" or "off".
        auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(dir.path()), identity->device_id);
        EXPECT_EQ(*vobi::sync::sync_meta_get(*store, "voices"), c.stored);
    }
}

}  // namespace
