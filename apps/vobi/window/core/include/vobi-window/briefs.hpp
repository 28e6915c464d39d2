#pragma once
// Briefs for the calendar events about to start: who is coming, which of
// them the people memory knows, in how many recent calls each was heard,
// what the last of those calls was called, and the action items from those
// calls still open; and the command `upcoming_briefs` that reads the
// calendar source of the settings to make them.
//
// An attendee is a known person when the two names, lower-cased, are the
// same words or one holds the other's words whole ("Ana" is "Ana Ruiz",
// "Al" is not "Sally"); an attendee or person without a name is nobody.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <vobi-core/memory/memory_people.hpp>
#include <vobi-core/records/meeting.hpp>

#include "vobi-window/calendar.hpp"

namespace vobi::window {

struct Vobi;

struct KnownPerson {
    std::string id;
    std::string name;
    std::uint64_t recent_calls = 0;
    std::optional<std::string> last_call_title;
    bool operator==(const KnownPerson&) const = default;
};

struct UpcomingBrief {
    std::string title;
    std::int64_t starts_at = 0;
    std::int64_t ends_at = 0;
    std::int64_t minutes_until = 0;  // to the nearest minute; negative once begun
    std::optional<std::string> location;
    std::vector<CalendarAttendee> attendees;
    std::vector<KnownPerson> known_people;
    std::vector<std::string> open_actions;
    bool operator==(const UpcomingBrief&) const = default;
};

// An event that began up to this long ago still gets its brief.
inline constexpr std::int64_t brief_started_grace_seconds = 600;
// Open action items listed per brief.
inline constexpr std::size_t brief_open_actions = 5;
// Recent calls looked at, newest first.
inline constexpr std::size_t brief_recent_calls = 40;

// Whether an attendee's name names the person (see the header's comment).
bool names_match(std::string_view attendee, std::string_view person);

// `meetings`: newest first. The events taken are those starting from 10
// minutes before `now` to `horizon_seconds` after it, in their order.
std::vector<UpcomingBrief> upcoming_calendar_briefs(std::span<const CalendarEvent> events,
                                                    std::span<const Person> people, std::span<const Meeting> meetings,
                                                    double now, std::int64_t horizon_seconds);

nlohmann::ordered_json briefs_view(std::span<const UpcomingBrief> briefs);

// The horizon of `horizonMinutes`: 5 to 1440 minutes, 60 when not given.
std::int64_t brief_horizon_seconds(std::optional<std::int64_t> minutes);

// The command: never fails; a missing, unreadable or unusable source gives
// no briefs.
nlohmann::ordered_json build_upcoming_briefs(const Vobi& state, std::optional<std::int64_t> horizon_minutes,
                                             const std::string& curl = "curl");

}  // namespace vobi::window
