/*
 * Pins the byte format of the sync messages, one tag byte followed by the body, from both
 * directions. One test writes a value of each kind it lists, reads it back and compares the two,
 * then checks the exact text of a written Hello. The other feeds handmade bytes to the reader to
 * fix which departures from that form it accepts and which it turns down. Both share one sample
 * Hello for their device id.
 */
#include "vobi-core/lan/sync_messages.hpp"

#include <gtest/gtest.h>

#include "vobi-core/records/hex_text.hpp"

namespace {

using namespace vobi::lan;

// Fills the whole buffer with the tag and then overwrites everything after the first byte, so
// bytes_of(9, "1") is {9, '1'} and an empty body leaves the tag alone.
Bytes bytes_of(std::uint8_t tag, std::string_view body) {
    Bytes out(body.size() + 1, tag);
    std::copy(body.begin(), body.end(), out.begin() + 1);
    return out;
}

Hello sample_hello() {
    // The date's fraction .25 is exact in binary, so it can be compared for equality and printed
    // without rounding.
    Hello h{
        .proto = 1, .min_proto = 1, .device = {}, .date = 1700000000.25, .epoch = "e1", .vector = {}, .full = false};
    h.device[0] = 0xAB;
    vobi::sync::DeviceId origin{};
    origin[31] = 7;
    // Keep this to one entry: the expected text in the first test takes begin() for the whole
    // vector.
    h.vector[origin] = {.seq = 12, .digest = {}};
    return h;
}

TEST(SyncMessages, EveryKindReadsBackAsWritten) {
    // The list is kept by hand, so a new kind of message is tested only once it is added here.
    const std::vector<SyncMessage> messages = {
        sample_hello(),
        DigestsMessage{{{"meeting", "m1", std::string(32, '0')}}},
        BatchMessage{Bytes{1, 2, 3}},
        BatchesDone{},
        BlobRequest{{std::string(64, 'a'), std::string(64, 'b')}},
        BlobChunk{.hash = std::string(64, 'c'), .final = true, .bytes = Bytes{9, 8}},
        VectorMessage{sample_hello().vector},
        Bye{},
        Refusal{"clock"},
    };
    for (const SyncMessage& m : messages) {
        const Bytes bytes = write_sync_message(m);
        EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(kind_of(m)));
        const auto back = read_sync_message(bytes);
        // Stops the test on an empty result, which the next line would dereference. The cast to
        // int prints the tag as a number, not as a character.
        ASSERT_TRUE(back) << int(bytes[0]);
        EXPECT_EQ(*back, m) << int(bytes[0]);
    }
    const Bytes hello = write_sync_message(sample_hello());
    // Skips the tag byte. The comparison is exact, so key order, spacing and the [seq, digest]
    // form of a vector entry are all fixed.
    EXPECT_EQ(std::string(hello.begin() + 1, hello.end()),
              R"({"proto":1,"min_proto":1,"device":")" + vobi::encode_hex(sample_hello().device) +
                  R"(","date":1700000000.25,"epoch":"e1","vector":{")" +
                  vobi::encode_hex(sample_hello().vector.begin()->first) +
                  R"(":[12,"00000000000000000000000000000000"]},"full":false})");
}

TEST(SyncMessages, ReadingTable) {
    const std::string device = vobi::encode_hex(sample_hello().device);
    // Left without its closing brace so that a case can append another key, close the object or
    // add trailing bytes.
    const std::string hello_body =
        R"({"proto":1,"min_proto":1,"device":")" + device + R"(","date":5,"epoch":null,"vector":{},"full":true)";
    struct Case {
        std::string name;
        Bytes bytes;
        bool reads;
    };
    // Sizes count the tag: a BlobChunk of 66 bytes is tag, 64 characters of hash and one flag
    // byte, while 65 lacks the flag. 4294967296 is 2^32, one more than 32 unsigned bits hold.
    const Case cases[] = {
        {"empty", {}, false},
        {"tag 0", {0}, false},
        {"tag 10", {10}, false},
        {"BatchesDone alone", {4}, true},
        {"BatchesDone with bytes", {4, 1, 2}, true},
        {"Bye with bytes", {8, 0}, true},
        {"Hello", bytes_of(1, hello_body + "}"), true},
        {"Hello then line feed", bytes_of(1, hello_body + "}\n"), true},
        {"Hello then x", bytes_of(1, hello_body + "}x"), false},
        {"Hello with extra key", bytes_of(1, hello_body + R"(,"extra":[1]})"), true},
        {"Hello without epoch",
         bytes_of(1, R"({"proto":1,"min_proto":1,"device":")" + device + R"(","date":5,"vector":{},"full":true})"),
         true},
        {"Hello without full",
         bytes_of(1, R"({"proto":1,"min_proto":1,"device":")" + device + R"(","date":5,"epoch":null,"vector":{}})"),
         false},
        {"Hello with a key twice", bytes_of(1, hello_body + R"(,"proto":1})"), false},
        {"Hello with proto past 32 bits",
         bytes_of(
             1, R"({"proto":4294967296,"min_proto":1,"device":")" + device + R"(","date":5,"vector":{},"full":true})"),
         false},
        {"Hello as seven elements", bytes_of(1, "[1,1,\"" + device + "\",5,null,{},true]"), true},
        {"Hello as six elements", bytes_of(1, "[1,1,\"" + device + "\",5,null,{}]"), false},
        {"Hello with null date", bytes_of(1, "[1,1,\"" + device + "\",null,null,{},true]"), false},
        {"BlobChunk of 66 bytes", bytes_of(6, std::string(64, 'a') + "\x01"), true},
        {"BlobChunk of 65 bytes", bytes_of(6, std::string(64, 'a')), false},
        {"Digests of pairs", bytes_of(2, R"([["a","b"]])"), false},
        {"BlobRequest of numbers", bytes_of(5, "[1]"), false},
        {"Refusal", bytes_of(9, R"("proto")"), true},
        {"Refusal not a string", bytes_of(9, "1"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(read_sync_message(c.bytes).has_value(), c.reads) << c.name;

    // Nothing follows the flag byte, which still makes a valid chunk with no data.
    const auto chunk = read_sync_message(bytes_of(6, std::string(64, 'a') + "\x01"));
    EXPECT_TRUE(std::get<BlobChunk>(*chunk).bytes.empty());
    // A flag byte of 2 is read, but not as final, so a plain nonzero test would not do.
    const auto more = read_sync_message(bytes_of(6, std::string(64, 'a') + "\x02"));
    EXPECT_FALSE(std::get<BlobChunk>(*more).final);
    // The array form carries the same fields by position, in the order in which the object form is
    // written.
    const auto array_form = read_sync_message(bytes_of(1, "[1,1,\"" + device + "\",5,null,{},true]"));
    const auto object_form = read_sync_message(bytes_of(1, hello_body + "}"));
    EXPECT_EQ(*array_form, *object_form);
}

}  // namespace
