/*
 * Covers voice prints as synced data: when they are withheld from other devices, which device a
 * print came from, and how prints and their blobs turn into each other. Rows hold hashes while the
 * bytes lie in the blob table, so a row can arrive before its blob or name one that is damaged. A
 * meeting keeps its prints as one JSON blob named by the row's value; a person's print is a blob
 * of model name and floats, named by the row's separate hash.
 */
#include "vobi-core/sync/sync_voice_prints.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_fields.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
using nlohmann::json;

constexpr double now_s = 1000.0;
constexpr std::string_view model = "wespeaker-resnet34";

// Rows go in as incoming ones because they then carry the stamp and seq of another device, which a
// local change does not let the test choose.
void put(SyncStore& s, const std::vector<Row> rows) { ok(sync_apply_incoming(s, rows, now_s)); }

TEST(SyncVoicePrints, TheSwitchWithholdsVoicePrintsButNotTakes) {
    const std::string take = "{\"turns\":null,\"labels\":null,\"context\":null}";
    const std::string print = print_blob_bytes(model, {0.5f, -1.0f});
    const std::string voices = R"({"Speaker 1":[0.5,-1.0]})";
    const std::string take_hash = blob_hash_hex(take);
    const std::string print_hash = blob_hash_hex(print);
    const std::string voices_hash = blob_hash_hex(voices);
    const Stamp t{5, 0, device(2)};
    const std::vector<Row> rows{
        cell("meeting", "1-a", "take", take_hash, t, 1, RowType::blob),
        cell("meeting", "1-a", "voice_prints", voices_hash, t, 2, RowType::blob),
        cell("person", "p", "prints", json{{"model", model}}, t, 3, RowType::set, print_hash),
    };
    // Only the exact text "off" withholds: "Off" and a missing value both leave sharing on.
    const struct {
        std::optional<std::string> value;  // meta "voices"
        bool withheld;
    } cases[] = {{"off", true}, {"Off", false}, {"on", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        const std::string name = c.value.value_or("<absent>");
        ScratchStore s;
        put(s.store, rows);
        if (c.value) {
            ASSERT_TRUE(sync_meta_set(s.store, "voices", *c.value));
        }
        EXPECT_EQ(ok(voice_sharing_off(s.store)), c.withheld) << name;

        // No blob has been stored yet, so the list comes from the hashes that the rows name. It is
        // expected in ascending order, hence the sort, and the take's hash is in it whatever the
        // switch says.
        std::vector<std::string> wanted{take_hash};
        if (!c.withheld) wanted = {take_hash, print_hash, voices_hash};
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(ok(shared_blob_hashes(s.store)), wanted) << name;

        EXPECT_EQ(ok(shared_blob_put(s.store, take_hash, take)), true) << name;
        EXPECT_EQ(ok(shared_blob_put(s.store, print_hash, print)), !c.withheld) << name;
        EXPECT_EQ(ok(shared_blob_put(s.store, voices_hash, voices)), !c.withheld) << name;
        // The hash is known but the bytes do not match it, so the blob is turned down even for a
        // take.
        EXPECT_EQ(ok(shared_blob_put(s.store, take_hash, "other bytes")), false) << name;

        // Blobs this device made itself are still not served.
        ASSERT_TRUE(sync_put_blob(s.store, print));
        // sync_put_blob stores without regard to the switch. The bytes are now present in every
        // case, so an empty answer below comes from the switch and not from a missing blob.
        ASSERT_TRUE(sync_put_blob(s.store, voices));
        EXPECT_EQ(ok(shared_blob_get(s.store, take_hash)), std::optional<std::string>{take}) << name;
        EXPECT_EQ(ok(shared_blob_get(s.store, print_hash)).has_value(), !c.withheld) << name;
        EXPECT_EQ(ok(shared_blob_get(s.store, voices_hash)).has_value(), !c.withheld) << name;
    }
}

TEST(SyncVoicePrints, WhichBlobsAreVoicePrints) {
    ScratchStore s;
    const Stamp t{5, 0, device(2)};
    // The names "t", "v" and "removed" are not real hashes and have no blobs: what a blob is
    // follows from the rows that name it, not from its bytes.
    put(s.store, {
                     cell("meeting", "1-a", "take", "t", t, 1, RowType::blob),
                     cell("meeting", "1-a", "voice_prints", "v", t, 2, RowType::blob),
                     cell("person", "p", "prints", nullptr, t, 3, RowType::set, "removed"),
                 });
    EXPECT_EQ(ok(is_voice_print_blob(s.store, "t")), false);
    EXPECT_EQ(ok(is_voice_print_blob(s.store, "v")), true);
    EXPECT_EQ(ok(is_voice_print_blob(s.store, "removed")), true);  // a removed print is still one
    EXPECT_EQ(ok(is_voice_print_blob(s.store, "unknown")), false);
}

TEST(SyncVoicePrints, PrintRowDevice) {
    const Stamp t{5, 0, device(2)};
    const std::string by = encode_hex(device(7));
    std::string upper = by;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // A valid `by` in the value names the device; otherwise the device of the row's stamp, here 2,
    // is used. 62 digits make 31 bytes and so fall back, as do a number, a missing `by` and a null
    // value.
    const struct {
        std::string_view name;
        json value;
        DeviceId device;
    } cases[] = {
        {"by", json{{"by", by}}, device(7)},
        {"by in capitals", json{{"by", upper}}, device(7)},
        {"62 digits", json{{"by", by.substr(2)}}, device(2)},
        {"not a text", json{{"by", 7}}, device(2)},
        {"no by", json::object(), device(2)},
        {"removed", nullptr, device(2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(print_row_device(cell("person", "p", "prints", c.value, t, 1, RowType::set, "h")), c.device)
            << c.name;
    }
}

TEST(SyncVoicePrints, OriginPrefersPersonRowsThenTheSmallestMeeting) {
    ScratchStore s(device(1));
    // Both numbers are exact in binary, so the floats read from the JSON below give the same bytes
    // and the same hash.
    const VoicePrint print{0.25f, 0.5f};
    const std::string hash = blob_hash_hex(print_blob_bytes(model, print));
    const std::string voices = R"({"Speaker 1":[0.25,0.5]})";
    const std::string damaged = "{not json";
    ASSERT_TRUE(sync_put_blob(s.store, voices));
    ASSERT_TRUE(sync_put_blob(s.store, damaged));
    // Going up by meeting, 1-0 names a missing blob and 1-a a damaged one; both are passed over,
    // and 1-b gives device 3. The rows are put in descending order, so taking the first one
    // inserted would give device 4.
    put(s.store,
        {
            cell("meeting", "1-c", "voice_prints", blob_hash_hex(voices), Stamp{5, 0, device(4)}, 1, RowType::blob),
            cell("meeting", "1-b", "voice_prints", blob_hash_hex(voices), Stamp{5, 0, device(3)}, 1, RowType::blob),
            cell("meeting", "1-a", "voice_prints", blob_hash_hex(damaged), Stamp{5, 0, device(5)}, 1, RowType::blob),
            cell("meeting", "1-0", "voice_prints", blob_hash_hex("missing"), Stamp{5, 0, device(6)}, 1, RowType::blob),
        });
    EXPECT_EQ(ok(voice_print_origin(s.store, hash, model)), std::optional<DeviceId>{device(3)});
    EXPECT_EQ(ok(voice_print_origin(s.store, hash, "another model")), std::nullopt);

    // This row's stamp is older than those of the meetings, yet it wins, because person rows are
    // asked first. Its `by` names device 8, which goes before the stamp's device 2.
    put(s.store, {cell("person", "p", "prints", json{{"by", encode_hex(device(8))}}, Stamp{1, 0, device(2)}, 2,
                       RowType::set, hash)});
    EXPECT_EQ(ok(voice_print_origin(s.store, hash, model)), std::optional<DeviceId>{device(8)});
}

TEST(SyncVoicePrints, MeetingPrintsReadBackFromTheirBlob) {
    ScratchStore s;
    const std::string voices = R"({"Speaker 1":[0.25,0.5],"Me":[]})";
    ASSERT_TRUE(sync_put_blob(s.store, voices));
    const Stamp t{5, 0, device(2)};
    const Row good = cell("meeting", "1-a", "voice_prints", blob_hash_hex(voices), t, 1, RowType::blob);
    const Row number = cell("meeting", "1-a", "voice_prints", 5, t, 1, RowType::blob);
    const Row missing = cell("meeting", "1-a", "voice_prints", blob_hash_hex("absent"), t, 1, RowType::blob);
    const Row cleared = cell("meeting", "1-a", "voice_prints", nullptr, t, 1, RowType::blob);
    EXPECT_EQ(meeting_voice_prints(s.store, std::vector<Row>{good}),
              (MeetingPrints{{"Me", {}}, {"Speaker 1", {0.25f, 0.5f}}}));
    EXPECT_EQ(meeting_voice_prints(s.store, std::vector<Row>{cleared, good}).size(), 2u);  // null rows are passed over
    // A value that is not a text ends the search with an empty result, although a readable row
    // follows; only null lets the next row have its turn.
    EXPECT_TRUE(meeting_voice_prints(s.store, std::vector<Row>{number, good}).empty());
    EXPECT_TRUE(meeting_voice_prints(s.store, std::vector<Row>{missing}).empty());
    EXPECT_TRUE(meeting_voice_prints(s.store, std::vector<Row>{}).empty());
}

TEST(SyncVoicePrints, PrintBlobsAndTheUnlisted) {
    const std::vector<VoicePrint> prints{{}, {1.0f}, {-0.0f, 2.5f}};
    const auto blobs = print_blobs(model, prints);
    ASSERT_EQ(blobs.size(), 3u);
    EXPECT_EQ(blobs[0].second, model);  // an empty print is the model's name alone
    // Each float follows the model's name as four bytes, lowest first: 1.0f is 0x3f800000, hence
    // 00 00 80 3f. The length is given because the bytes start with zeros.
    EXPECT_EQ(blobs[1].second, std::string(model) + std::string("\x00\x00\x80\x3f", 4));
    for (std::size_t k = 0; k < prints.size(); ++k) {
        EXPECT_EQ(blobs[k].first, blob_hash_hex(blobs[k].second));
        EXPECT_EQ(blobs[k].first, voice_print_digest_hex(model, prints[k]));
    }
    EXPECT_EQ(unlisted_prints(model, prints, HashSet{blobs[1].first}), (std::vector<VoicePrint>{prints[0], prints[2]}));
    // The model is part of the hashed bytes, so a hash listed for one model does not match the
    // same print under another, and all three prints come back.
    EXPECT_EQ(unlisted_prints("other", prints, HashSet{blobs[1].first}), prints);
}

}  // namespace
