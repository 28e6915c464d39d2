/*
 * Builds the JSON for the list of calls, and the title, start, length and state that the page of a
 * single call shares with it. build_calls_list gathers settings and summaries, replaces recordings
 * that were left behind with a shown form, marks the calls that wait to be saved, and passes it
 * all on. If the window state has a CallsListCache, that returns the list it holds while its key
 * is unchanged; otherwise calls_list_view makes the rows anew. The cache guards its state with a
 * mutex, so it may be asked from several threads.
 */
#include "vobi-window/calls_list.hpp"
#include "vobi-window/meeting_lookups.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include <kit-text/numbers.hpp>
#include <kit-words/dates.hpp>
#include <vobi-core/memory/memory_people.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/prefs.hpp>

#include "vobi-window/settings_edit.hpp"
#include "vobi-window/state.hpp"
#include "vobi-window/view_records.hpp"

namespace vobi::window {
namespace {

using kit::words::translate;
using nlohmann::ordered_json;

// Seconds since 1970, to the millisecond, rounded down.
double seconds_of(const UtcDateTime& t) {
    // Works in whole milliseconds before dividing, so finer digits are cut off. Day 1, second 2
    // and 345,678,901 ns give 86,402,345 ms, or 86402.345.
    const std::int64_t ms =
        (t.days * 86400 + static_cast<std::int64_t>(t.second)) * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
    return static_cast<double>(ms) / 1000.0;
}

CallState state_of(MeetingStatus status) {
    switch (status) {
        case MeetingStatus::recording:
            return CallState::recording;
        case MeetingStatus::processing:
            return CallState::processing;
        case MeetingStatus::failed:
            return CallState::failed;
        case MeetingStatus::ready:
            break;
    }
    // Shared by ready and by a value outside the listed ones.
    return CallState::ready;
}

// The state is passed apart from the meeting, so a call can be shown as failed while its stored
// status says otherwise. A ready call with ordinary notes gets null, as it needs no mark.
ordered_json row_state(const kit::words::Words& words, const Meeting& meeting, CallState state) {
    const auto mark = [&](std::string_view kind, std::string_view text) {
        ordered_json out;
        out["kind"] = kind;
        out["text"] = translate(words, text);
        return out;
    };
    switch (state) {
        case CallState::recording:
            return mark("recording", "recording");
        case CallState::processing:
            return mark("writing", "writing…");
        case CallState::failed:
            return mark("failed", "no notes");
        case CallState::ready:
            break;
    }
    if (is_experimental_notes(meeting)) return mark("draft", "draft");
    return nullptr;
}

}  // namespace

// Both the list and the call page take their title and length from here, so they agree for the
// same call and time.
CallHeader call_header(const Meeting& meeting, const kit::words::Words& words, double now) {
    CallHeader header;
    header.id = meeting.id;
    // An empty event title is no title: the call is then named by its app.
    std::optional<std::string> event;
    if (meeting.event && !meeting.event->empty()) event = meeting.event;
    header.title = meeting_title(meeting_call_context(meeting), event, meeting.app, words);
    header.start = seconds_of(meeting.started_at);
    // A call without an end is measured up to now, so its length grows each time it is asked for.
    const double end = meeting.ended_at ? seconds_of(*meeting.ended_at) : now;
    // Rounds down, then never shows less than 1: 50 s gives 0 and shows 1, 150 s gives 2. An end
    // before the start is negative and also shows 1, which keeps it from turning into a huge
    // unsigned number.
    const std::int64_t minutes = kit::text::saturating_i64(std::floor((end - header.start) / 60.0));
    header.minutes = minutes < 2 ? 1 : static_cast<std::uint64_t>(minutes);
    header.state = state_of(meeting.status);
    return header;
}

std::string minutes_text(const kit::words::Words& words, std::uint64_t minutes) {
    const kit::words::PlaceholderArg args[] = {std::to_string(minutes)};
    return translate(words, "%@ min", args);
}

// Notes count as a draft when their model is not in this list, so a new model is marked as one
// until it is added here. Without notes or a model name there is nothing to mark.
bool is_experimental_notes(const Meeting& meeting) {
    if (!meeting.notes || !meeting.model) return false;
    for (const std::string_view known : {"fast", "cloud", "precise", "balanced", "phone-ideas", "phone-dictation"}) {
        if (*meeting.model == known) return false;
    }
    return true;
}

// Gives an empty text when the time cannot be turned into local parts.
std::string format_call_day(const kit::words::Words& words, double start, bool hour24) {
    const auto parts = kit::words::local_time_parts(start);
    if (!parts) return {};
    return kit::words::format_date_time(words.language, *parts, hour24);
}

// Rows keep the order of the calls passed in; nothing is sorted here.
ordered_json calls_list_view(const kit::words::Words& words,
                             std::span<const std::shared_ptr<const MeetingSummary>> meetings,
                             const CallsListInput& input) {
    ordered_json rows = ordered_json::array();
    for (const auto& summary : meetings) {
        const Meeting& meeting = summary->meeting;
        const CallHeader header = call_header(meeting, words, input.now);
        ordered_json row;
        row["id"] = header.id;
        row["title"] = header.title;
        row["day"] = format_call_day(words, header.start, input.hour24);
        row["minutes"] = minutes_text(words, header.minutes);
        // A waiting call is drawn as failed whatever its own status. row_state returns an object
        // for failed, not null, so "waiting" can be added to it.
        if (input.stranded.contains(meeting.id)) {
            ordered_json state = row_state(words, meeting, CallState::failed);
            state["waiting"] = true;
            row["state"] = std::move(state);
        } else {
            row["state"] = row_state(words, meeting, header.state);
        }
        row["device"] = nullptr;
        rows.push_back(std::move(row));
    }
    ordered_json list;
    list["lang"] = words.language;
    // With memory off, people already stored still keep their tab; without either there are no
    // tabs at all.
    if (input.memory_on || input.people_present) {
        list["tabs"] = ordered_json::array({translate(words, "Calls"), translate(words, "People")});
    } else {
        list["tabs"] = nullptr;
    }
    list["empty"] = translate(words, "Your calls' notes land here.");
    list["pick"] = translate(words, "Pick a meeting");
    list["search"] = input.memory_on ? ordered_json(translate(words, "Search your calls")) : ordered_json(nullptr);
    list["rows"] = std::move(rows);
    list["devices"] = nullptr;
    list["import_label"] = translate(words, "Import Recording…");
    list["hour12"] = !input.hour24;
    list["failed"] = translate(words, action_failed_text);
    return list;
}

// Holds the last list with the key it was made from; the mutex covers the key, the list and the
// count. A field added to CallsListInput that changes the list must go into Key too, or the old
// list would be returned.
struct CallsListCache::State {
    // What the held list was made from.
    struct Key {
        std::vector<std::shared_ptr<const MeetingSummary>> meetings;  // held, so that no other takes an address
        // The current time itself is not in the key, only the minutes shown. Two requests within
        // the same shown minute have equal keys, and the list is made again when an open call
        // reaches its next minute.
        std::vector<std::uint64_t> open_minutes;                      // of the calls without an end, in order
        bool memory_on = true;
        bool people_present = false;
        bool hour24 = true;
        std::set<std::string, std::less<>> stranded;
        bool operator==(const Key&) const = default;
    };
    mutable std::mutex mutex;
    // Empty until the first list is made, so the first request differs from it and builds.
    std::optional<Key> key;
    ordered_json list;
    std::size_t built = 0;
};

CallsListCache::CallsListCache() : state_(std::make_unique<State>()) {}
CallsListCache::~CallsListCache() = default;

std::size_t CallsListCache::built() const {
    const std::lock_guard lock(state_->mutex);
    return state_->built;
}

ordered_json CallsListCache::list(const kit::words::Words& words,
                                  std::span<const std::shared_ptr<const MeetingSummary>> meetings,
                                  const CallsListInput& input) {
    State::Key key{.meetings = {meetings.begin(), meetings.end()},
                   .open_minutes = {},
                   .memory_on = input.memory_on,
                   .people_present = input.people_present,
                   .hour24 = input.hour24,
                   .stranded = input.stranded};
    // Takes the minutes from call_header, so the key changes exactly when the text of a row would.
    for (const auto& summary : meetings) {
        if (!summary->meeting.ended_at) key.open_minutes.push_back(call_header(summary->meeting, words, input.now).minutes);
    }
    State& s = *state_;
    // Held while building too, so a second thread waits for the new list instead of making it
    // twice. Callers get a copy, which they can use after the lock is gone.
    const std::lock_guard lock(s.mutex);
    if (s.key != key) {
        // The list is replaced before the key: if building throws, the old key still stands beside
        // the old list.
        s.list = calls_list_view(words, meetings, input);
        s.key = std::move(key);
        ++s.built;
    }
    return s.list;
}

ordered_json build_calls_list(const Vobi& state) {
    const Prefs prefs = load_prefs_without_key(state.support);
    CallsListInput input;
    input.memory_on = prefs.memory.value_or(true);
    input.people_present = !load_people(state.support).empty();
    input.hour24 = state.hour24;
    std::vector<std::shared_ptr<const MeetingSummary>> meetings;
    // Without a shared cache, a temporary one is used for this request; the shared pointers keep
    // its summaries alive after it is gone.
    if (state.meetings) {
        meetings = state.meetings->list();
    } else {
        meetings = MeetingSummaryCache(state.support).list();
    }
    // A call left saying recording is shown failed: a summary of its own,
    // made afresh each time, as whether the engine holds it is not in its
    // file. A call the engine waits to save is failed too, by its id, and
    // keeps the page asking.
    for (auto& summary : meetings) {
        const Meeting& stored = summary->meeting;
        if (stored.status == MeetingStatus::processing) {
            // A processing call keeps its shared summary, and only its id is noted. The id set is
            // part of the cache key, so the list changes when the waiting begins or ends.
            if (meeting_stranded(state.support, stored)) input.stranded.insert(stored.id);
            continue;
        }
        // A recording for which left_behind_end finds no end is passed on untouched.
        if (stored.status != MeetingStatus::recording || !left_behind_end(state.support, stored)) continue;
        if (meeting_stranded(state.support, stored)) input.stranded.insert(stored.id);
        // The summary is const and may be shared with the cache, so a copy is changed instead. The
        // copy has a new address each time, and the list cache compares addresses, so the list is
        // made again on each request while such a call is there.
        auto shown = std::make_shared<MeetingSummary>(*summary);
        shown->meeting = meeting_as_shown(state.support, std::move(shown->meeting));
        summary = std::move(shown);
    }
    // Must be set before either way of making the list, since open calls are measured up to this
    // time.
    input.now = wall_now(state);
    if (state.calls_list) return state.calls_list->list(state.words, meetings, input);
    return calls_list_view(state.words, meetings, input);
}

}  // namespace vobi::window
