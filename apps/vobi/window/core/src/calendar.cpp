/*
 * Fetches an iCalendar text from a web address or a file and turns it into events sorted by start
 * time. The text is unfolded into lines, each line is split into a name, parameters and a value,
 * and the values gather in a draft that becomes an event when its component ends. Times end up as
 * seconds since 1970 in UTC, whether they were written in UTC, in a named zone or as local time.
 * Input that cannot be read gives an empty optional, and an event without a usable start or title
 * is left out.
 */
#include "vobi-window/calendar.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <kit-process/process.hpp>
#include <kit-text/text.hpp>

namespace vobi::window {

namespace {

using kit::text::ascii_iequal;
using kit::text::trim_white_space;

// --- Times -------------------------------------------------------------------------

struct WallTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads exactly count ASCII digits, with no sign or space allowed, and leaves out untouched on
// failure. For "20240501", at 4 and count 2 give 5.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (std::size_t k = at; k < at + count; ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
        value = value * 10 + (text[k] - '0');
    }
    out = value;
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Checks no lower bound for hours, minutes and seconds, because digits cannot produce a negative
// number. 29 February passes for 2024 and fails for 2023.
bool valid(const WallTime& t) {
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.month < 1 || t.month > 12 || t.day < 1) return false;
    const int days = month_days[t.month - 1] + (t.month == 2 && leap(t.year) ? 1 : 0);
    // A leap second reads as the last second of its minute.
    return t.day <= days && t.hour <= 23 && t.minute <= 59 && t.second <= 60;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // The year is counted from March, so that a leap day falls at its end and does not shift the
    // months before it. January and February therefore belong to the year before.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // The day within the March-based year, from 0: 1 May has m = 5, so (153 * 2 + 2) / 5 = 61, the
    // 31 days of March and 30 of April.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 2024-05-01 the era is 5 and doe is 24 * 365 + 6 + 61 = 8827, so the result is 730485 +
    // 8827 - 719468 = 19844 days.
    return era * 146097 + doe - 719468;
}

// Counts the wall time as if it were UTC. For a zoned time that is an intermediate value from
// which the offset still has to be taken. A second of 60 counts as 59, so it stays within its
// minute.
std::int64_t wall_seconds(const WallTime& t) {
    return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + std::min(t.second, 59);
}

// "20240501T093000" and "2024-05-01T09:30:00(.5)" (T, t or a space between).
bool read_date_time(std::string_view v, WallTime& t) {
    // On failure t may be partly filled, so its fields mean something only after a true result.
    if (v.size() == 15 && v[8] == 'T')
        return digits(v, 0, 4, t.year) && digits(v, 4, 2, t.month) && digits(v, 6, 2, t.day) &&
               digits(v, 9, 2, t.hour) && digits(v, 11, 2, t.minute) && digits(v, 13, 2, t.second) && valid(t);
    if (v.size() < 19 || v[4] != '-' || v[7] != '-' || (v[10] != 'T' && v[10] != 't' && v[10] != ' ') ||
        v[13] != ':' || v[16] != ':')
        return false;
    if (v.size() > 19) {
        // A fraction of a second, dropped.
        if (v[19] != '.' || v.size() == 20) return false;
        for (std::size_t k = 20; k < v.size(); ++k)
            if (v[k] < '0' || v[k] > '9') return false;
    }
    return digits(v, 0, 4, t.year) && digits(v, 5, 2, t.month) && digits(v, 8, 2, t.day) && digits(v, 11, 2, t.hour) &&
           digits(v, 14, 2, t.minute) && digits(v, 17, 2, t.second) && valid(t);
}

// The zone of a TZID: an IANA name, else a Windows zone name.
std::unique_ptr<icu::TimeZone> zone_of(std::string_view tzid) {
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(icu::StringPiece(tzid.data(), static_cast<int32_t>(tzid.size())));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
    // ICU answers an id it does not know with its "unknown" zone, not with null, hence the
    // comparison before the name is tried as a Windows one. "W. Europe Standard Time", for
    // example, becomes Europe/Berlin.
    if (zone && *zone != icu::TimeZone::getUnknown()) return zone;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString iana;
    icu::TimeZone::getIDForWindowsID(id, nullptr, iana, status);
    if (U_FAILURE(status) || iana.isEmpty()) return nullptr;
    zone.reset(icu::TimeZone::createTimeZone(iana));
    if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
    return zone;
}

std::optional<std::int64_t> zoned(const WallTime& t, std::string_view tzid) {
    const auto zone = zone_of(tzid);
    if (!zone) return std::nullopt;
    const std::int64_t wall = wall_seconds(t);
    int32_t raw = 0;
    int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The wall time read in the zone (a time in a gap or an overlap as ICU
    // places it).
    zone->getOffset(static_cast<UDate>(wall) * 1000.0, true, raw, dst, status);
    if (U_FAILURE(status)) return std::nullopt;
    // 09:30 in Europe/Berlin on 2024-05-01 has raw and dst offsets of 3600000 each, so 7200
    // seconds come off and the result is 07:30 UTC.
    return wall - (static_cast<std::int64_t>(raw) + dst) / 1000;
}

// A floating time: the same wall time wherever the user is.
std::optional<std::int64_t> local(const WallTime& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = std::min(t.second, 59);
    // A negative value leaves it to the C library to find out whether summer time applies on that
    // date.
    tm.tm_isdst = -1;
    const std::time_t at = std::mktime(&tm);
    if (at == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31))
        return std::nullopt;
    return static_cast<std::int64_t>(at);
}

// --- Lines ----------------------------------------------------------------------------

// The unfolded lines: "\r\n" is a line break like "\n"; a line starting
// with a space or a tab continues the one before.
std::vector<std::string> unfolded_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only the one folding character is removed, so "SUMMARY:Team" followed by a line of two
        // spaces and "call" gives "SUMMARY:Team call". A first line that starts with a space has
        // nothing to continue and is kept as it is.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty())
            lines.back().append(line.substr(1));
        else
            lines.emplace_back(line);
        if (end == text.size()) break;
        at = end + 1;
    }
    return lines;
}

// Where `c` first stands outside double quotes, from `from`.
std::size_t find_unquoted(std::string_view text, char c, std::size_t from = 0) {
    // The scan assumes that from lies outside quotes. A quote that is never closed hides the rest
    // of the text.
    bool quoted = false;
    for (std::size_t k = from; k < text.size(); ++k) {
        if (text[k] == '"') quoted = !quoted;
        else if (text[k] == c && !quoted) return k;
    }
    return std::string_view::npos;
}

struct Parameter {
    std::string_view name;
    std::string_view value;  // without its quotes
};

// The value and the parameters are views into the line given to property_of, so a Property must
// not outlive that line. The name is a copy because its case is changed.
struct Property {
    std::string name;  // upper case
    std::vector<Parameter> parameters;
    std::string_view value;
};

std::string_view unquoted(std::string_view v) {
    v = trim_white_space(v);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return trim_white_space(v);
}

// name *(";" param) ":" value; a ":" or ";" inside a quoted parameter value
// belongs to the value.
std::optional<Property> property_of(std::string_view line) {
    // For DTSTART;TZID="Europe/Berlin":20240501T093000 this is the colon before the digits. The
    // head then splits into the name DTSTART and one parameter, TZID, with the value
    // Europe/Berlin.
    const std::size_t colon = find_unquoted(line, ':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view head = line.substr(0, colon);
    Property p;
    p.value = line.substr(colon + 1);
    std::size_t at = 0;
    bool first = true;
    while (at <= head.size()) {
        std::size_t end = find_unquoted(head, ';', at);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view piece = head.substr(at, end - at);
        if (first) {
            p.name = std::string(trim_white_space(piece));
            // The names compared in read_property and parse_ics_events are upper case, so this is
            // what makes property names case-insensitive.
            for (char& c : p.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            first = false;
        } else if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
            // A piece without "=" never gets here and is dropped, while the rest of the property
            // stays usable.
            p.parameters.push_back({trim_white_space(piece.substr(0, eq)), unquoted(piece.substr(eq + 1))});
        }
        if (end == head.size()) break;
        at = end + 1;
    }
    return p;
}

// Returns the first parameter of that name, whatever its case. A parameter that is present but
// empty gives an empty view, not nullopt.
std::optional<std::string_view> parameter(const Property& p, std::string_view name) {
    for (const Parameter& q : p.parameters)
        if (ascii_iequal(q.name, name)) return q.value;
    return std::nullopt;
}

// Collects an event while its lines are read. The start and end stay optional because properties
// come in any order and may be missing or unreadable; parse_ics_events decides at the end whether
// the draft is complete.
struct Draft {
    std::string uid;
    std::string title;
    std::optional<std::string> location;
    std::vector<CalendarAttendee> attendees;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
};

std::optional<std::int64_t> time_of(const Property& p) { return parse_ics_time(p.value, parameter(p, "TZID")); }

void read_attendee(const Property& p, Draft& event) {
    const std::string_view value = trim_white_space(p.value);
    std::optional<std::string> email;
    // An address is taken only from a "mailto:" value, in any case; with another kind of value the
    // attendee can still be listed by name.
    if (value.size() >= 7 && ascii_iequal(value.substr(0, 7), "mailto:")) {
        const std::string_view address = trim_white_space(value.substr(7));
        if (!address.empty()) email = std::string(address);
    }
    std::optional<std::string> name;
    for (const Parameter& q : p.parameters) {
        if (!ascii_iequal(q.name, "CN")) continue;
        // No break here, so the last CN decides if there are several.
        name = q.value.empty() ? std::string() : unescape_ics_text(q.value);
    }
    if (name && !name->empty()) {
        event.attendees.push_back({std::move(*name), std::move(email)});
    } else if (email) {
        const std::size_t at = email->find('@');
        // Without a usable CN the part before "@" serves as the name, or the whole address if it
        // has no "@". Items in braces are evaluated left to right, so the name is copied out
        // before the address is moved. With neither a name nor an address the attendee is left
        // out.
        event.attendees.push_back({email->substr(0, at), std::move(email)});
    }
}

// A repeated property replaces the earlier value, except that ATTENDEE adds to the list and an
// empty LOCATION changes nothing. Text is trimmed before it is unescaped, so a line break written
// as an escape at its end survives.
void read_property(const Property& p, Draft& event) {
    if (p.name == "UID") {
        event.uid = std::string(trim_white_space(p.value));
    } else if (p.name == "DTSTART") {
        event.start = time_of(p);
    } else if (p.name == "DTEND") {
        event.end = time_of(p);
    } else if (p.name == "SUMMARY") {
        event.title = unescape_ics_text(trim_white_space(p.value));
    } else if (p.name == "LOCATION") {
        std::string location = unescape_ics_text(trim_white_space(p.value));
        if (!location.empty()) event.location = std::move(location);
    } else if (p.name == "ATTENDEE") {
        read_attendee(p, event);
    }
}

}  // namespace

std::optional<std::int64_t> parse_ics_time(std::string_view value, std::optional<std::string_view> tzid) {
    value = trim_white_space(value);
    const bool utc = !value.empty() && (value.back() == 'Z' || value.back() == 'z');
    const std::string_view body = utc ? value.substr(0, value.size() - 1) : value;
    WallTime t;
    if (read_date_time(body, t)) {
        // A trailing Z decides before any TZID is looked at.
        if (utc) return wall_seconds(t);
        // A TZID that names no known zone makes the time unreadable; it does not fall back to
        // local time.
        if (tzid && !trim_white_space(*tzid).empty()) return zoned(t, trim_white_space(*tzid));
        return local(t);
    }
    // A date: the day of an all-day event, from 09:00 local time.
    if (!utc && value.size() == 8 && digits(value, 0, 4, t.year) && digits(value, 4, 2, t.month) &&
        digits(value, 6, 2, t.day) && valid(t)) {
        // So "20240501" becomes 09:00 on 1 May in the user's own zone, even if a TZID was given.
        t.hour = 9;
        return local(t);
    }
    return std::nullopt;
}

std::string unescape_ics_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        // A backslash at the very end has nothing to escape and is kept.
        if (text[k] != '\\' || k + 1 == text.size()) {
            out += text[k];
            continue;
        }
        const char next = text[k + 1];
        if (next == 'n' || next == 'N') out += '\n';
        else if (next == ',' || next == ';' || next == '\\') out += next;
        else {
            // An escape that is not known keeps its backslash, so "\x" comes out unchanged.
            out += '\\';
            out += next;
        }
        // Both characters are consumed together. Two backslashes followed by "n" therefore give
        // one backslash and an "n", not a line break.
        ++k;
    }
    return out;
}

std::vector<CalendarEvent> parse_ics_events(std::string_view text) {
    std::vector<CalendarEvent> events;
    // Empty while the reader is outside an event, so the properties and other components found
    // there are skipped. An event still open when the text ends is never added.
    std::optional<Draft> event;
    // Components inside the event (an alarm, ...) and how deep: their
    // properties are theirs, not the event's.
    std::size_t depth = 0;
    for (const std::string& raw : unfolded_lines(text)) {
        const std::string_view line = trim_white_space(raw);
        const auto p = property_of(line);
        if (!p) continue;
        const std::string_view component = trim_white_space(p->value);
        if (p->name == "BEGIN") {
            if (ascii_iequal(component, "VEVENT") && (!event || depth == 0)) {
                // An unfinished event before this one is dropped.
                event.emplace();
                depth = 0;
            } else if (event) {
                ++depth;
            }
            continue;
        }
        if (p->name == "END") {
            if (!event) continue;
            // Inside a nested component any END closes one level, whatever name it carries.
            if (depth > 0) {
                --depth;
                continue;
            }
            // At depth 0 every END closes the draft, but only END:VEVENT with a start and a title
            // adds an event.
            if (ascii_iequal(component, "VEVENT") && event->start && !event->title.empty()) {
                CalendarEvent done;
                // Has to come before the title is moved out below, since the fallback id is built
                // from it: a start of 1714548600 and the title "Standup" give
                // "1714548600-Standup".
                done.id = !event->uid.empty() ? event->uid : std::to_string(*event->start) + "-" + event->title;
                done.title = std::move(event->title);
                done.location = std::move(event->location);
                done.attendees = std::move(event->attendees);
                done.start = *event->start;
                // An end equal to the start is kept; a missing or earlier one is replaced by the
                // default length.
                done.end = event->end && *event->end >= *event->start ? *event->end
                                                                        : *event->start + calendar_default_seconds;
                events.push_back(std::move(done));
            }
            event.reset();
            continue;
        }
        if (event && depth == 0) read_property(*p, *event);
    }
    // A stable sort keeps events with the same start in the order of the text.
    std::ranges::stable_sort(events, {}, &CalendarEvent::start);
    return events;
}

std::optional<std::string> read_calendar_source(std::string_view source, const std::string& curl) {
    if (source.starts_with("http://") || source.starts_with("https://")) {
        // The address goes to curl as its config on standard input, quoted
        // as curl's config reads it; a control character could end the
        // quoted text and start an option of its own.
        if (std::ranges::any_of(source, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
            return std::nullopt;
        std::string config = "url = \"";
        for (const char c : source) {
            if (c == '"' || c == '\\') config += '\\';
            config += c;
        }
        config += "\"\n";
        kit::process::Command command{
            .program = curl,
            .args = {"-q", "-fsSL", "--max-time", std::to_string(calendar_fetch_seconds), "--proto", "=http,https",
                     "--proto-redir", "=http,https", "--max-filesize", std::to_string(calendar_max_bytes), "-K", "-"},
            .stdin_mode = kit::process::Stdio::pipe,
            .stdout_mode = kit::process::Stdio::pipe,
        };
        auto out = kit::process::run(
            command, {.stdin_text = std::move(config), .timeout = std::chrono::seconds(calendar_fetch_seconds + 2)});
        // The size is checked again on the bytes that actually arrived.
        if (!out || !out->status.success() || out->out.size() > calendar_max_bytes) return std::nullopt;
        return kit::text::lossy_utf8(out->out);
    }
    std::ifstream file(std::filesystem::path(std::string(source)), std::ios::binary);
    if (!file) return std::nullopt;
    // One byte more than the limit is asked for, so that a file of exactly the limit can be told
    // from a longer one, which is refused.
    std::string bytes(calendar_max_bytes + 1, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets the end and fail flags, which is the normal case here;
    // only bad() means a read error.
    if (file.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    if (bytes.size() > calendar_max_bytes) return std::nullopt;
    return kit::text::lossy_utf8(bytes);
}

}  // namespace vobi::window
