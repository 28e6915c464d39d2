#pragma once
// Time stamps as the support folder's files hold them: the text
// "2024-05-01T09:30:00Z", whole seconds in UTC. Readers also take "t", "z" and
// an offset such as "+02:00" (or U+2212 as minus), never a fraction of a
// second. Date-time fields hold a `UtcDateTime`; the other time fields hold
// seconds since 1970 as a 64-bit float.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vobi-core/records/json_record.hpp"

namespace vobi {

// An instant in UTC: days since 1970-01-01 (proleptic Gregorian, years
// -262143 to 262142), the second of that day (0 to 86399) and nanoseconds; a
// leap second is second 86399 with a nanosecond part of one second or more.
struct UtcDateTime {
    std::int64_t days = 0;
    std::uint32_t second = 0;
    std::uint32_t nanos = 0;
    auto operator<=>(const UtcDateTime&) const = default;
};

// Civil date <-> days since 1970-01-01.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

// Whether the date of `t` lies in the range that the readers accept (years
// 0000 to 9999), so that its text reads back.
bool readable_time(const UtcDateTime& t);

std::optional<UtcDateTime> parse_time_text(std::string_view text);
std::string format_time_text(const UtcDateTime& t);

// Seconds since 1970, nanoseconds dropped (a leap second counts as second 59).
double seconds_from_time(const UtcDateTime& t);
// Floor, saturating; a day outside the range gives 1970-01-01T00:00:00Z.
UtcDateTime time_from_seconds(double seconds);
// From microseconds since 1970 (the `...Micros` keys); outside the range,
// 1970-01-01T00:00:00Z.
UtcDateTime time_from_micros(std::int64_t micros);
UtcDateTime utc_now();

// "not a date: <text>"
json::ReadError not_a_date_error(const json::Node& at, std::string_view text);

// Field readers (text and value paths alike).
json::Read<UtcDateTime> read_time(const json::Node& node);
json::Read<std::optional<UtcDateTime>> read_optional_time(const json::Node& node);
json::Read<double> read_epoch_seconds(const json::Node& node);
// Optional seconds field: null or a refused text gives none.
json::Read<std::optional<double>> read_optional_epoch_seconds(const json::Node& node);

// The same readers for a parsed JSON value.
json::Read<UtcDateTime> json_date_to_time(const nlohmann::json& value);
json::Read<std::optional<UtcDateTime>> json_date_to_optional_time(const nlohmann::json& value);
json::Read<std::optional<double>> json_date_to_epoch_seconds(const nlohmann::json& value);

// Writers: into a JSON value, or as a JSON string appended to a text.
nlohmann::json time_to_json(const UtcDateTime& t);
nlohmann::json epoch_seconds_to_json_date(double seconds);
void write_epoch_seconds_as_date(std::string& out, double seconds);

// Codecs of the record tables (json_table.hpp): a date-time, and seconds
// since 1970 held as a time-stamp text.
struct AsTime {
    static json::Read<UtcDateTime> read(const json::Node& v, json::Path) { return read_time(v); }
    static nlohmann::json write(const UtcDateTime& t);  // time_to_json
};
struct AsEpochDate {
    static json::Read<double> read(const json::Node& v, json::Path) { return read_epoch_seconds(v); }
    static nlohmann::json write(double seconds);  // epoch_seconds_to_json_date
};

}  // namespace vobi
