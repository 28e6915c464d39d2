#include "vobi-window/pause_times.hpp"

#include <cmath>
#include <ctime>
#include <optional>

#include "vobi-window/settings_changes.hpp"

namespace vobi::window {
namespace {

bool same_local_time(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The earliest instant whose local time is `hour`:00 on the day of `day`,
// or none when the zone's clock skips that hour on that day. mktime is
// asked with daylight saving time off and on, since either may hold at an
// hour that a clock change touches, and each answer is read back: mktime
// moves a time that does not exist instead of refusing it.
std::optional<std::time_t> local_instant(const std::tm& day, int hour) {
    std::optional<std::time_t> first;
    for (const int dst : {0, 1}) {
        std::tm wanted{};
        wanted.tm_year = day.tm_year;
        wanted.tm_mon = day.tm_mon;
        wanted.tm_mday = day.tm_mday;
        wanted.tm_hour = hour;
        wanted.tm_isdst = dst;
        std::tm asked = wanted;
        const std::time_t at = std::mktime(&asked);
        std::tm back{};
        if (localtime_r(&at, &back) == nullptr || !same_local_time(back, wanted)) continue;
        if (!first || at < *first) first = at;
    }
    return first;
}

}  // namespace

namespace {

// Midnight of the day of `date` (its year, month and day), 01:00 when the
// clock skips midnight; none when neither exists.
std::optional<double> day_start(const std::tm& date) {
    if (const auto midnight = local_instant(date, 0)) return static_cast<double>(*midnight);
    if (const auto one = local_instant(date, 1)) return static_cast<double>(*one);
    return std::nullopt;
}

// The local date of `t`, `days_later` calendar days on.
std::optional<std::tm> local_date(double t, int days_later) {
    if (!std::isfinite(t) || std::fabs(t) > 1e15) return std::nullopt;
    const auto whole = static_cast<std::time_t>(std::floor(t));
    std::tm day{};
    if (localtime_r(&whole, &day) == nullptr) return std::nullopt;
    std::tm date{};
    date.tm_year = day.tm_year;
    date.tm_mon = day.tm_mon;
    date.tm_mday = day.tm_mday + days_later;
    date.tm_hour = 12;
    if (timegm(&date) == -1) return std::nullopt;  // normalises the date, in UTC without clock changes
    return date;
}

}  // namespace

double start_of_next_local_day(double now) {
    // The calendar's next day, not the day of now + 86400 s: in the last
    // hour before a 23-hour day that would be the day after tomorrow.
    const auto date = local_date(now, 1);
    const auto start = date ? day_start(*date) : std::nullopt;
    return start.value_or(now + 86400);
}

double start_of_local_day(double t) {
    const auto date = local_date(t, 0);
    const auto start = date ? day_start(*date) : std::nullopt;
    return start.value_or(t);
}

double pause_end(PauseChoice choice, double now) {
    switch (choice) {
        case PauseChoice::hour:
            return now + 3600;
        case PauseChoice::tomorrow:
            return start_of_next_local_day(now);
        case PauseChoice::resume:
            break;
    }
    return pause_until_resumed;
}

}  // namespace vobi::window
