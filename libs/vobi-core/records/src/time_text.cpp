/*
 * Converts times between RFC 3339 style text, a UTC value of days, seconds of the day and
 * nanoseconds, and seconds since 1970 as a double. Parsing checks the fields and goes through
 * `days_from_civil`; formatting goes back through `civil_from_days`. The JSON readers and writers
 * are thin layers over these two paths. The optional readers differ on text that is not a date:
 * `read_optional_time` gives an error, `read_optional_epoch_seconds` an empty value.
 */
#include "vobi-core/records/time_text.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <kit-text/numbers.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vobi {

namespace {

constexpr std::int64_t min_year = -262143;
constexpr std::int64_t max_year = 262142;

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `m` must be 1 to 12, as it indexes the table; `parse_time_text` tests the month first in the
    // same condition.
    return m == 2 && leap(y) ? 29 : lengths[m - 1];
}

// Rounds toward minus infinity, where `/` rounds toward zero: floor_div(-1, 86400) is -1, not 0.
// This keeps the second of the day non-negative for times before 1970. The callers here pass a
// positive `b`.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& value) {
    // A field that would run past the end is refused before any byte is read. No sign or space is
    // taken, and `value` may hold a partial number after a failure.
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t k = at; k < at + n; ++k) {
        if (s[k] < '0' || s[k] > '9') return false;
        value = value * 10 + static_cast<unsigned>(s[k] - '0');
    }
    return true;
}

// Inclusive bounds for `time_from_seconds` and `time_from_micros`; a day outside them gives a
// default `UtcDateTime`.
const std::int64_t min_days = days_from_civil(min_year, 1, 1);
const std::int64_t max_days = days_from_civil(max_year, 12, 31);

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that the leap day falls at the end of the year. For
    // 1970-01-01 y becomes 1969, era 4, yoe 369, mp 10 and doy 306; doe is then 135080, and 4 *
    // 146097 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (static_cast<std::int64_t>(m) + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(d) - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // The divisions take out the leap days before dividing by 365, so the last day of a leap year
    // stays in its own year. Day 0 gives doe 135080 and (135080 - 92 + 3 - 0) / 365 = 369, which
    // leads back to 1970.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

bool readable_time(const UtcDateTime& t) {
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(t.days, y, m, d);
    // The years that format as four digits without a sign; `nanos` is not looked at.
    return y >= 0 && y <= 9999 && t.second < 86400;
}

std::optional<UtcDateTime> parse_time_text(std::string_view s) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Each separator is indexed only after a size test, and `digits` tests its own range, so short
    // text ends in nullopt rather than a read past the end.
    if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) || s.size() < 8 ||
        s[7] != '-' || !digits(s, 8, 2, day)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return std::nullopt;
    if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) || s.size() < 17 ||
        s[16] != ':' || !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    // Second 60 is let through for a leap second, at any hour and minute.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t at = 19;
    // A fraction of a second (a full stop) is never accepted; the offset
    // parsing below refuses it.
    std::int64_t offset = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else {
        int sign = 0;
        if (at < s.size() && s[at] == '+') {
            sign = 1;
            ++at;
        } else if (at < s.size() && s[at] == '-') {
            sign = -1;
            // The three bytes are U+2212, the minus sign, in UTF-8. `substr` cannot throw here:
            // the seconds were read up to byte 19, so `at` is at most the size.
            ++at;
        } else if (s.substr(at, 3) == "\xE2\x88\x92") {
            sign = -1;
            at += 3;
        } else
            return std::nullopt;
        unsigned oh = 0, om = 0;
        if (!digits(s, at, 2, oh) || at + 2 >= s.size() || s[at + 2] != ':' || !digits(s, at + 3, 2, om)) {
            return std::nullopt;
        }
        if (om > 59 || oh > 23) return std::nullopt;
        at += 5;
        offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
    }
    if (at != s.size()) return std::nullopt;
    const bool leap_second = second == 60;
    // The offset is subtracted to reach UTC: 2024-01-01T00:30:00+01:00 falls on the day before, at
    // second 84600. A leap second is counted as second 59 and marked by a full 1'000'000'000 in
    // `nanos`, which `format_time_text` turns back into 60.
    std::int64_t total =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + (leap_second ? 59 : second) - offset;
    UtcDateTime t;
    t.days = floor_div(total, 86400);
    t.second = static_cast<std::uint32_t>(total - t.days * 86400);
    t.nanos = leap_second ? 1'000'000'000u : 0u;
    return t;
}

std::string format_time_text(const UtcDateTime& t) {
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(t.days, y, m, d);
    const unsigned sod = t.second;
    const unsigned sec = sod % 60 + (t.nanos >= 1'000'000'000u && sod % 60 == 59 ? 1 : 0);
    // Years outside 0 to 9999 carry a sign: 12345 is written "+12345" and -5 "-0005". Fractions of
    // a second are not written.
    const std::string year =
        y >= 0 && y <= 9999 ? fmt::format("{:04}", y) : fmt::format("{}{:04}", y < 0 ? '-' : '+', y < 0 ? -y : y);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, m, d, sod / 3600, sod / 60 % 60, sec);
}

double seconds_from_time(const UtcDateTime& t) {
    // `nanos` is dropped, so a leap second gives the same number as the second before it.
    return static_cast<double>(t.days * 86400 + static_cast<std::int64_t>(t.second));
}

UtcDateTime time_from_seconds(double seconds) {
    // Flooring puts -0.5 at second -1, which is day -1, second 86399.
    const std::int64_t s = kit::text::saturating_i64(std::floor(seconds));
    const std::int64_t days = floor_div(s, 86400);
    if (days < min_days || days > max_days) return UtcDateTime{};
    return UtcDateTime{days, static_cast<std::uint32_t>(s - days * 86400), 0};
}

UtcDateTime time_from_micros(std::int64_t micros) {
    std::int64_t s = micros / 1'000'000;
    std::int64_t rest = micros % 1'000'000;
    // Division rounds toward zero, so a negative rest borrows one second: -1 microsecond becomes
    // second -1 with 999999 microseconds left, and `nanos` stays non-negative.
    if (rest < 0) {
        s -= 1;
        rest += 1'000'000;
    }
    const std::int64_t days = floor_div(s, 86400);
    if (days < min_days || days > max_days) return UtcDateTime{};
    return UtcDateTime{days, static_cast<std::uint32_t>(s - days * 86400), static_cast<std::uint32_t>(rest * 1000)};
}

UtcDateTime utc_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return time_from_micros(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

json::ReadError not_a_date_error(const json::Node& at, std::string_view text) {
    return json::custom_error(at, "not a date: " + std::string(text));
}

json::Read<UtcDateTime> read_time(const json::Node& node) {
    if (node.kind != json::Kind::string) return std::unexpected(json::type_error(node, "a string"));
    auto t = parse_time_text(node.text);
    if (!t) return std::unexpected(not_a_date_error(node, node.text));
    return *t;
}

json::Read<std::optional<UtcDateTime>> read_optional_time(const json::Node& node) {
    if (node.kind == json::Kind::null) return std::optional<UtcDateTime>{};
    auto t = read_time(node);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<UtcDateTime>{*t};
}

json::Read<double> read_epoch_seconds(const json::Node& node) {
    auto t = read_time(node);
    if (!t) return std::unexpected(std::move(t.error()));
    return seconds_from_time(*t);
}

json::Read<std::optional<double>> read_optional_epoch_seconds(const json::Node& node) {
    if (node.kind == json::Kind::null) return std::optional<double>{};
    if (node.kind != json::Kind::string) return std::unexpected(json::type_error(node, "a string"));
    auto t = parse_time_text(node.text);
    // Text that is not a date counts as no date, while a node that is neither null nor a string is
    // an error.
    if (!t) return std::optional<double>{};
    return std::optional<double>{seconds_from_time(*t)};
}

json::Read<UtcDateTime> json_date_to_time(const nlohmann::json& value) {
    return json::read_value<UtcDateTime>(value, [](const json::Node& n, json::Path) { return read_time(n); });
}

json::Read<std::optional<UtcDateTime>> json_date_to_optional_time(const nlohmann::json& value) {
    return json::read_value<std::optional<UtcDateTime>>(
        value, [](const json::Node& n, json::Path) { return read_optional_time(n); });
}

json::Read<std::optional<double>> json_date_to_epoch_seconds(const nlohmann::json& value) {
    return json::read_value<std::optional<double>>(
        value, [](const json::Node& n, json::Path) { return read_optional_epoch_seconds(n); });
}

nlohmann::json time_to_json(const UtcDateTime& t) { return format_time_text(t); }

void write_epoch_seconds_as_date(std::string& out, double seconds) {
    // No escaping is needed: the formatted time holds only digits, signs, colons, T and Z.
    out += '"';
    out += format_time_text(time_from_seconds(seconds));
    out += '"';
}

nlohmann::json epoch_seconds_to_json_date(double seconds) { return format_time_text(time_from_seconds(seconds)); }

nlohmann::json AsTime::write(const UtcDateTime& t) { return time_to_json(t); }
nlohmann::json AsEpochDate::write(double seconds) { return epoch_seconds_to_json_date(seconds); }

}  // namespace vobi
