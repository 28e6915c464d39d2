#pragma once
// Dates and times in the interface language without a locale library: one
// small table per language (weekday and month abbreviations, AM/PM words,
// day periods and six patterns) and one formatter of the patterns' letters.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kit::words {

struct DayPeriod {
    std::uint32_t start_hour;
    std::string_view text;
};

// The table of one language; every text is static.
struct DateLocale {
    std::string_view time_12;
    std::string_view weekday_time_12;
    std::string_view time_24;
    std::string_view weekday_time_24;
    std::string_view date_before_time;  // ends with a space
    std::string_view short_date;
    std::span<const std::string_view> weekdays;  // 7, Sunday first
    std::span<const std::string_view> months;    // 12, January first
    std::string_view am;
    std::string_view pm;
    std::span<const DayPeriod> day_periods;  // ascending start hours; mostly empty
};

// Local time parts; out-of-range values are reduced (weekday modulo 7, month
// through (month + 11) modulo 12, hour modulo 24, minute modulo 60).
struct LocalTimeParts {
    std::uint32_t weekday = 0;  // 0 = Sunday
    std::uint32_t day = 1;
    std::uint32_t month = 1;  // 1 = January
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
};

// The table of a language tag compared byte for byte: "de", "es", "fr",
// "it", "ja", "ko", "pt", "zh-Hans", "zh-Hant"; any other tag gets English.
DateLocale date_locale_for_language(std::string_view tag);

// Appends the pattern expanded for `time` to `out`: E weekday, M/MM month
// number, MMM month abbreviation, d day, h 12-hour hour, H/HH 24-hour hour,
// m two-digit minute, a AM/PM, B day period; text between single quotes is
// literal, two single quotes are one.
void format_date_pattern(std::string& out, const DateLocale& locale, std::string_view pattern,
                         const LocalTimeParts& time);

// The date written before a time, then the 24- or 12-hour time.
std::string format_date_time(std::string_view tag, const LocalTimeParts& time, bool hour24);

// The parts of a time stamp (seconds since 1970) in the machine's time zone,
// or none when it cannot be converted.
std::optional<LocalTimeParts> local_time_parts(double seconds);

}  // namespace kit::words
