/*
 * Checks the small helpers that other record code builds on: random ids, the clock, word counting
 * and splitting, strict number readers, notes JSON clean-up, progress adapters and hex text. Most
 * cases sit on an edge, where a looser parser or a wrong bound would give another answer. The
 * tests share no state and can run in any order.
 */
#include "vobi-core/records/small_utils.hpp"

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vobi-core/records/hex_text.hpp"

namespace {

using namespace vobi;

TEST(RandomBytes, LengthsAndDigits) {
    // The argument counts bytes and the result is lowercase hex, two digits a byte: 8 bytes give
    // 16 characters and 16 give 32.
    EXPECT_EQ(random_bytes(0), "");
    const std::string a = random_bytes(8);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{16}"))) << a;
    EXPECT_EQ(random_bytes(16).size(), 32u);
    EXPECT_NE(random_bytes(8), a);
}

TEST(Clock, MonotonicWallAndUntil) {
    const SystemClock clock;
    const double t0 = clock.clock_now();
    EXPECT_GE(t0, 0.0);
    EXPECT_GE(clock.clock_now(), t0);
    EXPECT_GT(clock.clock_wall_now(), 1.6e9);
    // A time already reached, NaN and infinity give no duration at all, so a caller must handle
    // the empty answer before it waits.
    EXPECT_FALSE(clock.clock_until(t0));
    EXPECT_FALSE(clock.clock_until(std::nan("")));
    EXPECT_FALSE(clock.clock_until(std::numeric_limits<double>::infinity()));
    // The clock moves on between the two readings, so what is left can be just under 100 s but
    // never over it. The lower bound allows a second for a slow machine.
    const auto left = clock.clock_until(clock.clock_now() + 100.0);
    ASSERT_TRUE(left);
    EXPECT_GT(left->count(), 99.0);
    EXPECT_LE(left->count(), 100.0);
}

TEST(SmallUtils, WordsPiecesAndSilence) {
    Turn t;
    t.text = " two\twords ";
    Aside a;
    a.text = "one";
    t.asides.push_back(a);
    // The first argument is a running total: 4, plus two words in the text, plus one in the aside,
    // makes 7.
    EXPECT_EQ(count_words(4, t), 7u);
    // The ideographic space and the no-break space count as whitespace, so this text holds no
    // words.
    t.text = "\u3000\u00a0";
    t.asides.clear();
    EXPECT_EQ(count_words(0, t), 0u);

    // The pieces are views into the text passed in, which must outlive them; string literals do.
    EXPECT_EQ(collect_str_pieces("a  b"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_TRUE(collect_str_pieces("").empty());
    EXPECT_TRUE(collect_str_pieces(" \u2028 ").empty());
    EXPECT_EQ(collect_str_pieces("\u00e9t\u00e9\u3000x"), (std::vector<std::string_view>{"\u00e9t\u00e9", "x"}));

    EXPECT_EQ(pad_front_with_silence({0.5f}, 3), (std::vector<float>{0, 0, 0, 0.5f}));
    EXPECT_EQ(pad_front_with_silence({0.5f, 1.0f}, 0), (std::vector<float>{0.5f, 1.0f}));
}

// Each match is consumed before the search goes on: in "aaa" the first two letters match "aa" and
// the single one left stays. An empty pattern removes nothing.
TEST(SmallUtils, RemoveAllOccurrencesLeftToRightWithoutOverlap) {
    const struct {
        std::string_view text, pattern, left;
    } cases[] = {
        {"both+shape", "+shape", "both"},
        {"+shape+shape+shap", "+shape", "+shap"},
        {"shape+shapeboth", "+shape", "shapeboth"},
        {"aaa", "aa", "a"},
        {"text", "", "text"},
        {"", "x", ""},
        {"x", "x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(remove_all_occurrences(c.text, c.pattern), c.left) << c.text;
}

TEST(SmallUtils, StrictNumberReaders) {
    // The first eight characters are skipped, whatever they are, and the rest must be a whole
    // signed number. Eight two-byte letters before 42 therefore read as 42, while "Short" has too
    // few characters and "Speaker  1" leaves a space before its digit.
    EXPECT_EQ(parse_number_in_text("Speaker 12"), 12);
    EXPECT_EQ(parse_number_in_text("Speaker -3"), -3);
    EXPECT_EQ(parse_number_in_text("Speaker +3"), 3);
    EXPECT_EQ(parse_number_in_text("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e942"), 42)
        << "characters, not bytes";
    // The smallest 64-bit value is accepted; 9223372036854775808, one above the largest, is
    // refused rather than wrapped.
    EXPECT_EQ(parse_number_in_text("Speaker -9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    for (const char* no :
         {"Speaker ", "Speaker 1a", "Speaker -", "Speaker 9223372036854775808", "Short", "Speaker  1"}) {
        EXPECT_FALSE(parse_number_in_text(no)) << no;
    }
    // The second argument is an exclusive limit: with 24, "23" passes and "24" does not. The text
    // must be exactly two digits.
    EXPECT_EQ(parse_two_digits("23", 24), 23u);
    EXPECT_EQ(parse_two_digits("07", 24), 7u);
    for (const char* no : {"24", "7", "7a", "123", ""}) EXPECT_FALSE(parse_two_digits(no, 24)) << no;
}

TEST(SmallUtils, NotesListsAndDone) {
    const auto notes = nlohmann::json::parse(R"({"summary":["a","b"],"empty":[],"bad":["a",1],"n":3})");
    const auto bullets = read_json_list_field(notes, "summary");
    ASSERT_TRUE(bullets);
    ASSERT_EQ(bullets->size(), 2u);
    EXPECT_EQ((*bullets)[1].text, "b");
    // Each bullet gets an id of its own, as the JSON holds only the texts.
    EXPECT_EQ((*bullets)[0].id.size(), 16u);
    EXPECT_NE((*bullets)[0].id, (*bullets)[1].id);
    // An empty list is a valid answer, apart from no answer. One item that is not a string refuses
    // the whole list.
    EXPECT_EQ(read_json_list_field(notes, "empty"), std::vector<Bullet>{});
    EXPECT_FALSE(read_json_list_field(notes, "bad"));
    EXPECT_FALSE(read_json_list_field(notes, "missing"));
    EXPECT_FALSE(read_json_list_field(notes, "n"));
    EXPECT_FALSE(read_json_list_field(nlohmann::json::array(), "summary"));

    // Only objects inside the actions list lose their done key. The plain string item and the done
    // at the top level stay.
    const auto v = nlohmann::json::parse(R"({"actions":[{"task":"t","done":true},"x",{"done":false}],"done":1})");
    EXPECT_EQ(notes_value_without_done(v), nlohmann::json::parse(R"({"actions":[{"task":"t"},"x",{}],"done":1})"));
    EXPECT_EQ(notes_value_without_done(nlohmann::json("s")), nlohmann::json("s"));
}

TEST(SmallUtils, Callbacks) {
    EXPECT_TRUE(NeverCancel{}(ProgressReport{1, 2, 3}));
    std::uint64_t tokens = 5;
    std::uint64_t step = 1;
    std::uint64_t steps = 3;
    std::vector<ProgressReport> seen;
    // The adapter sees later changes to tokens and step. The first call adds 4 to 5 and reports
    // {1, 3, 9}; the second adds 11 and reports {2, 3, 20}, where the callback's false comes back
    // as the adapter's result.
    const TokenProgress adapter = step_progress_adapter(tokens, step, steps, [&](const ProgressReport& r) {
        seen.push_back(r);
        return r.tokens < 20;
    });
    EXPECT_TRUE(adapter(4));
    step = 2;  // the writer moved on to its next part of the job
    EXPECT_FALSE(adapter(11));
    EXPECT_EQ(seen, (std::vector<ProgressReport>{{1, 3, 9}, {2, 3, 20}}));
    // This adapter adds to the same total, 20 + 1 = 21, and reports step 0 of 1.
    const TokenProgress single = single_step_progress_adapter(tokens, [&](const ProgressReport& r) {
        seen.push_back(r);
        return true;
    });
    EXPECT_TRUE(single(1));
    EXPECT_EQ(seen.back(), (ProgressReport{0, 1, 21}));
    EXPECT_EQ(tokens, 21u);  // both counted into the run's own total

    const auto filter = sync_forgotten_name_filter([](std::string_view n) { return n == "Ann"; });
    EXPECT_TRUE(filter("Ann"));
    EXPECT_FALSE(filter("Bob"));
    EXPECT_FALSE(filter(""));
}

TEST(HexText, EncodeDecode) {
    const std::vector<std::uint8_t> b{0, 255};
    EXPECT_EQ(encode_hex(b), "00ff");
    EXPECT_EQ(encode_hex(std::string_view("")), "");
    EXPECT_EQ(decode_hex("00ff"), b);
    EXPECT_EQ(decode_hex("00FF"), b);
    EXPECT_EQ(decode_hex(""), std::vector<std::uint8_t>{});
    // Odd lengths are refused, and so are a sign or a space, which common number parsers would
    // accept.
    for (const char* no : {"abc", "0g", "+1", " 1"}) EXPECT_FALSE(decode_hex(no)) << no;
    EXPECT_TRUE(decode_hex_32(std::string(64, 'A')));
    // 62 and 66 digits are even and valid hex, so it is the length alone that refuses them: 32
    // bytes need exactly 64.
    EXPECT_FALSE(decode_hex_32(std::string(62, 'a')));
    EXPECT_FALSE(decode_hex_32(std::string(66, 'a')));
}

}  // namespace
