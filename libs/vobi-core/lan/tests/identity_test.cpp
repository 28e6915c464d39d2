/*
 * Tests how a device identity is built from 64 bytes, kept on disk and turned into pairing offers,
 * and how paired-device records are parsed and queried. The first 32 bytes are an Ed25519 seed
 * that fixes the device id; the last 32 are the X25519 secret used for Noise. The first namespace
 * feeds fixed bytes or injected random sources to the conversions, while the second drives
 * load_or_create_identity in a fresh temporary directory per test and checks its result against
 * what read_sync_identity finds in sync/identity.key.
 */
#include "vobi-core/lan/identity.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"
#include "vobi-core/lan/paired_devices.hpp"
#include "vobi-core/records/hex_text.hpp"

namespace {

using namespace vobi::lan;

std::string identity_file(std::size_t size, std::uint8_t fill = 0) {
    return std::string(size, static_cast<char>(fill));
}

TEST(SyncIdentity, OnlyA64ByteFileIsAnIdentity) {
    struct Case {
        std::size_t size;
        bool valid;
    };
    // 63 and 65 bracket the one accepted length, so a check for only a minimum or only a maximum
    // would fail here; 32 is a seed without its Noise half.
    const Case cases[] = {{0, false}, {32, false}, {63, false}, {64, true}, {65, false}};
    for (const Case& c : cases) {
        testkit::TempDir dir;
        std::filesystem::create_directories(dir / "sync");
        testkit::write_file(dir / "sync/identity.key", identity_file(c.size));
        EXPECT_EQ(read_sync_identity(dir.path()).has_value(), c.valid) << c.size;
    }
    // Here not even the sync folder exists, and that too must read as no identity.
    testkit::TempDir missing;
    EXPECT_FALSE(read_sync_identity(missing.path()));
}

TEST(SyncIdentity, DeviceIdIsTheEd25519PublicKeyOfTheSeed) {
    // RFC 8032, test 1.
    auto seed = *vobi::decode_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    // The decoded seed is 32 bytes; growing it to 64 keeps those and appends a Noise secret of
    // 0x11 bytes.
    seed.resize(64, 0x11);
    const auto a = identity_from_bytes(seed);
    ASSERT_TRUE(a);
    EXPECT_EQ(vobi::encode_hex(a->device_id), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

    // Only the last 32 bytes changed: same device, another Noise key.
    seed[63] ^= 0x80;
    // Byte 40 is offset 8 of the Noise secret, which clamping leaves alone. The flip in byte 63 is
    // in a bit that X25519 ignores, so this one is what makes the public keys differ.
    seed[40] ^= 0x01;
    const auto b = identity_from_bytes(seed);
    EXPECT_EQ(b->device_id, a->device_id);
    EXPECT_NE(x25519_public_key(b->noise_secret.span()), x25519_public_key(a->noise_secret.span()));
    // Stored as drawn, unclamped.
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), identity_to_bytes(*b).data()));
}

TEST(SyncIdentity, NewKeysAndPairingOffers) {
    int draws = 0;
    // Yields 1, 2, 3 and so on, which makes the keypair repeatable and lets draws count the bytes
    // requested.
    const RandomSource counting = [&](std::span<std::uint8_t> out) {
        for (auto& byte : out) byte = static_cast<std::uint8_t>(++draws);
        return true;
    };
    const auto identity = new_device_keypair(counting);
    ASSERT_TRUE(identity);
    // 32 bytes for the seed plus 32 for the Noise secret, and no further draw.
    EXPECT_EQ(draws, 64);
    // The temporary holding the bytes lives until the end of this statement, so the span is valid
    // only for this call and must not be stored.
    const auto again = identity_from_bytes(std::span(identity_to_bytes(*identity).data(), 64));
    EXPECT_EQ(again->device_id, identity->device_id);

    // A source that reports failure must stop both the keypair and the offer, since its buffer was
    // never filled.
    const RandomSource none = [](std::span<std::uint8_t>) { return false; };
    EXPECT_FALSE(new_device_keypair(none));
    EXPECT_FALSE(new_pairing_offer("host.local", 52421, 1.0, none));

    // Same host, port and time in both offers, so the ids can differ only through the default
    // random source.
    const auto c1 = new_pairing_offer("host.local", 52421, 5.0);
    const auto c2 = new_pairing_offer("host.local", 52421, 5.0);
    ASSERT_TRUE(c1 && c2);
    EXPECT_NE(c1->id, c2->id);
    EXPECT_FALSE(c1->used);
    const PairingOffer offer = pairing_offer_from_keys(*c1, *identity);
    EXPECT_EQ(offer.version, 1u);
    EXPECT_EQ(offer.host, "host.local");
    EXPECT_EQ(offer.port, 52421);
    EXPECT_EQ(offer.id, c1->id);
    // The key comes from the identity and not from the offer: c2 has another id but gives the same
    // key.
    EXPECT_EQ(pairing_offer_from_keys(*c2, *identity).key, offer.key);

    // Secrets that differ only in the bits clamping clears give one key.
    auto bytes = identity_to_bytes(*identity);
    // Byte 32 is the first of the Noise secret, where clamping clears the low three bits (0x07);
    // byte 63 is the last, where it clears the top bit.
    bytes.data()[32] ^= 0x07;
    bytes.data()[63] ^= 0x80;
    const auto clamped_twin = identity_from_bytes(bytes.span());
    EXPECT_EQ(pairing_offer_from_keys(*c1, *clamped_twin).key, offer.key);
}

// A missing or wrongly sized noise key rejects the whole device, whereas an unusable proto or name
// merely falls back to 0 or an empty string.
TEST(PairedDevices, DeviceFieldsOfOtherTypesCountAsAbsent) {
    using nlohmann::json;
    const std::string noise(64, 'a');
    struct Case {
        std::string name;
        std::map<std::string, json> fields;
        std::optional<std::uint32_t> proto;  // none: not a member
        std::string device_name;
    };
    // 0x100000002 is cut to its low 32 bits and gives 2, while 2.5, -1 and the text "1" are
    // treated as if proto were not there.
    const Case cases[] = {
        {.name = "complete",
         .fields = {{"noise", noise}, {"name", "Mac"}, {"proto", 3}},
         .proto = 3,
         .device_name = "Mac"},
        {.name = "no name", .fields = {{"noise", noise}}, .proto = 0, .device_name = ""},
        {.name = "fractional proto", .fields = {{"noise", noise}, {"proto", 2.5}}, .proto = 0, .device_name = ""},
        {.name = "negative proto", .fields = {{"noise", noise}, {"proto", -1}}, .proto = 0, .device_name = ""},
        {.name = "text proto", .fields = {{"noise", noise}, {"proto", "1"}}, .proto = 0, .device_name = ""},
        {.name = "low 32 bits", .fields = {{"noise", noise}, {"proto", 0x100000002ull}}, .proto = 2, .device_name = ""},
        {.name = "noise of 62 digits", .fields = {{"noise", std::string(62, 'a')}}, .proto = {}, .device_name = ""},
        {.name = "noise of 66 digits", .fields = {{"noise", std::string(66, 'a')}}, .proto = {}, .device_name = ""},
        {.name = "no noise", .fields = {{"name", "x"}}, .proto = {}, .device_name = ""},
    };
    for (const Case& c : cases) {
        const auto device = paired_device_from_fields(c.fields);
        // Must be an ASSERT: the loop body below dereferences c.proto, which is empty for rejected
        // devices.
        ASSERT_EQ(device.has_value(), c.proto.has_value()) << c.name;
        if (!device) continue;
        EXPECT_EQ(device->proto, *c.proto) << c.name;
        EXPECT_EQ(device->name, c.device_name) << c.name;
    }
}

TEST(PairedDevices, EpochChoiceFallsBackToTheCurrentEpoch) {
    PairedDevices paired;
    // With no epoch keys at all there is nothing to fall back to, so the result is empty.
    EXPECT_FALSE(sync_epoch_key(paired, std::nullopt));
    EXPECT_FALSE(is_active_device(paired, DeviceId{}));
    std::array<std::uint8_t, 32> k1{}, k2{};
    k1.fill(1);
    k2.fill(2);
    paired.epoch_keys.emplace("old", SecretBytes<32>(std::span<const std::uint8_t, 32>(k1)));
    paired.epoch_keys.emplace("new", SecretBytes<32>(std::span<const std::uint8_t, 32>(k2)));
    paired.epoch = "new";
    // An older epoch that is still held is honoured when asked for by id, although "new" is
    // current.
    EXPECT_EQ(sync_epoch_key(paired, "old")->id, "old");
    EXPECT_EQ(sync_epoch_key(paired, "never opened")->id, "new");
    EXPECT_EQ(sync_epoch_key(paired, std::nullopt)->key, SecretBytes<32>(std::span<const std::uint8_t, 32>(k2)));

    DeviceId deleted{};
    deleted[0] = 9;
    // The device stays listed in devices while also being in deleted; deletion has to win.
    paired.devices[deleted] = PairedDevice{};
    paired.deleted.insert(deleted);
    EXPECT_FALSE(is_active_device(paired, deleted));
}

}  // namespace

namespace identity_file_rules {

using namespace vobi::lan;

// Masks out the set-id and sticky bits, leaving the owner, group and other permissions to compare.
unsigned mode_of(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777U;
}

TEST(IdentityFile, IsCreatedOncePrivateAndReadBackUnchanged) {
    testkit::TempDir dir;
    const auto first = load_or_create_identity(dir.path());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(mode_of(dir / "sync"), 0700U);
    EXPECT_EQ(mode_of(dir / "sync/identity.key"), 0600U);
    EXPECT_EQ(std::filesystem::file_size(dir / "sync/identity.key"), identity_file_size);
    // The file now exists, so this call must load it; drawing new keys would change the device id.
    const auto again = load_or_create_identity(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->device_id, first->device_id);
    EXPECT_EQ(read_sync_identity(dir.path())->device_id, first->device_id);
    // Nothing but the key is left behind: no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sync"), {}), 1);
}

TEST(IdentityFile, AWrongLengthFileIsKeptAsideAndReplaced) {
    testkit::TempDir dir;
    std::filesystem::create_directories(dir / "sync");
    // Readable but one byte short, unlike the unreadable case in the next test, which must not be
    // replaced.
    testkit::write_file(dir / "sync/identity.key", std::string(63, 'x'));
    const auto made = load_or_create_identity(dir.path());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(testkit::read_file(dir / "sync/identity.key.bad"), std::string(63, 'x'));
    EXPECT_EQ(read_sync_identity(dir.path())->device_id, made->device_id);
}

TEST(IdentityFile, AFileThatCannotBeReadIsNeverRegenerated) {
    testkit::TempDir dir;
    // A folder in the file's place exists and cannot be read as a file, even
    // for a privileged user that file modes do not stop.
    std::filesystem::create_directories(dir / "sync/identity.key");
    const auto made = load_or_create_identity(dir.path());
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("vobi-core-lan: read identity: "), std::string::npos) << made.error();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sync/identity.key"));
    EXPECT_FALSE(std::filesystem::exists(dir / "sync/identity.key.bad"));
}

TEST(IdentityFile, WithoutRandomnessNothingIsWritten) {
    testkit::TempDir dir;
    const auto made = load_or_create_identity(dir.path(), [](std::span<std::uint8_t>) { return false; });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "vobi-core-lan: no OS randomness");
    // Keys are drawn before the file appears, so a failed draw leaves no partial identity for a
    // later start to find.
    EXPECT_FALSE(std::filesystem::exists(dir / "sync/identity.key"));
}

TEST(IdentityFile, ConcurrentCreatorsEndWithOneIdentity) {
    testkit::TempDir dir;
    constexpr int creators = 8;
    // Sized up front so that each thread writes only its own element and no lock is needed.
    std::vector<std::optional<DeviceId>> ids(creators);
    {
        // Leaving the enclosing block joins the threads, so every id is in place before the file
        // is read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < creators; ++i) {
            threads.emplace_back([&, i] {
                if (auto made = load_or_create_identity(dir.path())) ids[static_cast<std::size_t>(i)] = made->device_id;
            });
        }
    }
    const auto on_disk = read_sync_identity(dir.path());
    ASSERT_TRUE(on_disk);
    // A creator that failed leaves its slot empty, which also compares unequal and fails the test.
    for (const auto& id : ids) EXPECT_EQ(id, on_disk->device_id);
}

}  // namespace identity_file_rules
