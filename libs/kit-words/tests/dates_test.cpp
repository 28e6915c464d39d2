// Dates and times in the ten interface languages.
#include <gtest/gtest.h>

#include <kit-words/dates.hpp>

using namespace kit::words;

namespace {

// Runs a pattern directly, so that single letters and quoting can be checked apart from the fixed
// layouts of format_date_time.
std::string format(std::string_view tag, std::string_view pattern, LocalTimeParts time) {
    std::string out;
    format_date_pattern(out, date_locale_for_language(tag), pattern, time);
    return out;
}

// Tuesday 5 March.
LocalTimeParts tuesday(std::uint32_t hour, std::uint32_t minute) {
    // Weekdays count from Sunday as 0, so 2 is Tuesday, while months count from 1.
    return {.weekday = 2, .day = 5, .month = 3, .hour = hour, .minute = minute};
}

TEST(Dates, DateWithTimeInEachClockAndLanguage) {
    struct Case {
        std::string_view tag;
        LocalTimeParts time;
        bool hour24;
        std::string_view want;
    };
    const Case cases[] = {
        {"en", tuesday(15, 7), false, "Tue, Mar 5 at 3:07\u202FPM"},
        {"en", tuesday(15, 7), true, "Tue, Mar 5 at 15:07"},
        {"de", tuesday(15, 7), true, "Di. 5. März, 15:07"},
        {"ja", tuesday(15, 7), false, "3月5日(火) 午後3:07"},
        {"es", tuesday(9, 5), true, "mar, 5 mar, 9:05"},
        {"es", tuesday(9, 5), false, "mar, 5 mar, 9:05\u202Fa.\u202Fm."},
        {"fr", tuesday(9, 5), true, "mar. 5 mars à 09:05"},
        {"pt", tuesday(9, 5), true, "ter., 5 de mar., 09:05"},
        {"ko", tuesday(9, 5), false, "3월 5일 (화) 오전 9:05"},
        {"zh-Hant", tuesday(5, 0), false, "3月5日週二 清晨5:00"},
        // Tags other than the nine give English.
        {"en-US", tuesday(0, 5), false, "Tue, Mar 5 at 12:05\u202FAM"},
        {"EN", tuesday(12, 30), false, "Tue, Mar 5 at 12:30\u202FPM"},
        {"de-DE", tuesday(12, 30), true, "Tue, Mar 5 at 12:30"},
        {"zh", tuesday(12, 30), true, "Tue, Mar 5 at 12:30"},
        {"", tuesday(12, 30), true, "Tue, Mar 5 at 12:30"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_date_time(c.tag, c.time, c.hour24), c.want) << c.tag;
}

TEST(Dates, PatternLettersQuotesAndDayPeriods) {
    // The hours sit at changes of the day period: 4 and 5 differ, as do 12 and 13, although the
    // minutes stay at zero.
    const std::pair<std::uint32_t, std::string_view> hans[] = {
        {4, "凌晨4:00"}, {5, "早上5:00"}, {12, "中午12:00"}, {13, "下午1:00"}, {19, "晚上7:00"}};
    for (const auto& [hour, want] : hans) EXPECT_EQ(format("zh-Hans", "Bh:mm", tuesday(hour, 0)), want);
    EXPECT_EQ(format("es", "H:mm", tuesday(9, 5)), "9:05");
    EXPECT_EQ(format("de", "HH:mm", tuesday(9, 5)), "09:05");
    // A doubled quote inside quoted text stands for one apostrophe.
    EXPECT_EQ(format("en", "h 'o''clock'", tuesday(9, 5)), "9 o'clock");
    // A quote that is never closed runs to the end of the pattern, and one with nothing after it
    // adds nothing.
    EXPECT_EQ(format("en", "h 'at", tuesday(9, 5)), "9 at");
    EXPECT_EQ(format("en", "h '", tuesday(9, 5)), "9 ");
    // Characters that are not pattern letters are copied without quotes, and the next case shows
    // that a trailing blank is kept.
    EXPECT_EQ(format("ko", "MMM d일", tuesday(9, 5)), "3월 5일");
    EXPECT_EQ(format("ja", "M月d日(EEE) ", tuesday(9, 5)), "3月5日(火) ");
    // Out-of-range parts are reduced.
    EXPECT_EQ(format("en", "EEE MMM H:mm", {.weekday = 9, .day = 1, .month = 13, .hour = 25, .minute = 61}),
              "Tue Jan 1:01");
}

}  // namespace
