/*
 * Checks the conversions between date text, UtcDateTime and seconds since 1970, then the JSON
 * field readers built on them. Reading is strict, while writing drops fractions and can produce
 * years that the reader refuses. The field readers differ in what they treat as an error and what
 * as an absent value, so the tests check both layers of their results.
 */
#include "vobi-core/records/time_text.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace vobi;

TEST(TimeText, AcceptedTexts) {
    struct Case {
        const char* text;
        double seconds;
    };
    // Offsets are taken off to reach UTC: 11:30+02:00 and 08:30-01:00 are both 09:30Z, and +23:59
    // takes off 86340 s. The three escaped bytes are the Unicode minus sign; the literal is split
    // after them so that the escape does not swallow the digits 01.
    for (const Case& c : {Case{"2024-05-01T09:30:00Z", 1714555800}, Case{"2024-05-01t09:30:00z", 1714555800},
                          Case{"2024-05-01T11:30:00+02:00", 1714555800}, Case{"2024-05-01T08:30:00-01:00", 1714555800},
                          Case{"2024-05-01T08:30:00\xE2\x88\x92"
                               "01:00",
                               1714555800},
                          Case{"2024-05-01T09:30:00+23:59", 1714555800 - 86340}, Case{"1970-01-01T00:00:00Z", 0},
                          Case{"0000-01-01T00:00:00Z", -62167219200}, Case{"2016-12-31T23:59:60Z", 1483228799},
                          Case{"2024-02-29T00:00:00Z", 1709164800}}) {
        auto t = parse_time_text(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(seconds_from_time(*t), c.seconds) << c.text;
    }
    EXPECT_EQ(format_time_text(*parse_time_text("2024-05-01T11:30:00+02:00")), "2024-05-01T09:30:00Z");
    // As seconds, the leap second 23:59:60 equals 23:59:59, but the parsed time keeps it apart and
    // writes it back as :60.
    EXPECT_EQ(format_time_text(*parse_time_text("2016-12-31T23:59:60Z")), "2016-12-31T23:59:60Z");
}

TEST(TimeText, RefusedTexts) {
    // Fractions are refused even when zero, a zone is required and its offset needs a colon, and
    // the year has exactly four digits. Days are checked against the calendar, so 29 February
    // fails in 2023 though it passes in 2024.
    for (const char* text : {"2024-05-01 09:30:00Z",
                             "2024-05-01T09:30:00.000Z",
                             "2024-05-01T09:30:00.5Z",
                             "2024-05-01T09:30:00",
                             "2024-05-01",
                             "2024-02-30T00:00:00Z",
                             "2023-02-29T00:00:00Z",
                             "2024-05-01T09:30:00+24:00",
                             "2024-05-01T09:30:00+01:60",
                             "2024-05-01T24:00:00Z",
                             "2024-05-01T09:60:00Z",
                             "2024-05-01T09:30:61Z",
                             "2024-05-01T09:30:00Zx",
                             "2024-05-01T09:30:00+0100",
                             "+10000-01-01T00:00:00Z",
                             "24-05-01T09:30:00Z",
                             "2024-13-01T09:30:00Z",
                             "2024-00-01T09:30:00Z",
                             "",
                             "2024-05-01X09:30:00Z"}) {
        EXPECT_FALSE(parse_time_text(text)) << text;
    }
}

TEST(TimeText, SecondsToText) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds are floored, not cut towards zero: -0.5 falls in the last second of 1969. NaN and
    // values beyond the date range become the epoch. 253402300800 is the first second of year
    // 10000, written with a sign and five digits.
    for (const Case& c : {Case{1.9, "1970-01-01T00:00:01Z"}, Case{-0.5, "1969-12-31T23:59:59Z"},
                          Case{std::numeric_limits<double>::quiet_NaN(), "1970-01-01T00:00:00Z"},
                          Case{1e300, "1970-01-01T00:00:00Z"}, Case{-1e300, "1970-01-01T00:00:00Z"},
                          Case{253402300800.0, "+10000-01-01T00:00:00Z"}, Case{1714555800, "2024-05-01T09:30:00Z"}}) {
        EXPECT_EQ(format_time_text(time_from_seconds(c.seconds)), c.text);
    }
    EXPECT_FALSE(parse_time_text("+10000-01-01T00:00:00Z"));
    // readable_time tells whether the written text could be read back: the last second of 9999
    // can, while the second after it and the one before year 0000 cannot.
    EXPECT_FALSE(readable_time(time_from_seconds(253402300800.0)));
    EXPECT_TRUE(readable_time(time_from_seconds(253402300799.0)));
    EXPECT_FALSE(readable_time(time_from_seconds(-62167219201.0)));
    // Year -1 and the limits of the date range.
    EXPECT_EQ(format_time_text(UtcDateTime{days_from_civil(-1, 12, 31), 0, 0}), "-0001-12-31T00:00:00Z");
}

TEST(TimeText, MillisecondsAreDroppedOnWriting) {
    // 999 ms are kept in nanos but dropped, not rounded up, in the text, so a round trip returns
    // the same second with nanos at 0.
    const UtcDateTime t = time_from_micros(1714555800'999'000);
    EXPECT_EQ(t.nanos, 999'000'000u);
    EXPECT_EQ(format_time_text(t), "2024-05-01T09:30:00Z");
    EXPECT_EQ(*parse_time_text(format_time_text(t)), (UtcDateTime{t.days, t.second, 0}));
    // Both ends of the 64-bit range lie outside the dates that can be held and give the default
    // value.
    EXPECT_EQ(time_from_micros(std::numeric_limits<std::int64_t>::min()), UtcDateTime{});
    EXPECT_EQ(time_from_micros(std::numeric_limits<std::int64_t>::max()), UtcDateTime{});
    const UtcDateTime before = time_from_micros(-1);
    EXPECT_EQ(format_time_text(before), "1969-12-31T23:59:59Z");
}

TEST(TimeText, FieldReaders) {
    // The parse result is dereferenced unchecked, so each text passed in must be valid JSON.
    const auto node = [](const char* text) { return *json::parse_node(text); };
    EXPECT_EQ(read_time(node("\"2024-05-01T09:30:00.250Z\"")).error().message, "not a date: 2024-05-01T09:30:00.250Z");
    // The message quotes the string after its escapes are decoded.
    EXPECT_EQ(read_time(node("\"a\\\"b\"")).error().message, "not a date: a\"b");
    EXPECT_EQ(read_time(node("5")).error().message, "invalid type: integer `5`, expected a string");
    EXPECT_FALSE(read_time(node("null")));
    // The outer result says whether reading worked and the inner one whether there is a time: null
    // is a success without a value, while a bad date in the next line is an error.
    EXPECT_FALSE(*read_optional_time(node("null")));
    EXPECT_FALSE(read_optional_time(node("\"2024-05-01\"")));
    // The epoch reader is more lenient: a string that is not a valid date gives no value and no
    // error. A number is still an error, even one that would be a plausible time.
    EXPECT_FALSE(*read_optional_epoch_seconds(node("\"2024-05-01 09:30:00Z\"")));
    EXPECT_EQ(**read_optional_epoch_seconds(node("\"2024-05-01T09:30:00Z\"")), 1714555800.0);
    EXPECT_FALSE(read_optional_epoch_seconds(node("1714555800")));
    EXPECT_FALSE(read_epoch_seconds(node("\"x\"")));
    // The readers for already parsed values keep the same split between error and absent value.
    EXPECT_EQ(json_date_to_time(nlohmann::json("x")).error().message, "not a date: x");
    EXPECT_FALSE(*json_date_to_optional_time(nlohmann::json()));
    EXPECT_FALSE(*json_date_to_epoch_seconds(nlohmann::json("2024-05-01")));
    EXPECT_FALSE(json_date_to_epoch_seconds(nlohmann::json(5)));
    std::string out;
    write_epoch_seconds_as_date(out, 1714555800.9);
    EXPECT_EQ(out, "\"2024-05-01T09:30:00Z\"");
}

}  // namespace
