/*
 * Pins the JSON and text forms of sync rows, stamps and version vectors, and the rule that picks
 * between two rows. Values with fixed device ids are written, compared with the exact text and
 * read back, so writer and reader are held to one layout. Tables of inputs then fix what the
 * reader accepts and the messages it refuses with. The last two tests cover row precedence and an
 * ordering of doubles that tells -0.0 from 0.0.
 */
#include "vobi-core/sync/sync_rows.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "vobi-core/records/hex_text.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;

// The other 31 bytes stay zero, so ids sort by `last`, and the hex text is 62 zeros and two
// digits.
DeviceId dev(std::uint8_t last) {
    DeviceId d{};
    d[31] = last;
    return d;
}

std::string dev_hex(std::uint8_t last) { return encode_hex(dev(last)); }

json::Read<Row> row_text(std::string_view text) { return json::read_document<Row>(text, read_row); }

Row sample() {
    return Row{.id = {.kind = "meeting", .object = "1-a", .field = "voice/Me/name"},
               .ty = RowType::register_,
               .value = nlohmann::json::parse(R"({"b":1,"a":[true,null,"x/y"]})"),
               .stamp = {.ms = 5, .counter = 7, .device = dev(1)},
               .seq = 3};
}

TEST(SyncRows, WrittenCompactAndReadBack) {
    Row r = sample();
    std::string out;
    write_sync_row(out, r);
    // The default nlohmann object is ordered by key, so a comes out before b; the empty key and
    // the absent prev leave no member at all.
    EXPECT_EQ(out, R"({"id":{"kind":"meeting","object":"1-a","field":"voice/Me/name"},"ty":"register",)"
                   R"("value":{"a":[true,null,"x/y"],"b":1},"stamp":{"ms":5,"counter":7,"device":")" +
                       dev_hex(1) + R"("},"seq":3})");
    auto back = row_text(out);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, r);

    r.prev = Stamp{.ms = 1, .counter = 2, .device = dev(9)};
    r.id.key = "k";
    r.ty = RowType::tombstone;
    r.value = nullptr;
    out.clear();
    write_sync_row(out, r);
    EXPECT_NE(out.find(R"("key":"k")"), std::string::npos);
    EXPECT_TRUE(out.ends_with(R"("prev":{"ms":1,"counter":2,"device":")" + dev_hex(9) + "\"}}"));
    auto back2 = row_text(out);
    ASSERT_TRUE(back2) << back2.error().message;
    EXPECT_EQ(*back2, r);
}

TEST(SyncRows, ReaderForms) {
    const std::string d = "\"" + dev_hex(1) + "\"";
    const std::string stamp_arr = "[5,7," + d + "]";
    struct Case {
        std::string text;
        std::optional<std::string> error;  // a part of the message
    };
    // The array form lists id, ty, value, stamp, seq and an optional prev: five elements mean no
    // prev, a sixth may be null, a seventh is trailing and four are too few. In the object form a
    // null `value` counts as present, while leaving it out is refused. 4294967296 is one more than
    // a 32-bit counter holds, 62 digits make 31 bytes instead of 32, and capital hex digits are
    // accepted.
    const Case cases[] = {
        {R"([["meeting","1-a","title"],"register",1,)" + stamp_arr + ",3]", std::nullopt},
        {R"([["meeting","1-a","title","k"],"set",1,)" + stamp_arr + ",3,null]", std::nullopt},
        {R"([["meeting","1-a","title"],"set",1,)" + stamp_arr + ",3,null,1]", "trailing"},
        {R"([["meeting","1-a","title"],"set",1,)" + stamp_arr + "]", "struct Row with 6 elements"},
        {R"({"id":["m","o"],"ty":"set","value":1,"stamp":)" + stamp_arr + R"(,"seq":1})",
         "struct RowId with 4 elements"},
        {R"({"id":["m","o","f"],"ty":"set","stamp":)" + stamp_arr + R"(,"seq":1})", "missing field `value`"},
        {R"({"id":["m","o","f"],"ty":"set","value":null,"stamp":)" + stamp_arr + R"(,"seq":1,"extra":{}})",
         std::nullopt},
        {R"({"id":["m","o","f"],"id":["m","o","f"],"ty":"set","value":1,"stamp":)" + stamp_arr + R"(,"seq":1})",
         "duplicate field `id`"},
        {R"({"id":["m","o","f"],"ty":"Set","value":1,"stamp":)" + stamp_arr + R"(,"seq":1})", "`tombstone`"},
        {R"({"id":["m","o","f"],"ty":"set","value":1,"stamp":[5,7],"seq":1})", "struct Stamp with 3 elements"},
        {R"({"id":["m","o","f"],"ty":"set","value":1,"stamp":[5,4294967296,)" + d + R"(],"seq":1})", "u32"},
        {R"({"id":["m","o","f"],"ty":"set","value":1,"stamp":[5,1,")" + std::string(62, 'a') + R"("],"seq":1})",
         "not a device id"},
        {R"({"id":["m","o","f"],"ty":"set","value":1,"stamp":[5,1,")" + std::string(64, 'g') + R"("],"seq":1})",
         "not a device id"},
        {R"({"id":["m","o","f"],"ty":"set","value":1,"stamp":{"device":")" + std::string(64, 'A') +
             R"(","counter":1,"ms":2},"seq":1})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = row_text(c.text);
        if (!c.error) {
            EXPECT_TRUE(r) << c.text << " -> " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().message.find(*c.error), std::string::npos) << r.error().message;
        }
    }
    // Three id elements leave the key as an empty text, and five row elements leave prev unset.
    auto three = row_text(cases[0].text);
    EXPECT_EQ(three->id.key, "");
    EXPECT_FALSE(three->prev);
}

// The whole text of each refusal, position included, for the faults the
// forms above do not cover.
TEST(SyncRows, ReaderErrorTexts) {
    const std::string d = "\"" + dev_hex(1) + "\"";
    const std::string stamp = "[5,7," + d + "]";
    // A value of the wrong type is reported at its first character, a missing field at the closing
    // brace of its object. In `{"id":["m",1` the digit is the 12th character, hence column 12.
    // Later columns include the 64 device digits, so changing the width of an earlier member moves
    // them.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"7", "invalid type: integer `7`, expected struct Row at line 1 column 1"},
        {R"({"id":{"kind":"m","field":"f"},"ty":"set","value":1,"stamp":)" + stamp + R"(,"seq":1})",
         "missing field `object` at line 1 column 30"},
        {R"({"id":["m",1,"f"],"ty":"set","value":1,"stamp":)" + stamp + R"(,"seq":1})",
         "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"id":"m","ty":"set","value":1,"stamp":)" + stamp + R"(,"seq":1})",
         "invalid type: string \"m\", expected struct RowId at line 1 column 7"},
        {R"({"id":["m","o","f"],"ty":"set","value":1,"stamp":{"ms":5,"device":)" + d + R"(},"seq":1})",
         "missing field `counter` at line 1 column 133"},
        {R"({"id":["m","o","f"],"ty":"set","value":1,"stamp":)" + stamp + R"(,"seq":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 129"},
        {R"({"id":["m","o","f"],"ty":"set","value":1,"stamp":)" + stamp + R"(,"seq":1,"prev":5})",
         "invalid type: integer `5`, expected struct Stamp at line 1 column 138"},
        {R"({"id":["m","o","f"],"ty":3,"value":1,"stamp":)" + stamp + R"(,"seq":1})",
         "invalid type: integer `3`, expected enum RowType at line 1 column 26"},
    };
    for (const auto& c : cases) {
        auto r = row_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}

TEST(SyncRows, VersionVector) {
    VersionVector v;
    Digest16 dg{};
    dg[0] = 0xab;
    // Device 2 goes in before device 1, yet the text lists device 1 first: the order comes from
    // the ids, not from insertion.
    v[dev(2)] = VersionEntry{9, dg};
    v[dev(1)] = VersionEntry{1, Digest16{}};
    std::string out;
    write_version_vector(out, v);
    // The 16 digest bytes make 32 digits, so 0xab in byte 0 gives ab and 30 zeros.
    EXPECT_EQ(out, "{\"" + dev_hex(1) + "\":[1,\"" + std::string(32, '0') + "\"],\"" + dev_hex(2) + "\":[9,\"ab" +
                       std::string(30, '0') + "\"]}");
    auto back = json::read_document<VersionVector>(out, read_version_vector);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, v);
    auto bad = json::read_document<VersionVector>("{\"" + dev_hex(1) + "\":[1,\"" + std::string(64, '0') + "\"]}",
                                                  read_version_vector);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("not a digest"), std::string::npos);
    EXPECT_FALSE((json::read_document<VersionVector>("{\"ab\":[1,\"00\"]}", read_version_vector)));
    EXPECT_FALSE((json::read_document<VersionVector>("[]", read_version_vector)));

    std::string hello;
    write_hello(hello, true, dev(3));
    EXPECT_EQ(hello, "{\"full\":true,\"device\":\"" + dev_hex(3) + "\"}");
}

TEST(SyncRows, StampText) {
    const std::string d = dev_hex(4);
    EXPECT_EQ(parse_stamp_text("5.7." + d), (Stamp{5, 7, dev(4)}));
    EXPECT_EQ(parse_stamp_text("+5.+7." + d), (Stamp{5, 7, dev(4)}));
    EXPECT_EQ(stamp_text(Stamp{5, 7, dev(4)}), "5.7." + d);
    // Refused in turn: a counter of 2^32, no ms digits, a plus sign without digits, a missing
    // part, a trailing dot, a minus sign, a device of 62 digits and an ms of 2^64.
    for (const std::string& bad :
         std::vector<std::string>{"5.4294967296." + d, ".7." + d, "+.7." + d, "5." + d, "5.7." + d + ".", "-5.7." + d,
                                  "5.7." + d.substr(2), "18446744073709551616.7." + d}) {
        EXPECT_FALSE(parse_stamp_text(bad)) << bad;
    }
}

// The first argument is the row already held, the second the incoming one. A tombstone stamped 5
// beats a register stamped 9 from either side. Two max rows compare their numbers first, so 3 at
// ms 1 replaces 2.5 at ms 9; the stamp decides when the numbers are equal, as with 3 and 3.0.
TEST(SyncRows, IncomingRowWins) {
    auto row = [](RowType ty, nlohmann::json value, std::uint64_t ms, std::uint8_t device = 1) {
        Row r;
        r.ty = ty;
        r.value = std::move(value);
        r.stamp = Stamp{ms, 0, dev(device)};
        return r;
    };
    using enum RowType;
    EXPECT_FALSE(incoming_row_wins(row(register_, 1, 5), row(register_, 2, 5)));  // identical stamps
    EXPECT_TRUE(incoming_row_wins(row(tombstone, nullptr, 5), row(tombstone, nullptr, 6)));
    EXPECT_FALSE(incoming_row_wins(row(tombstone, nullptr, 6), row(tombstone, nullptr, 5)));
    EXPECT_FALSE(incoming_row_wins(row(tombstone, nullptr, 5), row(register_, 1, 9)));
    EXPECT_TRUE(incoming_row_wins(row(register_, 1, 9), row(tombstone, nullptr, 5)));
    EXPECT_TRUE(incoming_row_wins(row(max, 2.5, 9), row(max, 3, 1)));
    EXPECT_FALSE(incoming_row_wins(row(max, 3, 1), row(max, 2.5, 9)));
    EXPECT_TRUE(incoming_row_wins(row(max, 3, 1), row(max, 3.0, 2)));
    EXPECT_FALSE(incoming_row_wins(row(max, 3, 2), row(max, 3.0, 1)));
    // Text in a max row ranks below a number, even -1e300, and -0.0 ranks below 0.0 although ==
    // calls them equal.
    EXPECT_TRUE(incoming_row_wins(row(max, "text", 9), row(max, -1e300, 1)));
    EXPECT_TRUE(incoming_row_wins(row(max, -0.0, 9), row(max, 0.0, 1)));
    // With ms and counter equal the larger device id wins, so two devices holding the same pair
    // keep the same row.
    EXPECT_TRUE(incoming_row_wins(row(register_, 1, 5, 1), row(register_, 1, 5, 2)));
    EXPECT_FALSE(incoming_row_wins(row(register_, 1, 5, 2), row(register_, 1, 5, 1)));
    EXPECT_TRUE(incoming_row_wins(row(register_, 1, 5), row(max, 0, 6)));
}

TEST(SyncRows, TotalOrderKeyOrdersEveryDouble) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double ascending[] = {-nan, -inf, -1e300, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0, 1e300, inf, nan};
    // Comparing neighbours is enough, since strictly rising keys order the whole list. A plain <
    // would leave both NaNs unordered and the two zeros equal; here the NaN with the sign bit
    // comes first and the other last.
    for (std::size_t k = 1; k < std::size(ascending); ++k) {
        EXPECT_LT(total_order_key(ascending[k - 1]), total_order_key(ascending[k])) << k;
    }
    EXPECT_EQ(total_order_key(2.5), total_order_key(2.5));
}

}  // namespace
