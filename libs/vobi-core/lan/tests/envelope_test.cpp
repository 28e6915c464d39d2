/*
 * Checks the two ways rows and keys travel protected between devices. Envelopes carry batches of
 * rows, signed by a member and encrypted under an epoch key; seals carry a short secret to one
 * recipient, bound to a context string. The envelope tests make bytes on device a, alter either
 * the bytes or the receiver's view, and compare the error code from opening at device b, which
 * also pins the order of the checks. The seal tests cover recipient, context, length, flipped bits
 * and low-order keys.
 */
#include "vobi-core/lan/envelope.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "lan_test_support.hpp"
#include "vobi-core/lan/lan_constants.hpp"

namespace {

using namespace lantest;

Row row_of(const SyncIdentity& by, std::string object, nlohmann::json value, std::uint64_t seq) {
    Row row;
    row.id = vobi::sync::make_row_id("meeting", std::move(object), "title", "");
    row.value = std::move(value);
    // A higher seq also gives a later stamp, so rows made by one device differ in both.
    row.stamp = {.ms = 1700000000000 + seq, .counter = 0, .device = by.device_id};
    row.seq = seq;
    return row;
}

// A row whose compact JSON is exactly `length` bytes long.
Row row_of_length(std::size_t length) {
    // The empty value is a JSON string, so its two quotes are already in the measured text. Each x
    // then adds exactly one byte, as it needs no escaping. length must be no less than the empty
    // row's size, or the unsigned subtraction wraps.
    Row row = row_of(identity_of(1), "m", "", 1);
    std::string text;
    vobi::sync::write_sync_row(text, row);
    row.value = std::string(length - text.size(), 'x');
    return row;
}

TEST(Envelope, BatchesKeepRowsWholeWithinTheBudget) {
    struct Case {
        std::vector<std::size_t> lengths;  // JSON lengths of the rows
        std::vector<std::size_t> batches;  // rows per batch
    };
    const Case cases[] = {
        {.lengths = {524287, 524287}, .batches = {2}},
        {.lengths = {524288, 524287}, .batches = {1, 1}},
        {.lengths = {2000000, 300}, .batches = {1, 1}},
        {.lengths = {300, 2000000, 300}, .batches = {1, 1, 1}},
        {.lengths = {}, .batches = {}},
    };
    for (const Case& c : cases) {
        std::vector<Row> rows;
        for (std::size_t length : c.lengths) rows.push_back(row_of_length(length));
        std::vector<std::size_t> sizes;
        for (const auto& batch : cut_row_batches(rows)) sizes.push_back(batch.size());
        EXPECT_EQ(sizes, c.batches);
    }
}

struct Library {
    SyncIdentity a = identity_of(1);
    SyncIdentity b = identity_of(2);
    SyncIdentity outsider = identity_of(3);
    // Device b's view lists a and b as members, so an envelope from outsider is well formed but
    // its signer is unknown here.
    PairedDevices at_b = library_view(b, {&a, &b});
    // One text value and one object value, so the round trip covers more than plain strings.
    std::vector<Row> rows = {row_of(a, "m1", "One", 1), row_of(a, "m2", nlohmann::json::object({{"k", 1}}), 2)};

    // Everything but the signer is fixed, so envelopes from different devices differ in who made
    // them and not in library or epoch.
    Envelope made(const SyncIdentity& by) {
        return *make_envelope(by, library_id, epoch_id, fixed_epoch_key().span(), rows);
    }
};

TEST(Envelope, MadeOnOneDeviceOpensOnAnother) {
    Library lib;
    const Bytes bytes = encode_envelope(lib.made(lib.a));
    const auto decoded = decode_envelope(bytes);
    ASSERT_TRUE(decoded);
    // Re-encoding must give the same bytes, so decoding loses nothing and the encoding has one
    // form for this envelope.
    EXPECT_EQ(encode_envelope(*decoded), bytes);
    const auto rows = open_envelope(*decoded, lib.at_b);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, lib.rows);

    // Without random bytes no envelope may be made, rather than one with a predictable nonce.
    const RandomSource none = [](std::span<std::uint8_t>) { return false; };
    EXPECT_FALSE(make_envelope(lib.a, library_id, epoch_id, fixed_epoch_key().span(), lib.rows, none));
}

TEST(Envelope, EveryTamperingFailsWithItsCode) {
    struct Case {
        std::string name;
        // Gets both the receiver's state and the wire bytes, since some cases change what b knows
        // and leave the envelope untouched.
        std::function<void(Library&, Bytes&)> tamper;
        SessionCode code;
    };
    // The version byte, then two texts, each behind a two-byte length. That puts the library id at
    // offset 3 and the epoch id at 3 + its size + 2, the places flipped below.
    const std::size_t header = 1 + 2 + library_id.size() + 2 + epoch_id.size();
    const std::size_t nonce_at = header + 32;
    const std::size_t signature_at = nonce_at + 24;
    const std::size_t ciphertext_at = signature_at + 64;
    const Case cases[] = {
        {.name = "version byte", .tamper = [](Library&, Bytes& e) { e[0] = 2; }, .code = SessionCode::envelope_shape},
        {.name = "library id", .tamper = [](Library&, Bytes& e) { e[3] ^= 1; }, .code = SessionCode::envelope_library},
        {.name = "no library here",
         .tamper = [](Library& l, Bytes&) { l.at_b.library.reset(); },
         .code = SessionCode::envelope_library},
        {.name = "signer not a member",
         .tamper = [](Library& l, Bytes& e) { e = encode_envelope(l.made(l.outsider)); },
         .code = SessionCode::envelope_signer},
        {.name = "signer deleted",
         .tamper = [](Library& l, Bytes&) { l.at_b.deleted.insert(l.a.device_id); },
         .code = SessionCode::envelope_signer},
        {.name = "epoch id",
         .tamper = [](Library&, Bytes& e) { e[1 + 2 + library_id.size() + 2] ^= 1; },
         .code = SessionCode::envelope_signature},
        {.name = "nonce",
         .tamper = [=](Library&, Bytes& e) { e[nonce_at] ^= 1; },
         .code = SessionCode::envelope_signature},
        {.name = "signature",
         .tamper = [=](Library&, Bytes& e) { e[signature_at + 5] ^= 1; },
         .code = SessionCode::envelope_signature},
        {.name = "ciphertext",
         .tamper = [=](Library&, Bytes& e) { e[ciphertext_at] ^= 1; },
         .code = SessionCode::envelope_signature},
        {.name = "epoch never opened",
         .tamper = [](Library& l, Bytes&) { l.at_b.epoch_keys.clear(); },
         .code = SessionCode::envelope_epoch},
        {.name = "wrong epoch key",
         .tamper =
             [](Library& l, Bytes&) {
                 std::array<std::uint8_t, 32> other{};
                 l.at_b.epoch_keys.begin()->second = SecretBytes<32>(std::span<const std::uint8_t, 32>(other));
             },
         .code = SessionCode::envelope_decrypt},
        {.name = "rows that do not parse",
         .tamper =
             [](Library& l, Bytes& e) {
                 l.rows.clear();
                 // Made with no rows, just to get a valid header and nonce to build on.
                 Envelope env = l.made(l.a);
                 // Re-encrypt "nonsense" under the real key, signed by the member.
                 const auto key = envelope_key(fixed_epoch_key().span());
                 const Bytes head = envelope_header_bytes(env);
                 const std::string plain = "[{\"id\":1}]";
                 // The authentication tag takes 16 bytes, so the 10-byte text becomes 26 bytes of
                 // ciphertext.
                 env.ciphertext.resize(plain.size() + 16);
                 crypto_aead_xchacha20poly1305_ietf_encrypt(
                     env.ciphertext.data(), nullptr, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                     head.data(), head.size(), nullptr, env.nonce.data(), key.data());
                 // Signing has to follow encryption because the signature covers the ciphertext.
                 // With signature and tag both good, the bad rows are the one thing left to
                 // reject.
                 const Bytes signed_bytes = envelope_signed_bytes(env);
                 crypto_sign_detached(env.signature.data(), nullptr, signed_bytes.data(), signed_bytes.size(),
                                      l.a.signing_key.data());
                 e = encode_envelope(env);
             },
         .code = SessionCode::envelope_shape},
    };
    for (const Case& c : cases) {
        // Tampering may change the Library, so each case starts with a new one.
        Library lib;
        Bytes bytes = encode_envelope(lib.made(lib.a));
        c.tamper(lib, bytes);
        const auto decoded = decode_envelope(bytes);
        // All the cases must still decode; the error under test has to come from open_envelope.
        ASSERT_TRUE(decoded) << c.name;
        const auto opened = open_envelope(*decoded, lib.at_b);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), c.code) << c.name;
    }
}

TEST(Envelope, DecodingNeedsTheWholeFixedPart) {
    Bytes smallest(envelope_min_size, 0);
    smallest[0] = 1;
    EXPECT_TRUE(decode_envelope(smallest));
    EXPECT_FALSE(decode_envelope(std::span(smallest).first(envelope_min_size - 1)));
    EXPECT_FALSE(decode_envelope(Bytes{}));
    Bytes bad_utf8 = smallest;
    bad_utf8.insert(bad_utf8.begin() + 3, 0xFF);
    // Sets the library id length to 1 to match the inserted byte. 0xFF can't occur in UTF-8, and
    // the buffer is one byte above the minimum, so the text is what fails and not the size.
    bad_utf8[2] = 1;
    EXPECT_FALSE(decode_envelope(bad_utf8));
    // A decoded minimum opens to nothing.
    Library lib;
    EXPECT_FALSE(open_envelope(*decode_envelope(smallest), lib.at_b));
}

TEST(Seal, OpensOnlyForItsRecipientAndContext) {
    const SyncIdentity a = identity_of(1), b = identity_of(2);
    const Key32 a_public = x25519_public_key(a.noise_secret.span());
    const std::string context = epoch_seal_context(std::string(library_id), "e", a.device_id);
    EXPECT_EQ(context, std::string(epoch_seal_head) + std::string(library_id) + "/e/" + vobi::encode_hex(a.device_id));
    const auto key = fixed_epoch_key();

    const auto s1 = sync_seal(a_public, key.span(), context);
    const auto s2 = sync_seal(a_public, key.span(), context);
    ASSERT_TRUE(s1 && s2);
    // 32 key bytes plus 72 bytes of overhead; the empty seal below shows the overhead by itself.
    EXPECT_EQ(s1->size(), 104u);
    // Sealing draws fresh randomness, so equal input must not give equal output.
    EXPECT_NE(*s1, *s2);
    EXPECT_EQ(sync_unseal(a.noise_secret.span(), *s2, context), Bytes(key.data(), key.data() + 32));
    EXPECT_FALSE(sync_unseal(a.noise_secret.span(), *s1, context + "x"));
    EXPECT_FALSE(sync_unseal(b.noise_secret.span(), *s1, context));
    // Steps through offsets 0, 13 and so on to 91, which touches the start, middle and end of the
    // 104 bytes.
    for (std::size_t i = 0; i < s1->size(); i += 13) {
        Bytes flipped = *s1;
        flipped[i] ^= 0x04;
        EXPECT_FALSE(sync_unseal(a.noise_secret.span(), flipped, context)) << i;
    }
    const auto empty = sync_seal(a_public, {}, "");
    ASSERT_EQ(empty->size(), seal_overhead);
    // An empty secret opens successfully to no bytes, which is distinct from a failure to open.
    EXPECT_EQ(sync_unseal(a.noise_secret.span(), *empty, ""), Bytes{});
    // One byte short of the overhead, so it must be rejected by length before any part is read.
    EXPECT_FALSE(sync_unseal(a.noise_secret.span(), std::span(*empty).first(71), ""));
    EXPECT_EQ(vobi::encode_hex(*s1).size(), 208u);
}

TEST(Seal, LowOrderKeysFailWithoutACrash) {
    // Curve25519 points of small order: X25519 with them is all zeros.
    const Key32 zero{};
    Key32 one{};
    one[0] = 1;
    const SyncIdentity a = identity_of(1);
    for (const Key32& low : {zero, one}) {
        EXPECT_FALSE(sync_seal(low, Bytes(32, 1), "c"));
        // Uses the full length of a sealed key, so the length check can't be the reason for the
        // failure; the low-order point goes at the front, where the sender's one-time key sits.
        Bytes sealed(104, 0);
        std::copy(low.begin(), low.end(), sealed.begin());
        EXPECT_FALSE(sync_unseal(a.noise_secret.span(), sealed, "c"));
    }
    // "zz" isn't hex, so opening has to report failure and not throw.
    EXPECT_FALSE(open_epoch_key(a, "zz", std::nullopt, "e"));
}

}  // namespace
