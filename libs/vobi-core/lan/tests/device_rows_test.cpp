/*
 * Checks how a device library is founded, shrunk, re-keyed and repaired, using a real SQLite store
 * in a temporary directory. Each test builds its own Library, changes it through the functions
 * under test or by writing raw rows, then reads back rows or a PairedDevices view. Epoch ids have
 * the form number, dash, hex id of the device that made them, so the tests can follow the
 * numbering across removals. Times come from one rising clock per Library.
 */
#include "vobi-core/lan/device_rows.hpp"

#include <gtest/gtest.h>

#include "lan_test_support.hpp"
#include "testkit/testkit.hpp"
#include "vobi-core/lan/paired_devices.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_queries.hpp"

namespace {

using namespace lantest;
using nlohmann::json;

const DeviceInfo this_computer{.name = "desk", .platform = "linux", .version = "0.2.5", .proto = 1, .rank = 1};

// Member order matters: the store is opened inside dir with the id from me, and it is destroyed
// before dir removes the files.
struct Library {
    testkit::TempDir dir;
    SyncIdentity me = identity_of(1);
    vobi::sync::SyncStore store = *vobi::sync::sync_store_open_at(dir / "sync/store.sqlite", me.device_id);
    double now = 1'700'000'000;

    // Returns the time after the step, so the first call gives 1'700'000'001 and each later write
    // is newer than the one before.
    double tick() { return now += 1; }
    void enrol(const SyncIdentity& other) {
        const auto rows = make_device_rows(other.device_id, x25519_public_key(other.noise_secret.span()), this_computer,
                                           me.device_id);
        // A failed ASSERT in a helper returns from the helper alone; the calling test carries on
        // with the device missing.
        ASSERT_TRUE(vobi::sync::sync_apply_local(store, rows, tick()));
    }
    std::vector<Row> rows_of(std::string_view kind, std::string_view object) {
        return *vobi::sync::sync_rows_of_object(store, kind, object);
    }
    std::vector<std::string> sealed_for(const std::string& epoch) {
        std::vector<std::string> keys;
        for (const Row& row : rows_of("epoch", epoch)) {
            // An epoch object also holds a "made" row with its number. For "sealed" rows the key
            // is the recipient's device id in hex, so the result lists who can open the epoch.
            if (row.id.field == "sealed") keys.push_back(row.id.key);
        }
        return keys;
    }
    // Builds the view from the store at each call, so a copy taken before a write doesn't show
    // that write.
    PairedDevices paired() { return *sync_load_paired_devices(store, me); }
};

// Stands for an operating system that can't supply random bytes.
bool no_random(std::span<std::uint8_t>) { return false; }

TEST(DeviceRows, FoundingWritesTheLibraryThisDeviceAndTheFirstEpochSealedToIt) {
    Library lib;
    const auto library = sync_found_library(lib.store, lib.me, this_computer, lib.tick());
    ASSERT_TRUE(library) << library.error().message();
    EXPECT_EQ(library->size(), 32U);
    EXPECT_EQ(*vobi::sync::sync_meta_get(lib.store, "library"), *library);
    const std::string me = vobi::encode_hex(lib.me.device_id);
    const auto device = lib.rows_of("device", me);
    std::vector<std::string> fields;
    for (const Row& row : device) fields.push_back(row.id.field);
    // Rows come back sorted by field name, which is what makes the indexes below valid: 0 is
    // added_by and 4 is proto.
    EXPECT_EQ(fields, (std::vector<std::string>{"added_by", "name", "noise", "platform", "proto", "rank", "version"}));
    EXPECT_EQ(device[0].value, me);
    EXPECT_EQ(device[4].value, 1);
    const std::string epoch = "1-" + me;
    // In the same field order "made" comes ahead of "sealed", so the front row holds the epoch
    // number.
    EXPECT_EQ(lib.rows_of("epoch", epoch).front().value, 1);
    EXPECT_EQ(lib.sealed_for(epoch), std::vector<std::string>{me});
    const PairedDevices paired = lib.paired();
    EXPECT_EQ(paired.epoch, epoch);
    EXPECT_TRUE(is_active_device(paired, lib.me.device_id));
}

TEST(DeviceRows, WithoutRandomnessFoundingStoresNothing) {
    Library lib;
    const auto library = sync_found_library(lib.store, lib.me, this_computer, lib.tick(), no_random);
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error().message(), "no randomness from the OS");
    // The outer star unwraps the read result; the check is on the optional inside, which is empty
    // when no library id was stored.
    EXPECT_FALSE(*vobi::sync::sync_meta_get(lib.store, "library"));
    EXPECT_TRUE(vobi::sync::sync_list_objects(lib.store, "device")->empty());
}

TEST(DeviceRows, RemovalTombstonesTheDeviceAndSealsTheNextEpochToTheRest) {
    Library lib;
    ASSERT_TRUE(sync_found_library(lib.store, lib.me, this_computer, lib.tick()));
    const SyncIdentity b = identity_of(2), c = identity_of(3);
    // Both devices join after epoch 1 was sealed, so the next epoch is the first that can include
    // them.
    lib.enrol(b);
    lib.enrol(c);
    // "made" values that are no epoch number do not count.
    const std::vector<vobi::sync::LocalChange> odd{
        {.id = vobi::sync::make_row_id("epoch", "odd-a", "made", ""), .value = "9"},
        {.id = vobi::sync::make_row_id("epoch", "odd-b", "made", ""), .value = -4},
        {.id = vobi::sync::make_row_id("epoch", "odd-c", "made", ""), .value = 2.5}};
    ASSERT_TRUE(vobi::sync::sync_apply_local(lib.store, odd, lib.tick()));

    const auto epoch = sync_remove_paired_device(lib.store, lib.me, c.device_id, lib.tick());
    ASSERT_TRUE(epoch) << epoch.error().message();
    EXPECT_EQ(*epoch, "2-" + vobi::encode_hex(lib.me.device_id));
    auto sealed = lib.sealed_for(*epoch);
    // Both lists are sorted because the comparison is about who is included, not about row order.
    std::sort(sealed.begin(), sealed.end());
    std::vector<std::string> expected{vobi::encode_hex(lib.me.device_id), vobi::encode_hex(b.device_id)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sealed, expected);
    const PairedDevices paired = lib.paired();
    EXPECT_TRUE(paired.deleted.contains(c.device_id));
    EXPECT_EQ(paired.epoch, *epoch);

    // An id no row names is still tombstoned, and another epoch starts.
    const auto again = sync_remove_paired_device(lib.store, lib.me, identity_of(9).device_id, lib.tick());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "3-" + vobi::encode_hex(lib.me.device_id));
    EXPECT_TRUE(lib.paired().deleted.contains(identity_of(9).device_id));
}

TEST(DeviceRows, RemovalRefusesThisDeviceAndOutsideALibraryFailsAfterTheTombstone) {
    Library lib;
    const SyncIdentity b = identity_of(2);
    // No library exists yet, so no epoch can follow. The tombstone is written before that is found
    // out, and it stays even though the call reports an error.
    const auto outside = sync_remove_paired_device(lib.store, lib.me, b.device_id, lib.tick());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), "not in a library");
    EXPECT_TRUE(lib.paired().deleted.contains(b.device_id));

    ASSERT_TRUE(sync_found_library(lib.store, lib.me, this_computer, lib.tick()));
    const auto own = sync_remove_paired_device(lib.store, lib.me, lib.me.device_id, lib.tick());
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().message(), "invalid device id");
    // The refusal comes before any tombstone; otherwise this device would have removed itself.
    EXPECT_TRUE(is_active_device(lib.paired(), lib.me.device_id));
}

TEST(DeviceRows, ADeviceWithALowOrderKeyIsLeftOutOfTheEpoch) {
    Library lib;
    ASSERT_TRUE(sync_found_library(lib.store, lib.me, this_computer, lib.tick()));
    const SyncIdentity bad = identity_of(4);
    // A "noise" row alone is enough to make a device count as active.
    const std::vector<vobi::sync::LocalChange> rows{
        {.id = vobi::sync::make_row_id("device", vobi::encode_hex(bad.device_id), "noise", ""),
         .value = std::string(64, '0')}};
    ASSERT_TRUE(vobi::sync::sync_apply_local(lib.store, rows, lib.tick()));
    // Shows that the device passes the membership test, so its absence below comes from the
    // sealing step. One unusable key must not keep the other devices from getting a new epoch.
    ASSERT_TRUE(is_active_device(lib.paired(), bad.device_id));
    const auto epoch = sync_rotate_epoch(lib.store, lib.me, lib.tick());
    ASSERT_TRUE(epoch) << epoch.error().message();
    EXPECT_EQ(lib.sealed_for(*epoch), std::vector<std::string>{vobi::encode_hex(lib.me.device_id)});
}

TEST(DeviceRows, AHalfFoundedLibraryIsCompletedNotFoundedAgain) {
    struct Case {
        std::string_view name;
        bool with_device_rows;
    };
    // The two cases stop founding at successive points: after the library id, and after this
    // device's rows but before an epoch.
    for (const Case c : {Case{"library id only", false}, Case{"no epoch", true}}) {
        Library lib;
        ASSERT_TRUE(vobi::sync::sync_meta_set(lib.store, "library", library_id));
        if (c.with_device_rows) {
            const auto rows = make_device_rows(lib.me.device_id, x25519_public_key(lib.me.noise_secret.span()),
                                               this_computer, lib.me.device_id);
            ASSERT_TRUE(vobi::sync::sync_apply_local(lib.store, rows, lib.tick()));
        }
        const auto repaired = sync_repair_library(lib.store, lib.me, this_computer, lib.tick());
        ASSERT_TRUE(repaired) << c.name;
        // The stored id has to survive, since a new one would split this device from peers that
        // know the old one.
        EXPECT_EQ(*repaired, library_id) << c.name;
        const PairedDevices paired = lib.paired();
        EXPECT_TRUE(is_active_device(paired, lib.me.device_id)) << c.name;
        EXPECT_TRUE(paired.epoch) << c.name;
        // A whole library is left as it is.
        const auto seq = lib.store.log.seq;
        ASSERT_TRUE(sync_repair_library(lib.store, lib.me, this_computer, lib.tick()));
        // The log sequence would rise with any row written, so an equal value shows the second
        // repair wrote none, even with a later time.
        EXPECT_EQ(lib.store.log.seq, seq) << c.name;
    }
    // With nothing stored at all, repair founds a new library and returns its id.
    Library empty;
    const auto founded = sync_repair_library(empty.store, empty.me, this_computer, empty.tick());
    ASSERT_TRUE(founded);
    EXPECT_EQ(*vobi::sync::sync_meta_get(empty.store, "library"), *founded);
}

}  // namespace
