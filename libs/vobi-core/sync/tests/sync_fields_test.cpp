/*
 * Checks the small conversions the sync code rests on: stored text and raw columns into typed
 * values and rows, lookups among the cells of one object, digests of voice prints, and the choice
 * of where a text is read from. Two builders supply the rows: one gives valid raw columns that a
 * test then spoils one way at a time, the other a cell with just an id and a value. Many checks
 * concern refusals, where bad input must come back as an empty result or a named error.
 */
#include "vobi-core/sync/sync_fields.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "vobi-core/records/hex_text.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;

// Valid in each column, so a case that changes one gets the error of that column. The device is 32
// raw bytes, not hex.
RawRow raw_row() {
    RawRow r;
    r.kind = "meeting";
    r.object = "1-a";
    r.field = "title";
    r.ty = 0;
    r.value = R"({"b":1,"a":2})";
    r.ms = 17;
    r.counter = 2;
    r.device = std::string(32, '\x01');
    r.seq = 9;
    return r;
}

Row cell(std::string field, nlohmann::json value, std::string key = "") {
    Row r;
    r.id = make_row_id("person", "p", field, key);
    r.value = std::move(value);
    return r;
}

TEST(SyncFields, MetaValues) {
    // The part before the dot fills 64 bits and the part after it 32. A leading plus is accepted
    // on either part.
    EXPECT_EQ(parse_dotted_number("1700000000000.3"), (std::pair<std::uint64_t, std::uint32_t>{1700000000000ULL, 3}));
    EXPECT_EQ(parse_dotted_number("+1.+2"), (std::pair<std::uint64_t, std::uint32_t>{1, 2}));
    // Both parts need digits, a minus is refused, and exactly one dot is allowed. 4294967296 is
    // 2^32, one more than the second part can hold.
    for (const char* no : {".3", "12.", "12.-3", "12", "1.2.3", "+.1", "1.4294967296", "1.+"}) {
        EXPECT_FALSE(parse_dotted_number(no)) << no;
    }
    // This is 2^64 - 1, the largest value that fits; the first refused text below is one higher.
    EXPECT_EQ(parse_u64_text("18446744073709551615"), 18446744073709551615ULL);
    for (const char* no : {"18446744073709551616", "-1", "", "+", "1 "}) EXPECT_FALSE(parse_u64_text(no)) << no;
    // Sixteen bytes are exactly 32 hex digits, upper case included. The last refusal has the right
    // length but ends in a letter that is no hex digit.
    EXPECT_TRUE(parse_hex16(std::string(32, 'F')));
    EXPECT_FALSE(parse_hex16(std::string(30, 'a')));
    EXPECT_FALSE(parse_hex16(std::string(34, 'a')));
    EXPECT_FALSE(parse_hex16(std::string(31, 'a') + "x"));
}

TEST(SyncFields, RowFromColumns) {
    auto ok = row_from_columns(raw_row());
    ASSERT_TRUE(ok) << ok.error();
    // Compared as parsed JSON, so the key order of the stored text doesn't matter.
    EXPECT_EQ(ok->value, nlohmann::json::parse(R"({"a":2,"b":1})"));
    EXPECT_EQ(ok->stamp.ms, 17u);
    EXPECT_EQ(ok->stamp.device[31], 1);
    EXPECT_FALSE(ok->prev);

    auto with_prev = raw_row();
    // A previous stamp is text of the form ms.counter.device, the device as 64 hex digits for 32
    // bytes; here the counter is 7.
    with_prev.prev = "5.7." + std::string(64, 'a');
    EXPECT_EQ(row_from_columns(with_prev)->prev->counter, 7u);

    struct Case {
        RawRow row;
        std::string error;
    };
    std::vector<Case> cases;
    auto r = raw_row();
    // Type and device are both wrong, and the expected error names the type, so the type is
    // checked first.
    r.ty = 5;
    r.device = "short";
    cases.push_back({r, "type 5"});
    r = raw_row();
    r.ty = -1;
    cases.push_back({r, "type -1"});
    r = raw_row();
    r.device = std::string(31, 'x');
    cases.push_back({r, "device id"});
    r = raw_row();
    r.prev = "not a stamp";
    cases.push_back({r, "prev not a stamp"});
    for (auto& c : cases) {
        auto got = row_from_columns(c.row);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
    r = raw_row();
    // The value is missing on the second line, and the parser's position must survive into the
    // error text.
    r.value = "{\n  \"a\": }";
    auto bad = row_from_columns(r);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find(" at line 2 column"), std::string::npos) << bad.error();
    EXPECT_EQ(row_origin_error("abc").message(), "row origin");
}

TEST(SyncFields, CellLookups) {
    const std::vector<Row> cells{cell("name", nullptr), cell("voice/Me/name", nullptr), cell("voice/Me/name", "Anna"),
                                 cell("voice/Speaker 1/name", "Bob"), cell("prints", nullptr, "k0")};
    // A cell that holds null is found and returns null, unlike a field with no cell, which returns
    // nothing.
    EXPECT_EQ(find_named_value(cells, "name"), nlohmann::json(nullptr));
    EXPECT_FALSE(find_named_value(cells, "missing"));
    // The first matching cell decides: its null ends the search, and the later "Anna" is not used.
    EXPECT_FALSE(voice_field_text(cells, "Me", "name")) << "the first cell holds null";
    EXPECT_EQ(voice_field_text(cells, "Speaker 1", "name"), "Bob");
    // A prints cell holding null doesn't count as a print.
    EXPECT_FALSE(has_prints_field(cells, std::nullopt));

    const std::vector<Row> prints{cell("prints", "x", "k1")};
    EXPECT_TRUE(has_prints_field(prints, std::nullopt));
    // The second argument is a key to leave out: without k1 no print remains, while leaving out k2
    // still finds k1.
    EXPECT_FALSE(has_prints_field(prints, "k1"));
    EXPECT_TRUE(has_prints_field(prints, "k2"));

    Voice v;
    v.label = "Me";
    const Row put = put_voice_field("1-a", v, "name", "Anna");
    // The row belongs to the meeting, with the voice's label as part of the field name.
    EXPECT_EQ(put.id, make_row_id("meeting", "1-a", "voice/Me/name", ""));
    EXPECT_EQ(put.ty, RowType::register_);
    EXPECT_EQ(put.value, "Anna");
    EXPECT_FALSE(put.prev);
}

TEST(SyncFields, VoicePrintDigests) {
    // With no floats the digest is the plain SHA-256 of the text. Fixed values make any change to
    // the hashed bytes or their order fail here.
    EXPECT_EQ(voice_print_digest_hex("", {}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // "abc" alone, then with the float 1.0 (00 00 80 3f) after it.
    EXPECT_EQ(voice_print_digest_hex("abc", {}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(voice_print_digest_hex("abc", {1.0f}),
              "48c0b47e866a1fbea08fbc9aece0f7bee462c1a9f01a560ad184e94c1ed39720");
    EXPECT_EQ(voice_print_digest_hex("ab", {}).size(), 64u);

    // The two arrays differ in their first byte, so each result shows which one was used.
    std::array<std::uint8_t, 32> stored{};
    stored[0] = 0xaa;
    std::array<std::uint8_t, 32> fallback{};
    fallback[0] = 0xbb;
    int asked = 0;
    // Answers in the three ways a lookup can: a digest for "Me", an error for "Speaker 1", and
    // nothing for other labels. The last two must both end in the fallback.
    auto lookup =
        [&](std::string_view label,
            std::string_view person) -> std::expected<std::optional<std::array<std::uint8_t, 32>>, StoreError> {
        ++asked;
        EXPECT_EQ(person, "p1");
        if (label == "Me") return stored;
        if (label == "Speaker 1") return std::unexpected(StoreError(store_error::Message{"busy"}));
        return std::optional<std::array<std::uint8_t, 32>>{};
    };
    const VoicePrintDigestSource source(false, lookup, "p1", fallback);
    EXPECT_EQ(source("Me"), encode_hex(stored));
    EXPECT_EQ(source("Speaker 1"), encode_hex(fallback));
    EXPECT_EQ(source("Speaker 2"), encode_hex(fallback));
    // With true as the first argument the fallback is returned without asking the lookup, even for
    // "Me", which has a stored digest.
    const VoicePrintDigestSource skipping(true, lookup, "p1", fallback);
    asked = 0;
    EXPECT_EQ(skipping("Me"), encode_hex(fallback));
    EXPECT_EQ(asked, 0);
}

// Given bytes win over the given text, and the text over the file. The file is read only when
// neither is there.
TEST(SyncFields, ReadTextUnlessGiven) {
    testkit::TempDir dir;
    testkit::write_file(dir / "f.json", "file");
    testkit::write_file(dir / "bad.json", "\xff\xfe");
    const auto f = dir / "f.json";
    EXPECT_EQ(read_text_unless_given(false, "bytes", f, "text"), "bytes");
    EXPECT_EQ(read_text_unless_given(true, "bytes", f, "text"), "bytes");
    // 0xc3 opens a two-byte UTF-8 sequence that 0x28 can't continue. Bad bytes give nothing
    // instead of falling back to the text.
    EXPECT_FALSE(read_text_unless_given(false, std::string("\xc3\x28"), f, "text"));
    // The flag rules out both other sources, so without bytes there is no result although text and
    // file exist.
    EXPECT_FALSE(read_text_unless_given(true, std::nullopt, f, "text"));
    EXPECT_EQ(read_text_unless_given(false, std::nullopt, f, "text"), "text");
    EXPECT_EQ(read_text_unless_given(false, std::nullopt, f, std::nullopt), "file");
    EXPECT_FALSE(read_text_unless_given(false, std::nullopt, dir / "none", std::nullopt));
    EXPECT_FALSE(read_text_unless_given(false, std::nullopt, dir / "bad.json", std::nullopt));
}

}  // namespace

// Writing and parsing must return an equal value. Empty, truncated or non-UTF-8 text, an array at
// the top and a salt that isn't a string each give nothing, with no exception reaching the caller.
TEST(SyncFields, ForgottenJsonReadsOrGivesNothing) {
    const vobi::Forgotten stored{"0123456789abcdef0123456789abcdef", {"ana lima", "bo"}};
    EXPECT_EQ(vobi::sync::parse_forgotten_json(vobi::forgotten_json_text(stored)), stored);
    for (const char* bad : {"", "{", "[1,2]", "{\"salt\": 5}", "\xff"}) {
        EXPECT_EQ(vobi::sync::parse_forgotten_json(bad), std::nullopt) << bad;
    }
}
