/*
 * Builds a JSON list of calendar events that are about to start or have just started, with what
 * past meetings tell about their attendees. The calendar source named in the preferences is read
 * and parsed first, and people and stored meetings are loaded only once there are events.
 * Attendees are then matched to people by name, and people to meetings by voice. Meetings travel
 * newest first through all of this, and the title of a person's last call depends on that order.
 */
#include "vobi-window/briefs.hpp"

#include <algorithm>
#include <cmath>

#include <kit-text/numbers.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/prefs.hpp>

#include "vobi-window/state.hpp"

namespace vobi::window {

namespace {

using nlohmann::ordered_json;

// The lower-cased words of a name: runs of letters, marks and numbers.
std::vector<std::string> name_words(std::string_view name) {
    std::vector<std::string> words;
    std::string word;
    kit::text::for_each_code_point(kit::text::lower(name), [&](char32_t c, std::size_t, std::size_t) {
        if (kit::text::is_alphabetic(c) || kit::text::is_numeric(c)) {
            kit::text::append_utf8(word, c);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // The string was just moved from, so its content is unspecified until it is cleared
            // for the next word.
            word.clear();
        }
    });
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// True when the words of inner stand in outer side by side and in the same order. An empty inner
// is refused, since a search for nothing would succeed everywhere.
bool holds(const std::vector<std::string>& outer, const std::vector<std::string>& inner) {
    return !inner.empty() && std::ranges::search(outer, inner).begin() != outer.end();
}

// A voice counts by its person id or, failing that, by a name equal to the person's apart from
// ASCII case. Unlike names_match, part of a name is not enough here.
bool heard_in(const Meeting& m, const Person& p) {
    if (!m.voices) return false;
    return std::ranges::any_of(*m.voices, [&](const Voice& v) {
        return (v.person && *v.person == p.id) || (v.name && kit::text::ascii_iequal(*v.name, p.name));
    });
}

std::vector<Meeting> recent_meetings(const std::filesystem::path& support) {
    std::vector<std::string> ids = meeting_folder_ids(support);
    // Newest first: an id begins with its start time.
    std::ranges::sort(ids, std::greater<>());
    std::vector<Meeting> meetings;
    for (const std::string& id : ids) {
        // The limit counts meetings that loaded, so an id that fails to load makes room for an
        // older one.
        if (meetings.size() == brief_recent_calls) break;
        if (auto m = load_meeting(support, id)) meetings.push_back(std::move(*m));
    }
    return meetings;
}

}  // namespace

// Either name may be the longer one: "Ann Lee" matches "Dr. Ann Lee" and plain "Ann", but not "Ann
// Marie Lee", where the two words are not adjacent. A name without letters or numbers matches
// nobody.
bool names_match(std::string_view attendee, std::string_view person) {
    const auto a = name_words(attendee);
    const auto p = name_words(person);
    return holds(p, a) || holds(a, p);
}

std::vector<UpcomingBrief> upcoming_calendar_briefs(std::span<const CalendarEvent> events,
                                                    std::span<const Person> people, std::span<const Meeting> meetings,
                                                    double now, std::int64_t horizon_seconds) {
    // A NaN clock reads as 0, and other values are cut to whole seconds and saturated, so the
    // conversion to an integer is always defined.
    const std::int64_t n = std::isnan(now) ? 0 : kit::text::saturating_i64(std::trunc(now));
    std::vector<UpcomingBrief> briefs;
    for (const CalendarEvent& e : events) {
        // Both edges are included: an event that began exactly the grace period ago stays, and so
        // does one that starts exactly at the horizon.
        if (e.start < n - brief_started_grace_seconds || e.start - n > horizon_seconds) continue;
        UpcomingBrief b{e.title, e.start, e.end, 0, e.location, e.attendees, {}, {}};
        // Rounded to the nearest minute with halves away from zero: 90 seconds ahead gives 2, 90
        // seconds ago gives -2.
        b.minutes_until = static_cast<std::int64_t>(std::round(static_cast<double>(e.start - n) / 60.0));
        for (const CalendarAttendee& a : e.attendees) {
            // The first match in the order of people wins when several names fit.
            const auto person = std::ranges::find_if(people, [&](const Person& p) { return names_match(a.name, p.name); });
            if (person == people.end()) continue;
            KnownPerson known{person->id, person->name, 0, std::nullopt};
            for (const Meeting& m : meetings) {
                if (!heard_in(m, *person)) continue;
                ++known.recent_calls;
                // Taken from the newest call that has notes or an event name; a call with neither
                // leaves it to the next older one.
                if (!known.last_call_title) {
                    if (m.notes) known.last_call_title = m.notes->title;
                    else if (m.event) known.last_call_title = *m.event;
                }
                if (!m.notes) continue;
                for (const Action& action : m.notes->actions) {
                    // An action without a done mark counts as open. The cap and the check for
                    // equal text span the whole event, so two attendees who shared a call do not
                    // list its actions twice.
                    if (action.done.value_or(false) || b.open_actions.size() == brief_open_actions) continue;
                    if (std::ranges::find(b.open_actions, action.task) == b.open_actions.end())
                        b.open_actions.push_back(action.task);
                }
            }
            // Two attendees can match the same person, who is then listed once.
            if (std::ranges::none_of(b.known_people, [&](const KnownPerson& k) { return k.id == known.id; }))
                b.known_people.push_back(std::move(known));
        }
        briefs.push_back(std::move(b));
    }
    return briefs;
}

ordered_json briefs_view(std::span<const UpcomingBrief> briefs) {
    // A missing text becomes an explicit null, so every entry has the same keys.
    const auto text_or_null = [](const std::optional<std::string>& t) { return t ? ordered_json(*t) : ordered_json(nullptr); };
    ordered_json out = ordered_json::array();
    for (const UpcomingBrief& b : briefs) {
        ordered_json attendees = ordered_json::array();
        for (const CalendarAttendee& a : b.attendees) attendees.push_back({{"name", a.name}, {"email", text_or_null(a.email)}});
        ordered_json known = ordered_json::array();
        for (const KnownPerson& k : b.known_people)
            known.push_back({{"id", k.id},
                             {"name", k.name},
                             {"recent_calls", k.recent_calls},
                             {"last_call_title", text_or_null(k.last_call_title)}});
        out.push_back({{"title", b.title},
                       {"starts_at", b.starts_at},
                       {"ends_at", b.ends_at},
                       {"minutes_until", b.minutes_until},
                       {"location", text_or_null(b.location)},
                       {"attendees", std::move(attendees)},
                       {"known_people", std::move(known)},
                       {"open_actions", b.open_actions}});
    }
    return out;
}

// Without a value the horizon is 60 minutes, or 3600 seconds. Others are held between 5 minutes
// and a day: 0 gives 300 and 2000 gives 86400.
std::int64_t brief_horizon_seconds(std::optional<std::int64_t> minutes) {
    return std::clamp<std::int64_t>(minutes.value_or(60), 5, 1440) * 60;
}

ordered_json build_upcoming_briefs(const Vobi& state, std::optional<std::int64_t> horizon_minutes,
                                   const std::string& curl) {
    const std::optional<std::string> source = load_prefs_without_key(state.support).calendar_ics_url;
    // This is a view into source, which has to stay alive until the calendar has been read.
    const std::string_view trimmed = source ? kit::text::trim_white_space(*source) : std::string_view();
    if (trimmed.empty()) return ordered_json::array();
    const auto text = read_calendar_source(trimmed, curl);
    if (!text) return ordered_json::array();
    const std::vector<CalendarEvent> events = parse_ics_events(*text);
    if (events.empty()) return ordered_json::array();
    const std::vector<Person> people = load_people(state.support);
    const std::vector<Meeting> meetings = recent_meetings(state.support);
    return briefs_view(upcoming_calendar_briefs(events, people, meetings, wall_now(state),
                                                brief_horizon_seconds(horizon_minutes)));
}

}  // namespace vobi::window
