/*
 * Turns a meeting into a NotesDocument, the form the share code works from, and such a document
 * into Markdown. Title and start come from the call header, while people, lines and most of the
 * notes come from one naming pass over the meeting. That pass does not supply the date text;
 * share_document_for_call sets it from its argument.
 */
#include "vobi-window/share_document.hpp"

#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <kit-text/numbers.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/notes/notes_output.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/speaker_labels.hpp>

#include "vobi-window/calls_list.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {

// Partial minutes are dropped, so 119 seconds count as 1. The saturating conversion matters
// because casting a double that is out of range to an integer is undefined.
std::uint64_t NotesDocument::whole_minutes() const {
    return kit::text::saturating_u64(std::floor(duration / 60.0));
}

NotesDocument call_notes_document(const Meeting& meeting, std::string_view me_name, const kit::words::Words& words,
                                  double now) {
    const CallHeader header = call_header(meeting, words, now);
    NotesSource source = notes_source_of(meeting);
    source.title = header.title;
    source.you = std::string(me_name);
    source.seconds = meeting_duration(meeting, now).second;
    // The title, the user's name and the length are set on source first, because this call works
    // from source and not from the meeting.
    NamedMeeting named = named_transcript_lines(source, words.base, replace_speaker_labels);

    NotesDocument document;
    document.title = header.title;
    document.start = header.start;
    document.duration = source.seconds;
    document.people = std::move(named.participants);
    document.lines = std::move(named.lines);
    if (meeting.notes) {
        DocumentNotes notes;
        // The summary is copied straight from the meeting, while sections, decisions and steps are
        // filled only if the naming pass returned notes.
        notes.summary = meeting.notes->summary;
        if (named.notes) {
            notes.sections = std::move(named.notes->sections);
            notes.decisions = std::move(named.notes->decisions);
            notes.steps = std::move(named.notes->actions);
        }
        document.notes = std::move(notes);
    }
    const MeetingSource from = meeting_source(meeting.app, meeting.imported);
    // Imports and other kinds get no source, and neither does a call whose app name is blank.
    if (from.kind == SourceKind::call && !kit::text::trim_white_space(meeting.app).empty()) {
        document.source = meeting.app;
    }
    return document;
}

NotesDocument share_document_for_call(const Vobi& state, const Meeting& meeting, std::string_view date) {
    const Prefs prefs = load_prefs_without_key(state.support);
    NotesDocument document = call_notes_document(meeting, prefs.your_name, state.words, wall_now(state));
    document.date = std::string(date);
    return document;
}

std::string document_markdown(const NotesDocument& document, const kit::words::Words& words, bool transcript) {
    ExportCall call;
    call.title = document.title;
    call.date_text = document.date;
    call.minutes = document.whole_minutes();
    call.call_app = document.source;
    call.participants = export_participants_of(document.people);
    if (document.notes) {
        call.notes = export_notes_of(document.notes->summary, document.notes->sections, document.notes->decisions,
                                     document.notes->steps);
    }
    call.lines = export_lines_of(document.lines);
    // A label without a translation gives nullopt, which the exporter can tell apart from an empty
    // translation.
    const BaseLabel base = [&words](std::string_view english) -> std::optional<std::string> {
        const auto found = words.base.find(english);
        if (found == words.base.end()) return std::nullopt;
        return found->second;
    };
    return export_meeting_markdown(call, base, transcript);
}

std::string local_date_text(double seconds) {
    if (!std::isfinite(seconds)) return {};
    // Flooring puts moments before 1970 in the right second: -0.5 becomes -1, where a plain cast
    // would give 0.
    const auto whole = static_cast<std::time_t>(kit::text::saturating_i64(std::floor(seconds)));
    std::tm local{};
    if (localtime_r(&whole, &local) == nullptr) return {};
    // tm_year counts from 1900 and tm_mon from 0, so the values 125, 0 and 9 print as 2025-01-09.
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace vobi::window
