/*
 * Checks how sync_load_paired_devices turns the rows of an on-disk sync store into the list of
 * devices, deletions and epoch keys that one device works with. Each test fills a StoreFixture
 * with device and epoch rows, loads once, and inspects the resulting PairedDevices. Every row goes
 * through the same local apply with a clock that moves forward, so the order of the calls is also
 * the order of the stamps. Whether an epoch key is held depends on its seal: recipient, library
 * and epoch id must all match what the loader expects.
 */
#include <gtest/gtest.h>

#include "lan_test_support.hpp"
#include "testkit/testkit.hpp"
#include "vobi-core/lan/envelope.hpp"
#include "vobi-core/lan/paired_devices.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_apply.hpp"

namespace {

using namespace lantest;
using nlohmann::json;
using vobi::sync::LocalChange;
using vobi::sync::make_row_id;

// Members are built in this order and destroyed in reverse: the store needs me.device_id and a
// path under dir, and it closes before the directory goes away.
struct StoreFixture {
    testkit::TempDir dir;
    SyncIdentity me = identity_of(1);
    vobi::sync::SyncStore store = *vobi::sync::sync_store_open_at(dir / "sync/store.sqlite", me.device_id);
    double now = 1'700'000'000;

    // The clock steps one second before each row, so a later put carries a later stamp; the tie
    // between epochs relies on that. A failed ASSERT leaves only this helper, and the test runs
    // on, marked as failed.
    void put(std::string_view kind, std::string_view object, std::string_view field, std::string_view key, json value,
             RowType ty = RowType::register_) {
        const LocalChange change{.id = make_row_id(kind, object, field, key), .value = std::move(value), .ty = ty};
        now += 1;
        ASSERT_TRUE(vobi::sync::sync_apply_local(store, std::span(&change, 1), now));
    }
    void device(const std::string& id, json noise) { put("device", id, "noise", "", std::move(noise)); }
    // An epoch key sealed to `to` under this store's library.
    void epoch(std::string_view id, json made, const SyncIdentity& to, std::uint8_t fill,
               std::optional<std::string> library = std::nullopt) {
        // All 32 bytes hold the same fill value, so one byte of an opened key tells which epoch it
        // came from.
        std::array<std::uint8_t, 32> key{};
        key.fill(fill);
        // The seal is bound to library, epoch id and recipient. The library passed here need not
        // be the one in the store's meta, which lets a test make a key that does not open.
        const auto sealed =
            sync_seal(x25519_public_key(to.noise_secret.span()), key, epoch_seal_context(library, id, to.device_id));
        put("epoch", id, "made", "", std::move(made), RowType::max);
        // The key of this row is the recipient's device id in hex, so an epoch can carry one
        // sealed copy for each device.
        put("epoch", id, "sealed", vobi::encode_hex(to.device_id), vobi::encode_hex(*sealed));
    }
    // ASSERT cannot be used in a function that returns a value, so a failed load is recorded and
    // an empty result handed back.
    PairedDevices load() {
        auto paired = sync_load_paired_devices(store, me);
        EXPECT_TRUE(paired) << (paired ? "" : paired.error().message());
        return paired ? std::move(*paired) : PairedDevices{};
    }
};

std::string noise_hex(const SyncIdentity& identity) {
    return vobi::encode_hex(x25519_public_key(identity.noise_secret.span()));
}

TEST(PairedDevicesLoader, AnEmptyStoreKnowsNoDeviceAndNoEpoch) {
    StoreFixture f;
    const PairedDevices paired = f.load();
    EXPECT_FALSE(paired.library);
    EXPECT_EQ(paired.me, f.me.device_id);
    EXPECT_TRUE(paired.devices.empty());
    EXPECT_TRUE(paired.deleted.empty());
    EXPECT_TRUE(paired.epoch_keys.empty());
    EXPECT_FALSE(paired.epoch);
    // The store's own identity fills `me` but is no member without a device row.
    EXPECT_FALSE(is_active_device(paired, f.me.device_id));
    EXPECT_FALSE(sync_epoch_key(paired, std::nullopt));
}

TEST(PairedDevicesLoader, DevicesAreMembersOnlyWithAUsableNoiseKey) {
    StoreFixture f;
    const SyncIdentity other = identity_of(2);
    const std::string good = vobi::encode_hex(other.device_id);
    f.device(good, noise_hex(other));
    // Three values of the wrong kind: a fraction, a negative number and a number where text
    // belongs. They read as 0, 0 and empty text, and the device itself stays a member.
    f.put("device", good, "proto", "", 2.5);
    f.put("device", good, "rank", "", -1);
    f.put("device", good, "version", "", 7);
    f.put("device", good, "platform", "", "linux");
    f.put("device", good, "added_by", "", vobi::encode_hex(f.me.device_id));
    struct Case {
        std::uint8_t tag;
        json noise;
    };
    // A noise key is 32 bytes, so 64 hex digits. These are one byte short (62), one byte long
    // (66), no string at all, and the right length but not hex.
    const Case refused[] = {{3, std::string(62, 'a')}, {4, std::string(66, 'a')}, {5, 42}, {6, std::string(64, 'z')}};
    for (const Case& c : refused) f.device(vobi::encode_hex(identity_of(c.tag).device_id), c.noise);
    f.device("not-a-device-id", noise_hex(other));
    const SyncIdentity gone = identity_of(7);
    const std::string gone_hex = vobi::encode_hex(gone.device_id);
    // This device has a usable key, so only the tombstone can keep it out of the members.
    f.device(gone_hex, noise_hex(gone));
    f.put("device", gone_hex, "deleted", "", true, RowType::tombstone);

    const PairedDevices paired = f.load();
    ASSERT_EQ(paired.devices.size(), 1U);
    const PairedDevice& device = paired.devices.at(other.device_id);
    EXPECT_EQ(device.noise, x25519_public_key(other.noise_secret.span()));
    EXPECT_EQ(device.name, "");
    EXPECT_EQ(device.platform, "linux");
    EXPECT_EQ(device.version, "");
    EXPECT_EQ(device.proto, 0U);
    EXPECT_EQ(device.rank, 0U);
    EXPECT_EQ(device.added_by, f.me.device_id);
    // Only the tombstoned device is listed as deleted; the ones refused for a bad key are in
    // neither collection.
    EXPECT_EQ(paired.deleted, std::set<DeviceId>{gone.device_id});
    EXPECT_TRUE(is_active_device(paired, other.device_id));
    EXPECT_FALSE(is_active_device(paired, gone.device_id));
}

TEST(PairedDevicesLoader, TheCurrentEpochHasTheLargestMadeValueThenTheLaterStamp) {
    StoreFixture f;
    ASSERT_TRUE(vobi::sync::sync_meta_set(f.store, "library", library_id));
    const std::string library(library_id);
    f.epoch("seven", 7, f.me, 7, library);
    f.epoch("five", 5, f.me, 5, library);  // newer rows, smaller made value
    f.epoch("tie-old", 9, f.me, 1, library);
    f.epoch("tie-new", 9, f.me, 2, library);
    // The next two have the largest made value, 100, but one is sealed to another device and the
    // other without the library, so neither may become current. The last has no made value and a
    // single byte as its seal.
    f.epoch("not-mine", 100, identity_of(2), 3, library);
    f.epoch("wrong-library", 100, f.me, 4, std::nullopt);
    f.put("epoch", "unmade", "sealed", vobi::encode_hex(f.me.device_id), "00");

    const PairedDevices paired = f.load();
    EXPECT_EQ(paired.library, library);
    EXPECT_EQ(paired.epoch, "tie-new");
    std::vector<std::string> held;
    for (const auto& [id, key] : paired.epoch_keys) held.push_back(id);
    // The ids come out in sorted order. Every epoch that opens is held, not just the current one,
    // so tie-old is here although tie-new won.
    EXPECT_EQ(held, (std::vector<std::string>{"five", "seven", "tie-new", "tie-old"}));
    EXPECT_EQ(paired.epoch_keys.at("five").span()[0], 5);

    // A named epoch this device cannot open falls back to the current one.
    EXPECT_EQ(sync_epoch_key(paired, "not-mine")->id, "tie-new");
    EXPECT_EQ(sync_epoch_key(paired, "five")->id, "five");
}

// No library is set in the meta, so the loader has to build its context from the absent library
// just as the fixture does. The same kind of seal fails to open once the store has a library.
TEST(PairedDevicesLoader, WithoutALibraryTheSealContextIsEmpty) {
    StoreFixture f;
    f.epoch("solo", 1, f.me, 9, std::nullopt);
    const PairedDevices paired = f.load();
    EXPECT_FALSE(paired.library);
    EXPECT_EQ(paired.epoch, "solo");
}

}  // namespace
