/*
 * Checks which voice print blobs sync_drop_peer_voice_blobs removes from a store that holds both
 * local rows and rows from a second device. Six blobs are stored first, five of them are then
 * referenced by person or meeting rows, and one drop is compared with the expected survivors. For
 * a person's print the "by" value decides, whoever stamped the row; for a meeting's prints the
 * stamping device decides.
 */
#include "vobi-core/lan/peer_voice_blobs.hpp"

#include <gtest/gtest.h>

#include "lan_test_support.hpp"
#include "testkit/testkit.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_row_table.hpp"

namespace {

using namespace lantest;
using nlohmann::json;
using vobi::sync::make_row_id;

TEST(PeerVoiceBlobs, OnlyPrintsOtherDevicesMadeLoseTheirBlobs) {
    testkit::TempDir dir;
    const SyncIdentity me = identity_of(1), other = identity_of(2);
    auto store = *vobi::sync::sync_store_open_at(dir / "sync/store.sqlite", me.device_id);
    const double now = 1'700'000'000;
    std::map<std::string, std::string> hash;
    for (const std::string name :
         {"by-other-stamped-here", "by-me-stamped-there", "bad-by", "meeting-mine", "meeting-theirs", "unreferenced"}) {
        // Each blob's content includes its name, so all six hashes differ and dropping one cannot
        // take another with it.
        hash[name] = *vobi::sync::sync_put_blob(store, "print " + name);
    }
    const std::string me_hex = vobi::encode_hex(me.device_id), other_hex = vobi::encode_hex(other.device_id);
    // A person's print row has the blob's hash as its key, while its value says which device made
    // the print.
    const auto person = [&](const std::string& key, json by) {
        return vobi::sync::LocalChange{.id = make_row_id("person", "P-1", "prints", key),
                                       .value = json{{"by", std::move(by)}},
                                       .ty = vobi::sync::row_type_of("person", "prints")};
    };
    const std::vector<vobi::sync::LocalChange> local{person(hash["by-other-stamped-here"], other_hex),
                                                     {.id = make_row_id("meeting", "m1", "voice_prints", ""),
                                                      .value = hash["meeting-mine"],
                                                      .ty = vobi::sync::row_type_of("meeting", "voice_prints")}};
    // Applying these as local changes stamps them with this device, even the print that names the
    // other one as its maker.
    ASSERT_TRUE(vobi::sync::sync_apply_local(store, local, now));

    std::vector<Row> incoming;
    // Plays a row received from the other device: its stamp lies 1000 seconds before `now`, and
    // the seqs count 1, 2, 3 as the list grows.
    const auto arrive = [&](vobi::sync::RowId id, json value) {
        Row row{.id = id, .ty = vobi::sync::row_type_of(id.kind, id.field), .value = std::move(value)};
        row.stamp = {.ms = 1'699'999'000'000, .counter = 0, .device = other.device_id};
        row.seq = incoming.size() + 1;
        incoming.push_back(row);
    };
    arrive(make_row_id("person", "P-2", "prints", hash["by-me-stamped-there"]), json{{"by", me_hex}});
    // "xyz" is no device id, so this print cannot count as made here and is dropped.
    arrive(make_row_id("person", "P-3", "prints", hash["bad-by"]), json{{"by", "xyz"}});
    arrive(make_row_id("meeting", "m2", "voice_prints", ""), hash["meeting-theirs"]);
    ASSERT_TRUE(vobi::sync::sync_apply_incoming(store, incoming, now));

    const auto dropped = sync_drop_peer_voice_blobs(store);
    ASSERT_TRUE(dropped) << dropped.error().message();
    // The three are by-other-stamped-here, bad-by and meeting-theirs. The unreferenced blob stays,
    // since no row ties it to another device.
    EXPECT_EQ(*dropped, 3U);
    const std::map<std::string, bool> kept{
        {"by-other-stamped-here", false}, {"by-me-stamped-there", true}, {"bad-by", false},
        {"meeting-mine", true},           {"meeting-theirs", false},     {"unreferenced", true}};
    for (const auto& [name, stays] : kept) EXPECT_EQ(*vobi::sync::sync_blob_exists(store, hash[name]), stays) << name;
    // A second pass finds nothing left to drop.
    EXPECT_EQ(*sync_drop_peer_voice_blobs(store), 0U);
}

}  // namespace
