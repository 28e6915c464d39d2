#pragma once
// Calendar events from an iCalendar feed (RFC 5545): the VEVENT blocks with
// their UID, start, end, summary, location and attendees, the part of the
// format that meeting briefs need. The parser never fails: text it cannot
// use gives fewer events or none.
//
//   parse_ics_events   the events of a text, sorted by start
//   parse_ics_time     one DATE-TIME or DATE value as seconds since 1970
//   unescape_ics_text  the TEXT escapes undone
//   read_calendar_source  the feed's text from a file path or an http(s) URL
//
// Times: a value ending in "Z" is UTC; one with a TZID parameter is the wall
// time of that zone (an IANA name, or a Windows zone name as Outlook writes
// them), resolved through ICU; any other is floating and read as local time.
// A DATE (an all-day event) starts at 09:00 local time that day.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vobi::window {

struct CalendarAttendee {
    std::string name;                  // CN, else the address before its "@"
    std::optional<std::string> email;  // after "mailto:"
    bool operator==(const CalendarAttendee&) const = default;
};

struct CalendarEvent {
    std::string id;  // the UID, else the start, "-" and the title
    std::string title;
    std::optional<std::string> location;
    std::vector<CalendarAttendee> attendees;
    std::int64_t start = 0;  // seconds since 1970, UTC
    std::int64_t end = 0;
    bool operator==(const CalendarEvent&) const = default;
};

// An event without an end, or with one before its start, lasts this long.
inline constexpr std::int64_t calendar_default_seconds = 1800;

// The largest feed read: years of a busy calendar are a few megabytes; a
// larger answer is not a calendar this window can use.
inline constexpr std::size_t calendar_max_bytes = std::size_t{8} * 1024 * 1024;

// How long a fetch of an http(s) feed may take.
inline constexpr int calendar_fetch_seconds = 5;

std::vector<CalendarEvent> parse_ics_events(std::string_view text);

// `tzid`: the TZID parameter's value, when the property has one. None for a
// value in no known form or a zone ICU does not know.
std::optional<std::int64_t> parse_ics_time(std::string_view value, std::optional<std::string_view> tzid = {});

std::string unescape_ics_text(std::string_view text);

// The text of the calendar source: a source starting "http://" or "https://"
// is fetched with curl (the address given on its standard input, so it never
// shows in a process list; redirects only to http(s)); anything else is a
// file path. None when it cannot be read or fetched, or is larger than
// calendar_max_bytes. `curl`: the program to run.
std::optional<std::string> read_calendar_source(std::string_view source, const std::string& curl = "curl");

}  // namespace vobi::window
