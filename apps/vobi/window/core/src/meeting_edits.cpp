#include "vobi-window/meeting_edits.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <kit-text/text.hpp>
#include <vobi-core/memory/memory_apply.hpp>
#include <vobi-core/memory/memory_names.hpp>
#include <vobi-core/memory/memory_people.hpp>
#include <vobi-core/notes/notes_parse.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/processing_lock.hpp>
#include <vobi-core/records/text_helpers.hpp>
#include <vobi-core/records/time_text.hpp>

#include "meeting_edits_detail.hpp"
#include "vobi-window/meeting_lookups.hpp"

namespace vobi::window {
namespace {

namespace fs = std::filesystem;

std::optional<Meeting> saved_or_none(std::expected<Meeting, MeetingEditError> edited) {
    if (!edited) return std::nullopt;
    return std::move(*edited);
}

// Why one of the user's edits left the meeting as it was.
std::string not_done_text(std::string_view id, const MeetingEditError& error, std::string_view not_applied) {
    switch (error.kind) {
        case MeetingEditError::Kind::not_found:
            return std::string(id) + ": not found";
        case MeetingEditError::Kind::not_applied:
            return std::string(id) + ": " + std::string(not_applied);
        case MeetingEditError::Kind::save_failed:
            break;
    }
    return error.message;
}

std::expected<Meeting, std::string> saved_or_why(std::string_view id, std::expected<Meeting, MeetingEditError> edited) {
    if (!edited) return std::unexpected(not_done_text(id, edited.error(), "not changed"));
    return std::move(*edited);
}

std::optional<VoicePrint> print_of_label(const fs::path& support, std::string_view id, std::string_view label) {
    const LabelPrints prints = meeting_voice_prints(support, id);
    if (const VoicePrint* print = voice_print_of_label(prints, label)) return *print;
    return std::nullopt;
}

// Whether people.json holds the person under exactly `name`. A name that
// only folds alike (another case, no accent) is still the user's own: a
// synced device shows a linked voice under its person's name, so the link
// stays only where that is the name the user gave.
bool person_is_named(const fs::path& support, std::string_view person_id, std::string_view name) {
    const std::vector<Person> people = load_people(support);
    const auto person = std::find_if(people.begin(), people.end(), [&](const Person& p) { return p.id == person_id; });
    return person != people.end() && person->name == name;
}

}  // namespace

namespace detail {

std::expected<Meeting, MeetingEditError> edit_meeting_between(const fs::path& support, std::string_view id,
                                                              const MeetingChange& change,
                                                              const std::function<void(int attempt)>& between) {
    int attempt = 0;
    return edit_meeting(support, id, [&](Meeting& m) {
        if (!change(m)) return false;
        between(attempt++);
        return true;
    });
}

}  // namespace detail

std::expected<Meeting, std::string> meeting_set_left_out(const fs::path& support, std::string_view id, bool out) {
    return saved_or_why(id, edit_meeting(support, id, [&](Meeting& m) {
        m.left_out = out ? std::optional<bool>(true) : std::nullopt;
        return true;
    }));
}

std::expected<Meeting, std::string> meeting_set_agents_out(const fs::path& support, std::string_view id, bool out) {
    return saved_or_why(id, edit_meeting(support, id, [&](Meeting& m) {
        m.agents_out = out ? std::optional<bool>(true) : std::nullopt;
        return true;
    }));
}

std::expected<bool, std::string> meeting_toggle_step(const fs::path& support, std::string_view id,
                                                     std::size_t index) {
    bool done = false;
    const auto edited = edit_meeting(support, id, [&](Meeting& m) {
        if (!m.notes || index >= m.notes->actions.size()) return false;
        Action& action = m.notes->actions[index];
        done = !action.done.value_or(false);
        action.done = done;
        return true;
    });
    if (!edited) return std::unexpected(not_done_text(id, edited.error(), fmt::format("no step {}", index)));
    return done;
}

std::optional<Meeting> meeting_mark_for_retry(const fs::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return std::nullopt;
    // A call left saying recording, which no engine records, failed as well.
    const auto summary = load_meeting_summary(support, id);
    const bool left_behind = summary && left_behind_end(support, summary->meeting);
    // Held over the edit, whatever lock a recorder or child took (one of an
    // earlier build takes a flock alone, which the probe above does not see).
    auto claim = claim_meeting_for_change(support, id);
    if (claim.held) return std::nullopt;
    auto retried = saved_or_none(edit_meeting(support, id, [&](Meeting& m) {
        const bool failed =
            m.status == MeetingStatus::failed || (left_behind && m.status == MeetingStatus::recording);
        if (!failed || !meeting_others_audio_exists(support, id)) return false;
        // Processed with no end, its length would grow for ever: it ended
        // where its tracks stopped, the end shown while it was left behind.
        if (!m.ended_at) m.ended_at = meeting_tracks_end(support, id);
        m.status = MeetingStatus::processing;
        m.failure.reset();
        return true;
    }));
    // Left as it was found when nothing changed.
    if (!retried && claim.lock) claim.lock->release_untouched();
    return retried;
}

std::optional<Meeting> name_voice_in_meeting(const fs::path& support, std::string_view id, std::string_view label,
                                             std::string_view typed, double now) {
    const std::string name(kit::text::trim_white_space(typed));
    // People memory is written once, on the first reading of the meeting;
    // a reading again after a concurrent save only puts the id in place.
    std::optional<std::optional<std::string>> remembered;
    return saved_or_none(edit_meeting(support, id, [&](Meeting& m) {
        if (!m.voices) return false;
        const auto voice = std::find_if(m.voices->begin(), m.voices->end(),
                                        [&](const Voice& v) { return text_eq_nfc(v.label, label); });
        if (voice == m.voices->end()) return false;
        const std::optional<std::string>& before = voice->name ? voice->name : voice->suggestion;
        if (before && fold_name(*before) != fold_name(name)) voice->link.reset();
        voice->name = name.empty() ? std::nullopt : std::optional<std::string>(name);
        voice->suggestion.reset();
        if (name.empty()) return true;
        if (!remembered) {
            std::optional<Sighting> sighting;
            if (voice->link) sighting = Sighting{*voice->link, m.id, seconds_from_time(m.started_at)};
            // Giving a forgotten name again is the user's wish to have it
            // back: taken off the forgotten names first, or memory would
            // refuse the very person the user just named.
            unforget_voice_keys(support, name);
            const auto person =
                remember_person(support, name, print_of_label(support, id, label), now, voice->person, sighting, now);
            remembered = person ? std::optional<std::string>(person->id) : std::nullopt;
        }
        if (*remembered) {
            voice->person = **remembered;
        } else if (voice->person && !person_is_named(support, *voice->person, name)) {
            // Memory did not rename the person (off, paused or refused): the
            // voice keeps the user's name only without the person's link,
            // which sync would otherwise show as the person's name.
            voice->person.reset();
        }
        return true;
    }));
}

void unforget_voice_keys(const fs::path& support, std::string_view name) {
    Forgotten forgotten = load_forgotten(support);
    if (unforget_name(forgotten, name)) (void)save_forgotten(support, forgotten);
}

Notes notes_before_edit(const Meeting& meeting) {
    if (meeting.notes) return *meeting.notes;
    Notes empty;
    empty.title = meeting_display_title(meeting);
    return empty;
}

std::optional<Notes> parse_edited_notes(std::string_view markdown, const Notes& previous) {
    std::optional<Notes> notes = parse_notes_markdown(markdown);
    if (!notes) return std::nullopt;
    if (notes->title.empty()) notes->title = previous.title;
    notes->names = previous.names;
    // The box decides: the editor writes "[x]" before every done step, so a
    // step given with "[ ]" or with no box is one the user left or made
    // undone. It is written "done": false where the same step (same owner,
    // same task) had a mark before, and stays without one otherwise.
    for (Action& action : notes->actions) {
        if (action.done) continue;
        const std::string_view task = kit::text::trim_white_space(action.task);
        const auto same = std::find_if(previous.actions.begin(), previous.actions.end(), [&](const Action& p) {
            return p.owner == action.owner && kit::text::ascii_iequal(kit::text::trim_white_space(p.task), task);
        });
        if (same != previous.actions.end() && same->done) action.done = false;
    }
    return notes;
}

}  // namespace vobi::window
